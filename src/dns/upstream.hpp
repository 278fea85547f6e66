#pragma once
// The UDP questions of one server thread to its upstreams, on one connected socket per upstream
// instead of a fresh socket per question. A reply is taken only when it comes from the upstream
// (the socket is connected), carries the id of a question waiting on that socket and repeats its
// question; anything else (late, spoofed, for a question that went away) is dropped and counted.
// Ids are drawn at random and redrawn while one is in use on the socket. A socket serves a
// bounded number of questions for a bounded time, so that the source port still changes: then
// the next question opens a new one and the old one closes once its last question is done.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "dns/forward.hpp"

namespace qv::dns {

struct UpstreamCounts {
    std::atomic<std::uint64_t> sockets{0};  // opened
    std::atomic<std::uint64_t> replies{0};  // handed to their question
    std::atomic<std::uint64_t> dropped{0};  // matching no question waiting
};

struct UpstreamLife {
    std::uint32_t questions = 2048;
    std::chrono::seconds age{30};
};

class Upstreams : public std::enable_shared_from_this<Upstreams> {
public:
    // Every call runs on `ex`, which must run one handler at a time (a strand); its handlers too.
    Upstreams(asio::any_io_executor ex, std::shared_ptr<UpstreamCounts> counts, UpstreamLife life = {});
    ~Upstreams();
    Upstreams(const Upstreams&) = delete;
    Upstreams& operator=(const Upstreams&) = delete;

    // `request` (one question, as this server encodes it) to `target`, and its reply with the
    // request's id. No time limit: the caller bounds the call. Bound to a device, the request is
    // sent again every 700 ms.
    asio::awaitable<Result<Bytes>> query(Bytes request, Target target);

    const std::shared_ptr<UpstreamCounts>& counts() const { return counts_; }

private:
    struct Socket;
    struct Waiter;
    Result<std::shared_ptr<Socket>> socket_for(const Target& target);
    void read_when_ready(const std::shared_ptr<Socket>& s);
    void drain(Socket& s);
    void leave(const std::shared_ptr<Socket>& s, std::uint16_t id, Waiter* w);

    asio::any_io_executor ex_;
    std::shared_ptr<UpstreamCounts> counts_;
    UpstreamLife life_;
    std::map<std::string, std::shared_ptr<Socket>> current_;
    Bytes buffer_;
};

// The forwarder that sends UDP questions through `upstreams` and TCP ones as dns_forward_query.
asio::awaitable<Result<Bytes>> pooled_forward(Upstreams* upstreams, Bytes request, Target target,
                                              std::uint16_t id, Transport transport);

}  // namespace qv::dns
