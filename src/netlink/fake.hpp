#pragma once
// A Transport for tests: keeps every request sent, decoded, and answers with the datagrams queued
// for it, in order. With nothing queued a receive fails (a test never waits on it).

#include <deque>
#include <initializer_list>
#include <variant>
#include <vector>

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

// Reply messages for the fake.
Message done_message();
Message error_message(int errno_value);  // 0: an acknowledgement

}  // namespace qv::netlink
