// The ping below the daemon: two data-plane engines over real endpoints in two namespaces of the
// test's own, joined by a veth pair. A ping is answered by the acknowledgement of its datagram;
// with the link dark, the held connection gives no answer in the limit.

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>

#include "control/addressing.hpp"
#include "daemon/core/ping.hpp"
#include "dataplane/p2p_link.hpp"
#include "p2p/socket_addr.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/netns.hpp"

namespace qv::daemon::core {
namespace {

using p2p::testing::NetnsPair;

// Both engines build their peer tables and derive their overlay IPv6 addresses from this one id;
// with a different id on each side, the address one side expects of its peer would not be the one
// the peer gives itself.
const control::NetworkId kNetwork = [] {
    control::NetworkId n;
    n.fill(0x39);
    return n;
}();

// A device that carries nothing: the ping needs the engine's peers and connections only.
class SilentDevice final : public dataplane::PacketDevice {
public:
    // The engine needs some device to be created. Reads end in an error at once and writes report
    // success while dropping the packet, so no overlay traffic mixes with the pings.
    std::uint16_t mtu() const override { return 1280; }
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t>) override {
        co_return fail("a silent device has no packets");
    }
    asio::awaitable<Status> write_packet(ByteView) override { co_return Status{}; }
};

// Feeds the rules to nft inside the namespace through a pipe. pclose waits for the command to end,
// so on true the rules are already in force; a missing tool, a bad namespace or a rejected rule
// all come back as false, with stderr discarded.
bool nft(const std::string& ns, const std::string& rules) {
    FILE* f = ::popen(("ip netns exec " + ns + " nft -f - 2>/dev/null").c_str(), "w");
    if (!f) return false;
    std::fputs(rules.c_str(), f);
    return ::pclose(f) == 0;
}

// One end of the link. The key is there from the start, while the endpoint and the engine are
// filled in by two separate loops.
struct Side {
    crypto::SecretKey key;
    std::shared_ptr<p2p::Endpoint> endpoint;
    std::shared_ptr<dataplane::Engine> engine;
};

TEST(CorePing, AnAcknowledgedDatagramAnswersAndADarkLinkGivesNoAnswerInTheLimit) {
    QV_NETNS_PAIR(pair);
    p2p::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        // Two different seeds give two different keys, and so two different peer ids.
        std::array<Side, 2> sides{Side{p2p::testing::key_from(21), {}, {}},
                                  Side{p2p::testing::key_from(22), {}, {}}};
        // The same bytes go to both endpoints and, further down, to both engines.
        const Bytes label{'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 't', '/', '2'};
        for (int i = 0; i < 2; ++i) {
            // A socket belongs to the network namespace it was created in, so the bind below has
            // to run while this object lives. It ends with each turn of the loop, before the other
            // side enters its own namespace.
            NetnsPair::Inside inside(i == 0 ? pair.a : pair.b);
            p2p::EndpointConfig cfg{sides[i].key, {}, 0, std::nullopt, {label}, {}, {}};
            // Port 0 lets the system choose; the port it chose is read back with bound_sockets().
            cfg.bind.emplace_back(asio::ip::make_address(pair.addr4(i == 0 ? 'a' : 'b')), 0);
            auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
            CO_REQUIRE_OK(ep);
            sides[i].endpoint = *ep;
        }
        // A second loop, because each peer entry needs the key and the bound address of the
        // opposite side, which exist only once both endpoints are bound.
        for (int i = 0; i < 2; ++i) {
            const Side& other = sides[1 - i];
            dataplane::Peer p;
            p.name = i == 0 ? "bravo" : "alpha";
            p.id = other.key.public_key();
            p.addresses = other.endpoint->bound_sockets();
            p.ipv4 = IpAddr::parse(fmt::format("10.215.0.{}", 2 - i));
            p.ipv6 = control::overlay_member_v6_address(kNetwork, p.id);
            const auto me = sides[i].key.public_key();
            dataplane::LocalNode local{me, control::overlay_member_v6_address(kNetwork, me),
                                       IpPrefix::parse(fmt::format("10.215.0.{}/16", i + 1))};
            auto settings = dataplane::peer_table_build(kNetwork, local, {p});
            CO_REQUIRE(settings.has_value());
            dataplane::EngineOptions o;
            o.label = label;
            auto e = dataplane::Engine::create(io.get_executor(),
                                               std::make_shared<dataplane::EndpointDialer>(sides[i].endpoint),
                                               std::make_shared<SilentDevice>(), std::move(*settings), o);
            CO_REQUIRE_OK(e);
            sides[i].engine = *e;
            // Runs beside the test on both sides, so that the side that is pinged takes the
            // dialled connection into its engine.
            asio::co_spawn(io, dataplane::accept_into(sides[i].endpoint, sides[i].engine), asio::detached);
        }
        // Takes a new snapshot for every ping. Each table holds one peer, so index 0 is always the
        // opposite side.
        auto peer_of = [&](int i) { return sides[i].engine->peer_snapshots().at(0); };

        // The first ping dials; the second finds the connection held.
        auto first = co_await ping_engine_peer(sides[0].engine, peer_of(0), std::chrono::seconds(10));
        CO_REQUIRE_OK(first);
        EXPECT_EQ(first->peer, "bravo");
        EXPECT_EQ(first->ipv4, IpAddr::parse("10.215.0.2"));
        EXPECT_TRUE(first->connected_now);
        EXPECT_TRUE(first->rtt_us.has_value());
        CO_REQUIRE(first->path.has_value());
        EXPECT_EQ(first->path->kind, ipc::PathKind::direct);
        // The port was chosen at bind time, so the expected text is put together from the other
        // endpoint's real socket.
        EXPECT_EQ(first->path->addr,
                  fmt::format("{}:{}", pair.addr4('b'), sides[1].endpoint->bound_sockets()[0].port()));
        auto second = co_await ping_engine_peer(sides[0].engine, peer_of(0), std::chrono::seconds(10));
        CO_REQUIRE_OK(second);
        EXPECT_FALSE(second->connected_now);
        // And the other way, on the connection the first side made.
        auto back = co_await ping_engine_peer(sides[1].engine, peer_of(1), std::chrono::seconds(10));
        CO_REQUIRE_OK(back);
        EXPECT_EQ(back->peer, "alpha");

        // The peer's side goes dark: the connection is still held, and nothing acknowledges.
        CO_REQUIRE(nft(pair.b,
                       "table inet qvdark {\n  chain qvin {\n    type filter hook input priority 0; policy "
                       "accept;\n    meta l4proto udp drop\n  }\n}\n"));
        auto dark = co_await ping_engine_peer(sides[0].engine, peer_of(0), std::chrono::milliseconds(2000));
        // error() may be read only on a failed result, so a ping that was answered has to end the
        // test here.
        CO_REQUIRE(!dark.has_value());
        EXPECT_EQ(dark.error().joined(), "bravo: the connection is held, but no answer in 2s");

        // Each engine stops before the endpoint it dials through is closed.
        for (auto& s : sides) {
            s.engine->stop();
            s.endpoint->close("test over");
        }
    });
}

}  // namespace
}  // namespace qv::daemon::core
