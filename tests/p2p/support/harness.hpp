#pragma once
// Runs a test body as a coroutine on one io_context, with a limit so a hang fails instead of
// blocking the suite.

#include <chrono>
#include <cstdlib>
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
#define CO_REQUIRE_OK(r)                                            \
    if (!(r)) {                                                     \
        ADD_FAILURE() << #r << " failed: " << (r).error().joined(); \
        co_return;                                                  \
    }

namespace qv::p2p::testing {

// How much longer than on an idle machine a test body may take before it counts as hung.
// Sanitizers slow the code down several times over, and a loaded machine (a parallel suite)
// slows it again; QV_TEST_TIME_SCALE (a whole number from 1 to 100) overrides the default.
inline int time_scale() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    int scale = 6;
#else
    int scale = 3;
#endif
    if (const char* v = std::getenv("QV_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n >= 1 && n <= 100) scale = static_cast<int>(n);
        else ADD_FAILURE() << "QV_TEST_TIME_SCALE must be a whole number from 1 to 100, not \"" << v << "\"";
    }
    return scale;
}

// `limit` is the hang guard on an idle machine; it is stretched by time_scale(). A body that
// waits on purpose (a timeout it tests) moves a test clock instead, or waits far less than this.
inline void run_async(std::function<asio::awaitable<void>(asio::io_context&)> body,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    limit *= time_scale();
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await body(io); },
        [&](std::exception_ptr e) {
            done = true;
            error = e;
            io.stop();
        });
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    ASSERT_TRUE(done) << "the test body did not finish within " << limit.count() << " s: a hang";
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
inline std::shared_ptr<Endpoint> loopback_endpoint(asio::io_context& io, std::uint8_t key,
                                                   std::vector<std::string> alpns,
                                                   std::shared_ptr<AdmissionHooks> hooks = {},
                                                   bool v6 = false) {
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
