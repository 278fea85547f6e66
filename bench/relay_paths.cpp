// One stream between two endpoints on loopback, on the three paths a connection can have: through
// the relay (punching off), direct after punching moved it off the relay, and a plain direct
// dial. Both endpoints and the relay share one thread; prints each path's rate.
//
//   relay_paths [MiB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "build_info.hpp"
#include "p2p/endpoint.hpp"
#include "relay/server.hpp"

using namespace qv;
using namespace qv::p2p;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The seed is one byte repeated, so the same n gives the same key and id in every run. The two
// ends of a connection need different values, or they would share one identity.
crypto::SecretKey key_of(std::uint8_t n) {
    crypto::Seed s{};
    s.fill(n);
    return crypto::SecretKey::from_seed(s);
}

// The one protocol name both sides use: endpoint() accepts it and transfer() dials with it, and
// the two must match for the handshake to succeed.
Bytes label() { return Bytes{'b', '/', '1'}; }

// Binds to port 0 on loopback, so the system picks the port and a dialer must read it from
// bound_sockets() afterwards. A failed bind ends the process, which is why callers use the result
// unchecked.
std::shared_ptr<Endpoint> endpoint(asio::io_context& io, std::uint8_t n,
                                   std::optional<std::vector<std::string>> relays, std::uint16_t discovery,
                                   std::chrono::milliseconds punch) {
    EndpointConfig cfg{key_of(n), {}, 0, std::nullopt, {}, {}, nullptr};
    cfg.bind.emplace_back(asio::ip::address_v4::loopback(), 0);
    cfg.alpns.push_back(label());
    RelayConfig rc;
    rc.relays = std::move(relays);
    rc.discovery_port = discovery;
    rc.punch_timeout = punch;
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg), std::move(rc));
    if (!ep) {
        std::fprintf(stderr, "bind: %s\n", ep.error().joined().c_str());
        std::exit(1);
    }
    return *ep;
}

// Suspends only the calling coroutine. A blocking sleep would halt the relay and both endpoints
// too, since they run on the same thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The receiving side of one transfer: takes one connection and one stream, discards what it reads
// until the end or an error, then answers with a single byte. That answer is what stops the
// sender's clock.
asio::awaitable<void> sink(std::shared_ptr<Endpoint> ep) {
    auto in = co_await ep->accept();
    if (!in) co_return;
    auto conn = in->connection;
    auto s = co_await conn->accept_stream();
    if (!s) co_return;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        auto n = co_await (*s)->read(buf);
        if (!n || *n == 0) break;
    }
    (void)(*s)->write(ByteView(buf.data(), 1));
    (void)(*s)->finish();
    // Holds the connection until the dialer closes it, which it does after reading the answer;
    // returning now would drop these references while the answer may still be on its way.
    co_await conn->closed();
}

// Dials, waits for the path to be `want` (or 5 s), sends `size` bytes, and waits for the
// receiver's end of stream answer; Gbit/s.
asio::awaitable<double> transfer(std::shared_ptr<Endpoint> from, std::shared_ptr<Endpoint> to, NodeAddr addr,
                                 std::string want, std::size_t size) {
    // Started before the dial, so that an accept is there to take the connection.
    asio::co_spawn(co_await asio::this_coro::executor, sink(to), asio::detached);
    auto c = co_await from->connect(addr, label());
    if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().joined().c_str());
        co_return 0;
    }
    // 500 turns of 10 ms make the 5 s. After punching the connection begins on the relay and
    // changes path later, so the first path seen need not be the final one.
    for (int i = 0; i < 500; ++i) {
        auto p = (*c)->path();
        if (p && p->kind() == want) break;
        co_await sleep_for(10ms);
    }
    // The loop ends both on a match and on running out of turns, so the path is read again. A
    // mismatch returns 0 rather than a rate measured on another path.
    auto p = (*c)->path();
    if (!p || p->kind() != want) {
        std::fprintf(stderr, "the path is not %s\n", want.c_str());
        co_return 0;
    }
    auto s = co_await (*c)->open_stream();
    if (!s) co_return 0;
    Bytes chunk(1 << 20, 7);
    // Dialing, punching and opening the stream are already done and stay out of the figure.
    const auto t0 = Clock::now();
    // Whole chunks are sent, so size should be a multiple of 1 MiB, as main's shift by 20 ensures:
    // 256 MiB is 256 writes.
    for (std::size_t sent = 0; sent < size; sent += chunk.size())
        if (!co_await (*s)->write(chunk)) co_return 0;
    (void)(*s)->finish();
    // Waiting for the answer makes the time cover delivery to the receiver, not just handing the
    // last chunk to the local stream.
    auto end = co_await (*s)->read_to_end(16);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    (*c)->close(0, "");
    if (!end) co_return 0;
    // 256 MiB in 2 s is 268435456 * 8 / 2 / 1e9, about 1.07 Gbit/s.
    co_return static_cast<double>(size) * 8 / secs / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    bench::print_build_info();
    log::init();  // QUORVANET_LOG=debug shows the punching
    asio::io_context io;
    relay::ServerOptions so;
    so.names = {"127.0.0.1"};
    // Limits far above what loopback carries, so that the relay's rate limiter does not set the
    // result.
    so.rate_bytes = 1e12;
    so.burst_bytes = 1e12;
    relay::Server server(io.get_executor(), so);
    if (!server.listen(*qv::SocketAddr::parse("127.0.0.1:0")) ||
        !server.listen_discovery(*qv::SocketAddr::parse("127.0.0.1:0"))) {
        std::fprintf(stderr, "relay: cannot listen\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.address().port) + "/";
    const auto disc = server.discovery_address().port;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::size_t size = mib << 20;
            struct Case {
                const char* name;
                std::chrono::milliseconds punch;
                bool relay;
                const char* want;
            };
            // Each case gets fresh endpoints, so no path learned in one carries over into the
            // next.
            for (const Case& k :
                 {Case{"relay", 0ms, true, "relay"}, Case{"direct after punching", 5000ms, true, "direct"},
                  Case{"direct dial", 5000ms, false, "direct"}}) {
                std::optional<std::vector<std::string>> relays;
                if (k.relay) relays = std::vector{url};
                auto a = endpoint(io, 1, relays, disc, k.punch);
                auto b = endpoint(io, 2, relays, disc, k.punch);
                if (k.relay) {
                    // The dial goes by way of the relay, so both ends must have reached it first.
                    co_await a->wait_home_relay();
                    co_await b->wait_home_relay();
                    // Gives a up to 2 s to learn direct addresses, then goes on with or without
                    // them.
                    for (int i = 0; i < 200 && a->node_addr().direct.empty(); ++i) co_await sleep_for(10ms);
                }
                // With a relay only its URL is given, which forces the connection to start there;
                // the plain dial gets a's sockets and no URL.
                NodeAddr addr{a->id(), k.relay ? std::vector<p2p::SocketAddr>{} : a->bound_sockets(),
                              k.relay ? std::optional(url) : std::nullopt};
                const double gbps = co_await transfer(b, a, addr, k.want, size);
                std::printf(
                    "%-24s %7.2f Gbit/s  (%zu MiB stream; packets through the relay: %llu out, %llu in)\n",
                    k.name, gbps, mib, static_cast<unsigned long long>(b->relayed_packets_out()),
                    static_cast<unsigned long long>(b->relayed_packets_in()));
                a->close();
                b->close();
            }
            // A relay still listening would keep io.run() in main from returning.
            server.stop();
        },
        asio::detached);
    io.run();
    return 0;
}
