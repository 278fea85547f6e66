// Heap per connection: N connections between two endpoints on loopback, each side sending one
// datagram, and the heap in use before and after, per connection side.
//
//   p2p_conn_memory [connections]

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "build_info.hpp"
#include "p2p/endpoint.hpp"

using namespace qv;
using namespace qv::p2p;

namespace {

// The seed is one byte repeated, so a given n yields the same key in each run; 1 and 2 give the
// two endpoints different ids.
crypto::SecretKey key(std::uint8_t n) {
    crypto::Seed s{};
    s.fill(n);
    return crypto::SecretKey::from_seed(s);
}

// Binds to port 0 on loopback, so the kernel picks a free port and the dialler learns it from
// bound_sockets(). A failed bind ends the process, so callers need not check the result.
std::shared_ptr<Endpoint> make(asio::io_context& io, std::uint8_t k) {
    EndpointConfig cfg{key(k), {SocketAddr(asio::ip::address_v4::loopback(), 0)}, 0, std::nullopt, {}, {},
                       {}};
    cfg.alpns.push_back(Bytes{'m', 'e', 'm'});
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    if (!ep) {
        std::fprintf(stderr, "bind: %s\n", ep.error().joined().c_str());
        std::exit(1);
    }
    return *ep;
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    asio::io_context io;
    auto a = make(io, 1);
    auto b = make(io, 2);
    // Holding both ends here keeps the connections alive until the second heap reading.
    std::vector<std::shared_ptr<Connection>> dialled, accepted;
    std::size_t before = 0, after = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            NodeAddr to{a->id(), a->bound_sockets(), std::nullopt};
            Bytes label{'m', 'e', 'm'};
            // One connection first, so that what every endpoint allocates once is not counted.
            auto first = co_await b->connect(to, label);
            auto first_in = co_await a->accept();
            if (!first || !first_in) std::exit(1);
            (void)(*first)->send_datagram(Bytes(100, 1));
            (void)co_await first_in->connection->read_datagram();
            // uordblks counts the bytes malloc has handed out and not got back. The first
            // connection stays open until the coroutine ends, so it is in both readings and
            // cancels out.
            before = mallinfo2().uordblks;
            for (int i = 0; i < n; ++i) {
                // Dials go one at a time, each followed by its accept, so both vectors end up n
                // long.
                auto c = co_await b->connect(to, label);
                auto in = co_await a->accept();
                if (!c || !in) {
                    std::fprintf(stderr, "dial %d failed\n", i);
                    std::exit(1);
                }
                dialled.push_back(*c);
                accepted.push_back(in->connection);
            }
            for (int i = 0; i < n; ++i) {
                (void)dialled[static_cast<std::size_t>(i)]->send_datagram(Bytes(100, 1));
                (void)accepted[static_cast<std::size_t>(i)]->send_datagram(Bytes(100, 2));
            }
            // Waits until both ends of each connection have received, so the send and receive
            // paths have been used before the heap is read.
            for (int i = 0; i < n; ++i) {
                (void)co_await accepted[static_cast<std::size_t>(i)]->read_datagram();
                (void)co_await dialled[static_cast<std::size_t>(i)]->read_datagram();
            }
            asio::steady_timer t(io, std::chrono::milliseconds(200));  // acknowledgements settle
            co_await t.async_wait(asio::use_awaitable);
            // Read before the closes below, while the connections still hold their state.
            after = mallinfo2().uordblks;
            a->close();
            b->close();
        },
        asio::detached);
    io.run();
    std::printf("connections: %d (each with a side on both endpoints)\n", n);
    // Growth is spread over 2n sides: with 200 connections, 40,960,000 bytes / 400 / 1024 gives
    // 100.0 KiB.
    std::printf("  heap per connection side: %.1f KiB\n",
                static_cast<double>(after - before) / (2.0 * n) / 1024.0);
    return 0;
}
