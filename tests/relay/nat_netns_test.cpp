// The relay seen through a masquerading NAT: address discovery reports the NAT's public side, and
// a client behind it exchanges packets with one on the public side.

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "relay/address.hpp"
#include "relay/client.hpp"
#include "relay/server.hpp"
#include "relay/support/nat_lab.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;

// An io_context on its own thread inside one namespace.
struct Side {
    // The promise brings the result of entering the namespace back from the new thread, so `ok` is
    // settled before the constructor returns. `ns` is copied into the thread because that thread
    // runs on long after the argument may be gone.
    explicit Side(const std::string& ns) {
        std::promise<bool> entered;
        auto fut = entered.get_future();
        thread = std::thread([&, ns] {
            testing::NatLab::Inside in(ns);
            entered.set_value(in.ok);
            io.run();
        });
        ok = fut.get();
    }
    // The thread uses `io`, so it must be joined before the members go. Handlers still queued at
    // the stop don't run, which is why a test drops what lives on this side through call() first.
    ~Side() {
        guard.reset();
        io.stop();
        thread.join();
    }
    // Runs `f` on this side's thread and hands back its result, or rethrows its exception. The
    // task may be captured by reference because get() blocks until it has run. Calling this from
    // the side's own thread would wait forever.
    template <class F>
    auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(io, [&] { task(); });
        return fut.get();
    }
    // Up to 2000 looks with 5 ms between them, about 10 s. The sleep is on the caller's thread, so
    // the side goes on working.
    template <class F>
    bool eventually(F pred) {
        for (int i = 0; i < 2000; ++i) {
            if (call(pred)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    asio::io_context io;
    // Keeps run() from returning while nothing is posted yet. It is declared after `io`, whose
    // executor it takes.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    bool ok = false;
};

TEST(RelayNat, DiscoveryReportsTheNatsAddressAndPacketsCrossIt) {
    QV_NAT_LAB(lab);
    Side pub(lab.pub), home(lab.home[0]);
    ASSERT_TRUE(pub.ok && home.ok);
    std::unique_ptr<Server> server;
    auto relay_ip = *IpAddr::parse(lab.relay_ip());
    pub.call([&] {
        ServerOptions o;
        o.names = {lab.relay_ip()};
        server = std::make_unique<Server>(pub.io.get_executor(), o);
        EXPECT_TRUE(server->listen(SocketAddr{relay_ip, 0}));
        EXPECT_TRUE(server->listen_discovery(SocketAddr{relay_ip, kDiscoveryPort}));
        return 0;
    });
    const auto port = pub.call([&] { return server->address().port; });

    // Discovery from home: the relay sees the NAT's WAN address, not home's own.
    auto observed = home.call([&] {
        // Opened on home's thread, so it belongs to home's namespace. The coroutine only borrows
        // the socket, so the shared pointer keeps it alive until the answer is in.
        auto s =
            std::make_shared<asio::ip::udp::socket>(home.io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        return std::make_pair(
            s, asio::co_spawn(home.io, discover_address(*s, SocketAddr{relay_ip, kDiscoveryPort}, 3000ms),
                              asio::use_future));
    });
    // Waited for on the test's thread: waiting inside home.call would block the very thread that
    // runs the coroutine.
    auto got = observed.second.get();
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(got->ip.to_string(), lab.wan_ip(0));
    EXPECT_NE(got->port, 0);
    home.call([&] {
        observed.first.reset();
        return 0;
    });

    // A client at home and one on the public side exchange packets through the relay.
    auto kh = crypto::SecretKey::generate(), kp = crypto::SecretKey::generate();
    ClientOptions co;
    co.url = fmt::format("http://{}:{}/", lab.relay_ip(), port);
    // The two handlers run on different threads, and pub's wait below reads both vectors.
    std::mutex m;
    std::vector<std::string> at_home, at_pub;
    std::unique_ptr<Client> ch, cp;
    home.call([&] {
        ch = std::make_unique<Client>(home.io.get_executor(), kh, co);
        ch->on_packet = [&](const NodeId&, Bytes b) {
            std::lock_guard l(m);
            at_home.emplace_back(as_chars(b));
        };
        return ch->start().has_value();
    });
    pub.call([&] {
        cp = std::make_unique<Client>(pub.io.get_executor(), kp, co);
        cp->on_packet = [&](const NodeId&, Bytes b) {
            std::lock_guard l(m);
            at_pub.emplace_back(as_chars(b));
        };
        return cp->start().has_value();
    });
    // Both must be connected before either sends, or the relay has no one to pass the packet to.
    ASSERT_TRUE(home.eventually([&] { return ch->connected(); }))
        << home.call([&] { return ch->last_error(); });
    ASSERT_TRUE(pub.eventually([&] { return cp->connected(); }));
    home.call([&] { return ch->send(kp.public_key(), as_bytes("from home")); });
    pub.call([&] { return cp->send(kh.public_key(), as_bytes("from pub")); });
    ASSERT_TRUE(pub.eventually([&] {
        std::lock_guard l(m);
        return !at_home.empty() && !at_pub.empty();
    }));
    EXPECT_EQ(at_home[0], "from pub");
    EXPECT_EQ(at_pub[0], "from home");
    // Each object is dropped on the thread that drives it, while that thread still runs and before
    // the locals its handlers refer to are gone.
    home.call([&] {
        ch.reset();
        return 0;
    });
    pub.call([&] {
        cp.reset();
        server.reset();
        return 0;
    });
}

}  // namespace
}  // namespace qv::relay
