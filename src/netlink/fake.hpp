#pragma once
// A Transport for tests: keeps every request sent, decoded, and answers with the datagrams queued
// for it, in order. With nothing queued a receive fails (a test never waits on it).

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "netlink/routes.hpp"
#include "netlink/socket.hpp"

namespace qv::netlink {

class FakeTransport final : public Transport {
public:
    Status send(std::span<const std::uint8_t> datagram) override;
    Result<std::vector<std::uint8_t>> receive(std::size_t capacity) override;

    // Queues one datagram made of these messages, encoded back to back.
    void answer(std::initializer_list<Message> messages);
    void answer(const std::vector<Message>& messages);
    void answer_raw(std::vector<std::uint8_t> datagram) {
        answers_.emplace_back(std::in_place_index<0>, std::move(datagram));
    }
    // Queues an acknowledgement (0) or a refusal with this error number.
    void answer_error(int errno_value);
    void fail_next_receive(int errno_value) {
        answers_.emplace_back(std::in_place_index<1>, Error::from_os(errno_value));
    }

    std::size_t unanswered() const { return answers_.size(); }

    std::vector<Message> sent;

private:
    std::deque<std::variant<std::vector<std::uint8_t>, Error>> answers_;
};

// Routing tables in memory, for the code that writes them: route requests and route dumps are
// answered as the kernel answers them, over as many sockets as the code opens. A route's key is
// its table, destination and metric (none: 0 for IPv4, 1024 for IPv6); a replacing add takes the
// place of the route of its key, an exclusive one of an existing key is EEXIST; a delete takes the
// first route of its table and destination that matches the device and metric it names (ESRCH,
// or ENOENT for IPv6, when none does). Dumps list every table. Every request stays in `sent`.
class FakeKernel {
public:
    struct Route {
        std::uint32_t table = 0;
        TableRoute route;
        friend bool operator==(const Route&, const Route&) = default;
    };

    // A socket onto these tables.
    std::unique_ptr<Transport> open();
    // A way's VRF device for `table`: its index (the same for a table each time), with the
    // unreachable defaults written into the table by a socket of its own, as the kernel side does.
    // The tables of `vrf_missing` have none.
    Result<std::uint32_t> vrf_up(std::uint32_t table);

    // The routes of one table, in the order they were added.
    std::vector<TableRoute> table(std::uint32_t n) const;

    std::vector<Route> routes;
    std::vector<Message> sent;
    // An error number for a request the kernel refuses; 0 lets it through.
    std::function<int(const Message&)> refuse;
    // Called after each request that changed the tables, with the request.
    std::function<void(const Message&)> changed;
    std::vector<std::uint32_t> vrf_missing;
    std::map<std::uint32_t, std::uint32_t> vrf_indexes;  // table -> device index

    // What the tables answer to one request, as one datagram.
    std::vector<std::uint8_t> handle(const Message& m);
};

// Reply messages for the fake.
Message done_message();
Message error_message(int errno_value);  // 0: an acknowledgement

}  // namespace qv::netlink
