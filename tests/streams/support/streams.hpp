/*
 * Supplies what a stream test needs around the exit: a resolver and a definition to configure it,
 * a loop that feeds it connections, and TCP destinations and SOCKS bytes to check against. The
 * accept loops run detached and keep what they use through shared pointers, so they end when their
 * endpoint or acceptor is closed, not when the test drops it. Nothing is locked, so everything
 * must run on one thread.
 */
#pragma once
// A gate's endpoint and an exit's endpoint on loopback, the exit serving "quorvanet/proxy/1"
// from its slot; a resolver that answers from a table; a TCP server on loopback; a raw client.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/resolver.hpp"
#include "control/definition.hpp"
#include "p2p/support/harness.hpp"
#include "streams/relay.hpp"
#include "streams/stream_exit.hpp"

namespace qv::streams::testing {

using asio::ip::tcp;
using p2p::testing::sleep_for;
// Errors come back as values, so a closed acceptor or an ended socket is an ordinary return
// instead of an exception in a detached coroutine.
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Names from a table; "hang." never answers; every question is counted.
class TableResolver final : public Resolver {
public:
    std::map<std::string, std::vector<IpAddr>> names;
    int asked = 0;

    std::string format() const override { return "TableResolver"; }
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override {
        co_return co_await answer(host, Family::v4);
    }
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override {
        co_return co_await answer(host, Family::v6);
    }
    asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string) override {
        co_return fail("no TXT here");
    }
    void clear_cache() override {}
    // Copies the table and the count; questions put to the copy do not move this object's `asked`.
    std::shared_ptr<Resolver> reset() const override { return std::make_shared<TableResolver>(*this); }

private:
    asio::awaitable<Result<std::vector<IpAddr>>> answer(const std::string& host, Family f) {
        // Counted before anything else, so hanging and failing lookups show too.
        ++asked;
        if (host == "hang.") {
            // The wait is an hour, so it is the caller's own limit that has to end the lookup.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        auto it = names.find(host);
        if (it == names.end()) co_return fail("looking up {}: Name or service not known", host);
        std::vector<IpAddr> out;
        for (const auto& a : it->second)
            if (a.family() == f) out.push_back(a);
        // A name in the table with no address of this family fails as well: an IPv4 lookup of a
        // name that holds only 2001:db8::1 ends here.
        if (out.empty()) co_return fail("looking up {}: no address", host);
        co_return out;
    }
};

inline control::Definition definition_with(const p2p::NodeId& id, std::string name,
                                           std::vector<IpPrefix> routes) {
    control::Definition d;
    control::Node n;
    n.id = id;
    n.name = std::move(name);
    n.routes = std::move(routes);
    d.nodes.push_back(std::move(n));
    return d;
}

inline IpPrefix prefix(std::string_view text) { return *IpPrefix::parse(text); }

// Serves every connection the endpoint accepts from the slot; counts them.
inline asio::awaitable<void> exit_accept_loop(std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<Slot> slot,
                                              std::shared_ptr<int> accepted) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto in = co_await ep->accept();
        if (!in) co_return;
        ++*accepted;
        asio::co_spawn(ex, stream_exit_serve_connection(slot, std::move(in->connection)), asio::detached);
    }
}

// A TCP server on 127.0.0.1 that runs `serve` for each connection.
class TcpServer {
public:
    using Serve = std::function<asio::awaitable<void>(tcp::socket)>;
    // Port 0 has the system pick a free port, and the acceptor listens from construction, so
    // port() is usable at once.
    TcpServer(asio::io_context& io, Serve serve)
        : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
        asio::co_spawn(
            io,
            [a = acceptor_, serve = std::move(serve)]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, s] = co_await a->async_accept(kTuple);
                    if (ec) co_return;
                    asio::co_spawn(a->get_executor(), serve(std::move(s)), asio::detached);
                }
            },
            asio::detached);
    }
    // Makes the pending accept fail, which ends the loop. Handlers already started are not
    // stopped.
    ~TcpServer() { acceptor_->close(); }
    std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

private:
    std::shared_ptr<tcp::acceptor> acceptor_;
};

// Everything the peer sends until it closes, or until `limit` passes (then `closed` is false).
struct Received {
    Bytes bytes;
    bool closed = false;
};
inline asio::awaitable<Received> read_until_close(tcp::socket& s, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    Received r;
    asio::steady_timer timer(s.get_executor(), limit);
    auto reading = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 4096> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (ec) {
                r.closed = true;
                co_return;
            }
        }
    };
    auto read = reading();
    // The first to finish cancels the other, and both have ended before `r` is returned, so no
    // read is left running on `s`.
    co_await (std::move(read) || timer.async_wait(kTuple));
    co_return r;
}

// Greeting and connect request in one buffer: 8 fixed bytes, the name, then 2 for the port. For
// "web.test" and port 80 that is 18 bytes, with 0 and 80 last. The length goes into one byte, so
// the name may have at most 255.
inline Bytes socks_connect_name(std::string_view name, std::uint16_t port) {
    Bytes b(10 + name.size());
    const std::uint8_t head[] = {5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
    std::copy(std::begin(head), std::end(head), b.begin());
    std::copy(name.begin(), name.end(), b.begin() + 8);
    b[8 + name.size()] = static_cast<std::uint8_t>(port >> 8);
    b[9 + name.size()] = static_cast<std::uint8_t>(port);
    return b;
}

// A SOCKS5 reply with an all-zero IPv4 address and port, 10 bytes in all.
inline Bytes reply_bytes(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // Steps by 7 modulo 256, so the sequence repeats only after 256 bytes and a lost byte shows.
    // Seed 3 gives 3, 10, 17 and, at index 37, 262 - 256 = 6.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

}  // namespace qv::streams::testing
