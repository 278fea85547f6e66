#pragma once
// A daemon's shared state in this process for the core's request tests: a state folder of the
// test's own, this node's key, a configuration without a TUN gate, and the network strand on an
// io_context that a test runs by hand until the request it spawned is answered.

#include <chrono>
#include <filesystem>
#include <memory>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/config/config.hpp"
#include "daemon/core/network.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/node/node.hpp"

namespace qv::daemon::testing {

// A gate that never runs: what a customer device holds instead of a network.
class IdleGate final : public DataPlane {
public:
    asio::awaitable<Status> outbound_loop() override { co_return Status{}; }
    bool stopped() const override { return false; }
    std::string stats_text() const override { return {}; }
};

class CoreDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-core-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
        d_ = std::make_shared<Node>(StateDir(dir_), dir_ / "quorvanet.toml", me);
        config::Config c;
        c.interface.enabled = false;
        d_->config.set(std::make_shared<const config::Config>(std::move(c)));
        d_->net = asio::make_strand(io_);
        d_->started = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        if (auto net = d_->network.get().value) on_owner([&] { net->membership->stop(); });
        io_.restart();
        io_.run();
        std::filesystem::remove_all(dir_);
    }
    // Runs the io_context until `a`, a task of the node's owner, is done, and gives its result.
    template <class T>
    T run(asio::awaitable<T> a) {
        auto f = asio::co_spawn(d_->net, std::move(a), asio::use_future);
        io_.restart();
        io_.run();
        return f.get();
    }
    // Runs `f` on the node's owner, as the daemon's own calls do.
    template <class F>
    std::invoke_result_t<F&> on_owner(F f) {
        return run(d_->ask(std::move(f)));
    }

    crypto::SecretKey me = key(7);  // this node
    asio::io_context io_;
    std::filesystem::path dir_;
    std::shared_ptr<Node> d_;
};

}  // namespace qv::daemon::testing
