#pragma once
// Runs a test body as a coroutine on one io_context, with a limit so a hang fails instead of
// blocking the suite.

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "p2p/endpoint.hpp"

// gtest's ASSERT_* return; a coroutine must co_return.
#define CO_REQUIRE(cond)                                  \
    if (!(cond)) {                                        \
        ADD_FAILURE() << "requirement failed: " << #cond; \
        co_return;                                        \
    }
#define CO_REQUIRE_OK(r)                                                     \
    if (!(r)) {                                                              \
        ADD_FAILURE() << #r << " failed: " << (r).error().joined();          \
        co_return;                                                           \
    }

namespace qv::p2p::testing {

inline void run_async(std::function<asio::awaitable<void>(asio::io_context&)> body,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(io); }, [&](std::exception_ptr e) {
        done = true;
        error = e;
        io.stop();
    });
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    ASSERT_TRUE(done) << "the test body did not finish in time";
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

inline Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline crypto::SecretKey key_from(std::uint8_t n) {
    crypto::Seed seed{};
    seed.fill(n);
    return crypto::SecretKey::from_seed(seed);
}

// An endpoint on loopback (IPv4 unless `v6`).
inline std::shared_ptr<Endpoint> loopback_endpoint(asio::io_context& io, std::uint8_t key, std::vector<std::string> alpns,
                                                   std::shared_ptr<AdmissionHooks> hooks = {}, bool v6 = false) {
    EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {}, {}, std::move(hooks)};
    cfg.bind.push_back(v6 ? SocketAddr(asio::ip::address_v6::loopback(), 0)
                          : SocketAddr(asio::ip::address_v4::loopback(), 0));
    for (auto& a : alpns) cfg.alpns.push_back(label(a));
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
    return ep ? *ep : nullptr;
}

inline NodeAddr addr_of(const Endpoint& ep) { return NodeAddr{ep.id(), ep.bound_sockets(), std::nullopt}; }

}  // namespace qv::p2p::testing
