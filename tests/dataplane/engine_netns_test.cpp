// Two engines in two namespaces of the test's own, joined by a veth pair, each with its
// overlay interface and its endpoint; the kernel's own ping crosses the overlay (root only).

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/p2p_link.hpp"
#include "dataplane/tun_device.hpp"
#include "p2p/support/netns.hpp"
#include "tun/interface.hpp"
#include "tun/support/shell.hpp"

namespace qv::dataplane {
namespace {

using p2p::testing::NetnsPair;
using tun::testing::sh;

crypto::SecretKey key(std::uint8_t n) {
    crypto::Seed seed{};
    seed.fill(n);
    return crypto::SecretKey::from_seed(seed);
}

const control::NetworkId network = [] {
    control::NetworkId n;
    n.fill(0x37);
    return n;
}();

const Bytes label{'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 't', '/', '2'};

struct Node {
    std::string ns;
    std::string veth;
    std::string v4;  // overlay
    IpAddr v6;       // overlay
    p2p::NodeId id{};
    std::shared_ptr<p2p::Endpoint> endpoint;
    std::shared_ptr<Engine> engine;
};

// Runs `f` on the io thread and waits for it.
template <class F>
auto on_io(asio::io_context& io, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io, [&] { task(); });
    return done.get();
}

class EngineNetns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns.ok) << "cannot build the namespaces (root needed)";
        nodes[0].ns = ns.a;
        nodes[1].ns = ns.b;
        for (int i = 0; i < 2; ++i) {
            Node& n = nodes[i];
            auto k = key(static_cast<std::uint8_t>(i + 1));
            n.id = k.public_key();
            // Clear of the veth pair's 10.60-159.0.0/24, which would carry the pings past the engine.
            n.v4 = fmt::format("10.213.0.{}", i + 1);
            n.v6 = control::overlay_member_v6_address(network, n.id);
            NetnsPair::Inside inside(n.ns);
            p2p::EndpointConfig cfg{std::move(k), {}, 0, std::nullopt, {label}, {}, {}};
            cfg.bind.emplace_back(asio::ip::make_address(ns.addr4(i == 0 ? 'a' : 'b')), 0);
            auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
            ASSERT_TRUE(ep) << ep.error().joined();
            n.endpoint = *ep;
        }
        for (int i = 0; i < 2; ++i) {
            Node& n = nodes[i];
            const Node& other = nodes[1 - i];
            tun::InterfaceRequest request;
            request.name = fmt::format("qve{}{}", ::getpid() % 100000, i);
            request.ipv4 = IpPrefix::parse(n.v4 + "/16");
            request.ipv6 = IpPrefix{n.v6, 48};
            request.mtu = 3000;  // larger than one datagram: big packets are cut into fragments
            request.offload = offload;
            Result<tun::OverlayInterface> ifc = [&] {
                NetnsPair::Inside inside(n.ns);
                return tun::overlay_interface_create(io.get_executor(), request);
            }();
            ASSERT_TRUE(ifc) << ifc.error().joined();
            n.veth = ifc->name;

            Peer p;
            p.name = i == 0 ? "b" : "a";
            p.id = other.id;
            p.addresses = other.endpoint->bound_sockets();
            p.ipv4 = IpAddr::parse(other.v4);
            p.ipv6 = other.v6;
            LocalNode local{n.id, n.v6, IpPrefix::parse(n.v4 + "/16")};
            auto settings = peer_table_build(network, local, {p});
            ASSERT_TRUE(settings) << settings.error().text();
            // Node a also serves 10.214.0.0/24, which b does not credit to it.
            if (i == 0) settings->served = {*IpPrefix::parse("10.214.0.0/24")};
            EngineOptions o;
            o.label = label;
            auto e = Engine::create(io.get_executor(), std::make_shared<EndpointDialer>(n.endpoint),
                                    std::make_shared<TunPacketDevice>(std::move(ifc->device), threads),
                                    std::move(*settings), o);
            ASSERT_TRUE(e) << e.error().joined();
            n.engine = *e;
            asio::co_spawn(io, n.engine->outbound_loop(), asio::detached);
            asio::co_spawn(io, accept_into(n.endpoint, n.engine), asio::detached);
        }
        thread = std::thread([this] { io.run(); });
    }

    void TearDown() override {
        if (!io_holder) return;  // the test ended the executor itself
        if (thread.joinable()) {
            on_io(io, [this] {
                for (auto& n : nodes) {
                    if (n.engine) n.engine->stop();
                    if (n.endpoint) n.endpoint->close("test over");
                }
                return 0;
            });
            work.reset();
            io.stop();
            thread.join();
        }
    }

    std::string ping(int from, const std::string& args, int* status) {
        return sh(fmt::format("ip netns exec {} ping -n {}", nodes[from].ns, args), status);
    }
    const Stats& stats(int i) const { return nodes[i].engine->stats; }
    // TCP through the overlay with offload: super-packets cut into the wire's packets.
    void tcp_crosses_whole() {
        int st = -1;
        std::string out = ping(0, "-c 2 -i 0.2 -W 5 10.213.0.2", &st);
        ASSERT_EQ(st, 0) << out;
        out = ping(0, "-c 2 -i 0.2 -W 5 -s 2500 -M do 10.213.0.2", &st);
        EXPECT_EQ(st, 0) << out;
        auto server = std::async(std::launch::async, [&] {
            return sh(fmt::format("ip netns exec {} timeout 60 iperf3 -s -1 -p 5231", nodes[1].ns));
        });
        // However slow the machine, until the server listens or has given up.
        bool listening = false;
        while (!(listening = sh(fmt::format("ip netns exec {} ss -ltn", nodes[1].ns)).find(":5231") !=
                             std::string::npos) &&
               server.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        }
        ASSERT_TRUE(listening) << server.get();
        out = sh(fmt::format("ip netns exec {} timeout 60 iperf3 -c 10.213.0.2 -p 5231 -n 20M", nodes[0].ns),
                 &st);
        EXPECT_EQ(st, 0) << out;
        server.get();
        // 20 MB in segments of the 3000-byte MTU: thousands of packets, each fragmented, none
        // refused (a super-packet handed on whole would be too large for four fragments).
        EXPECT_GT(stats(0).tx_packets.get(), 5000u);
        EXPECT_GT(stats(0).tx_fragmented.get(), 5000u);
        EXPECT_EQ(stats(0).dropped_malformed.get() + stats(0).dropped_too_large.get(), 0u)
            << stats_debug_text(stats(0));
        EXPECT_EQ(stats(1).dropped_malformed.get() + stats(1).dropped_io.get(), 0u)
            << stats_debug_text(stats(1));
        EXPECT_GE(stats(1).rx_reassembled.get(), 2u);
    }

    bool offload = false;
    DeviceThreads threads = DeviceThreads::off;
    NetnsPair ns;
    std::optional<asio::io_context> io_holder{std::in_place};
    asio::io_context& io = *io_holder;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::array<Node, 2> nodes;
    std::thread thread;
};

TEST_F(EngineNetns, PingsCrossBothWaysFragmentAndEveryDropIsCounted) {
    // The first packet starts the dial and waits for it; the ping then gets its replies.
    int st = -1;
    std::string out = ping(0, "-c 3 -i 0.2 -W 5 10.213.0.2", &st);
    ASSERT_EQ(st, 0) << out;

    // Exactly what was sent crosses, once the connection is up.
    const std::uint64_t a_tx = stats(0).tx_packets.get(), b_rx = stats(1).rx_packets.get();
    const std::uint64_t b_tx = stats(1).tx_packets.get(), a_rx = stats(0).rx_packets.get();
    out = ping(1, "-c 4 -i 0.2 -W 5 10.213.0.1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(stats(1).tx_packets.get() - b_tx, 4u);
    EXPECT_EQ(stats(0).rx_packets.get() - a_rx, 4u);
    EXPECT_EQ(stats(0).tx_packets.get() - a_tx, 4u);
    EXPECT_EQ(stats(1).rx_packets.get() - b_rx, 4u);

    const std::string v6_a = nodes[0].v6.to_string(), v6_b = nodes[1].v6.to_string();
    out = ping(0, fmt::format("-6 -c 2 -i 0.2 -W 5 {}", v6_b), &st);
    EXPECT_EQ(st, 0) << out;
    out = ping(1, fmt::format("-6 -c 2 -i 0.2 -W 5 {}", v6_a), &st);
    EXPECT_EQ(st, 0) << out;

    // Larger than a datagram: cut into fragments on one side, joined on the other.
    out = ping(0, "-c 2 -i 0.2 -W 5 -s 2500 -M do 10.213.0.2", &st);
    EXPECT_EQ(st, 0) << out;
    out = ping(1, fmt::format("-6 -c 2 -i 0.2 -W 5 -s 2500 -M do {}", v6_a), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_GE(stats(0).tx_fragmented.get(), 4u);
    EXPECT_GE(stats(1).rx_reassembled.get(), 2u);
    EXPECT_GE(stats(1).tx_fragmented.get(), 4u);
    EXPECT_GE(stats(0).rx_reassembled.get(), 2u);

    // A source that a serves but b does not credit to a: b drops it as spoofed.
    ASSERT_EQ(sh(fmt::format("ip -n {} addr add 10.214.0.5/32 dev lo", nodes[0].ns)), "");
    EXPECT_EQ(stats(1).dropped_spoofed.get(), 0u);
    out = ping(0, "-c 1 -W 1 -I 10.214.0.5 10.213.0.2", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_EQ(stats(1).dropped_spoofed.get(), 1u);

    // No peer owns the address: the sender hears that the host is unreachable.
    const std::uint64_t no_route = stats(0).dropped_no_route.get(), icmp = stats(0).icmp_sent.get();
    out = ping(0, "-c 1 -W 2 10.213.0.99", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("Destination Host Unreachable"), std::string::npos) << out;
    EXPECT_EQ(stats(0).dropped_no_route.get() - no_route, 1u);
    EXPECT_EQ(stats(0).icmp_sent.get() - icmp, 1u);

    // Nothing above was lost for any other reason.
    for (int i = 0; i < 2; ++i) {
        const Stats& s = stats(i);
        EXPECT_EQ(s.dropped_malformed.get() + s.dropped_unreachable.get() + s.dropped_too_large.get() +
                      s.dropped_fragments.get() + s.dropped_io.get() + s.dropped_queue_full.get(),
                  0u)
            << stats_debug_text(s);
    }
    const auto snaps = on_io(io, [this] { return nodes[0].engine->peer_snapshots(); });
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SlotConnected>(snaps[0].status));
    EXPECT_GT(snaps[0].rx_bytes, 0u);
}

// With offload the devices hand over TCP super-packets, which reach the engine cut into the
// packets the wire would have carried.
class EngineNetnsOffload : public EngineNetns {
protected:
    void SetUp() override {
        offload = true;
        EngineNetns::SetUp();
    }
};

TEST_F(EngineNetnsOffload, TcpCrossesWhole) { tcp_crosses_whole(); }

// The same with the devices read and written on threads of their own: every packet still
// crosses, is counted and fragmented, and the engines stop while their readers wait.
class EngineNetnsThreads : public EngineNetns {
protected:
    void SetUp() override {
        offload = true;
        threads = DeviceThreads::both;
        EngineNetns::SetUp();
    }
};

TEST_F(EngineNetnsThreads, TcpCrossesWhole) { tcp_crosses_whole(); }

// An executor may stop for good right after the engines' stop, before their loops run again
// (a daemon's end): a loop waiting for the reader thread must still let go of its engine,
// which holds the device and its threads, or the reader goes on and resumes the loop on an
// executor that is gone.
TEST_F(EngineNetnsThreads, AStoppedEngineIsReleasedThoughItsExecutorNeverRunsAgain) {
    int st = -1;
    std::string out = ping(0, "-c 1 -W 5 10.213.0.2", &st);
    ASSERT_EQ(st, 0) << out;
    on_io(io, [this] {
        for (auto& n : nodes) {
            n.engine->stop();
            n.endpoint->close("test over");
        }
        io.stop();
        return 0;
    });
    thread.join();
    std::array<std::weak_ptr<Engine>, 2> engines;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        engines[i] = nodes[i].engine;
        nodes[i].engine.reset();
        nodes[i].endpoint.reset();
    }
    work.reset();
    io_holder.reset();  // what never ran is destroyed with it
    for (const auto& e : engines) EXPECT_TRUE(e.expired()) << "the engine outlived its executor";
}

TEST_F(EngineNetnsThreads, PingsAreCountedOnceEach) {
    int st = -1;
    std::string out = ping(0, "-c 2 -i 0.2 -W 5 10.213.0.2", &st);
    ASSERT_EQ(st, 0) << out;
    const std::uint64_t a_tx = stats(0).tx_packets.get(), b_rx = stats(1).rx_packets.get();
    const std::uint64_t b_tx = stats(1).tx_packets.get(), a_rx = stats(0).rx_packets.get();
    out = ping(1, "-c 5 -i 0.05 -W 5 10.213.0.1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(stats(1).tx_packets.get() - b_tx, 5u);
    EXPECT_EQ(stats(0).rx_packets.get() - a_rx, 5u);
    EXPECT_EQ(stats(0).tx_packets.get() - a_tx, 5u);
    EXPECT_EQ(stats(1).rx_packets.get() - b_rx, 5u);
    // No peer owns the address: the ICMP error, a lone packet, is written at once.
    out = ping(0, "-c 1 -W 2 10.213.0.99", &st);
    EXPECT_NE(out.find("Destination Host Unreachable"), std::string::npos) << out;
    EXPECT_EQ(stats(0).icmp_sent.get(), 1u);
}

}  // namespace
}  // namespace qv::dataplane
