// A path that goes dark for seconds and comes back (root): the endpoints in two namespaces must
// be heard again soon after it returns, on a live connection and on a dial under way. The
// bounds are generous next to what is expected (about a second); without the endpoint's own
// probing the wait follows the library's doubled timers, several seconds after 8 s of darkness.

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "p2p/support/blackout.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/netns.hpp"
#include "p2p/support/scenarios.hpp"

namespace qv::p2p::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kDark = 8s;
constexpr auto kBack = 3s;  // the generous bound

std::shared_ptr<Endpoint> endpoint_in(asio::io_context& io, const std::string& ns, const std::string& ip,
                                      std::uint8_t key) {
    NetnsPair::Inside inside(ns);
    EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {label("test/1")}, {}, {}};
    cfg.bind.emplace_back(asio::ip::make_address(ip), 0);
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
    return ep ? *ep : nullptr;
}

long long ms_since(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// Datagrams flow from b while its UDP is dropped: the window fills with lost packets, and only
// probes may go until one is acknowledged. Once the path is back a datagram crosses soon.
TEST(EndpointOutage, DatagramsFlowSoonAfterALongBlackout) {
    QV_NETNS_PAIR(pair);
    run_async(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
            auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
            CO_REQUIRE(a && b);
            auto ex = co_await asio::this_coro::executor;
            std::shared_ptr<Connection> server;
            asio::co_spawn(
                ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(*a); }, asio::detached);
            auto c = co_await b->connect(addr_of(*a), label("test/1"));
            CO_REQUIRE_OK(c);
            for (int i = 0; i < 100 && !server; ++i) co_await sleep_for(10ms);
            CO_REQUIRE(server);
            std::size_t received = 0;
            bool stop = false;
            asio::co_spawn(
                ex,
                [&, server]() -> asio::awaitable<void> {
                    while (!stop) {
                        auto d = co_await server->read_datagram();
                        if (!d) co_return;
                        ++received;
                    }
                },
                asio::detached);
            asio::co_spawn(
                ex,
                [&, conn = *c]() -> asio::awaitable<void> {
                    Bytes d(500, 7);
                    while (!stop) {
                        for (int i = 0; i < 10; ++i)
                            if (!conn->send_datagram(d)) co_return;
                        co_await sleep_for(5ms);
                    }
                },
                asio::detached);
            for (int i = 0; i < 500 && received < 500; ++i) co_await sleep_for(2ms);
            CO_REQUIRE(received >= 500);
            {
                Blackout dark(pair.b);
                CO_REQUIRE(dark.ok());
                co_await sleep_for(kDark);
            }
            const std::size_t before = received;
            const auto back = Steady::now();
            while (received == before && Steady::now() - back < 4 * kBack) co_await sleep_for(5ms);
            const long long waited = ms_since(back);
            std::printf("the first datagram crossed %lld ms after the path came back\n", waited);
            EXPECT_GT(received, before) << "no datagram crossed";
            EXPECT_LT(waited, std::chrono::duration_cast<std::chrono::milliseconds>(kBack).count());
            EXPECT_FALSE((*c)->close_reason().has_value());
            stop = true;
            a->close();
            b->close();
        },
        60s);
}

// A dial that starts while the dialler's UDP is dropped: its first packets are lost, and it is
// still under way (its limit is far off) when the path comes back. It connects soon after.
TEST(EndpointOutage, ADialThroughABlackoutConnectsSoonAfterIt) {
    QV_NETNS_PAIR(pair);
    run_async(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
            auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
            CO_REQUIRE(a && b);
            auto ex = co_await asio::this_coro::executor;
            std::shared_ptr<Connection> server;
            asio::co_spawn(
                ex, [&]() -> asio::awaitable<void> { server = co_await accept_one(*a); }, asio::detached);
            std::optional<Result<std::shared_ptr<Connection>>> dialled;
            auto dark = std::make_unique<Blackout>(pair.b);
            CO_REQUIRE(dark->ok());
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    auto to = addr_of(*a);
                    auto l = label("test/1");
                    dialled = co_await b->connect(to, l, {}, std::nullopt, 30s);
                },
                asio::detached);
            co_await sleep_for(kDark);
            CO_REQUIRE(!dialled.has_value());
            dark.reset();
            const auto back = Steady::now();
            while (!dialled && Steady::now() - back < 8 * kBack) co_await sleep_for(5ms);
            const long long waited = ms_since(back);
            std::printf("the dial connected %lld ms after the path came back\n", waited);
            CO_REQUIRE(dialled.has_value());
            CO_REQUIRE_OK(*dialled);
            EXPECT_LT(waited, std::chrono::duration_cast<std::chrono::milliseconds>(kBack).count());
            a->close();
            b->close();
        },
        60s);
}

}  // namespace
}  // namespace qv::p2p::testing
