// Endpoints that reach each other through a relay on loopback: the home relay, address
// discovery, relayed dials and the `relays` settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/hex.hpp"
#include "p2p/support/harness.hpp"
#include "p2p/support/scenarios.hpp"
#include "relay/server.hpp"
#include "relay/stream.hpp"
#include "relay/support/tls_support.hpp"

namespace qv::p2p::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kLabels{"test/1", "test/2"};

struct RelayOnLoopback {
    explicit RelayOnLoopback(asio::io_context& io) {
        relay::ServerOptions o;
        o.names = {"127.0.0.1"};
        server = std::make_unique<relay::Server>(io.get_executor(), o);
        ok = server->listen(*qv::SocketAddr::parse("127.0.0.1:0")) &&
             server->listen_discovery(*qv::SocketAddr::parse("127.0.0.1:0"));
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/", server->address().port); }
    std::uint16_t discovery_port() const { return server->discovery_address().port; }
    std::unique_ptr<relay::Server> server;
    bool ok = false;
};

std::shared_ptr<Endpoint> relay_endpoint(asio::io_context& io, std::uint8_t key,
                                         std::optional<std::vector<std::string>> relays,
                                         std::uint16_t discovery_port,
                                         std::vector<std::string> lookups = {}) {
    EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {}, {}, {}};
    cfg.bind.push_back(SocketAddr(asio::ip::address_v4::loopback(), 0));
    for (auto& a : kLabels) cfg.alpns.push_back(label(a));
    RelayConfig rc;
    rc.relays = std::move(relays);
    rc.discovery_port = discovery_port;
    LookupConfig lc;
    lc.urls = std::move(lookups);
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg), std::move(rc), std::move(lc));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
    return ep ? *ep : nullptr;
}

// Waits for the home relay and for the discovered address, bounded.
asio::awaitable<std::optional<NodeAddr>> online(Endpoint& ep) {
    for (int i = 0; i < 400; ++i) {
        auto a = ep.node_addr();
        if (a.relay_url && !a.direct.empty()) co_return a;
        co_await sleep_for(10ms);
    }
    co_return std::nullopt;
}

TEST(EndpointRelay, HomeRelayAndDiscoveredAddress) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        RelayOnLoopback relay(io);
        CO_REQUIRE(relay.ok);
        auto a = relay_endpoint(io, 1, std::vector{relay.url()}, relay.discovery_port());
        CO_REQUIRE(a);
        auto home = co_await a->wait_home_relay();
        CO_REQUIRE(home.has_value());
        EXPECT_EQ(home->relay_url, relay.url());
        EXPECT_EQ(a->home_relay(), relay.url());
        auto addr = co_await online(*a);
        CO_REQUIRE(addr.has_value());
        // On loopback the relay sees the socket's own address.
        CO_REQUIRE(addr->direct.size() == 1u);
        EXPECT_EQ(addr->direct[0], a->bound_sockets()[0]);
        EXPECT_NE(node_addr_text(*addr).find(fmt::format("relay_url: Some(\"{}\")", relay.url())),
                  std::string::npos)
            << node_addr_text(*addr);
        a->close();
        EXPECT_FALSE(co_await a->wait_home_relay());
        relay.server->stop();
    });
}

// Two endpoints that share a relay and its lookup service: each publishes its record there, and a
// dial by node id alone finds the other's relay in it. A node nobody published is named with why.
TEST(EndpointRelay, ADialByIdAloneFindsThePeerAtTheLookupService) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        RelayOnLoopback relay(io);
        CO_REQUIRE(relay.ok);
        auto a = relay_endpoint(io, 1, std::vector{relay.url()}, relay.discovery_port(), {relay.url()});
        auto b = relay_endpoint(io, 2, std::vector{relay.url()}, relay.discovery_port(), {relay.url()});
        CO_REQUIRE(a && b);
        for (int i = 0; i < 1000 && b->records_published() == 0; ++i) co_await sleep_for(10ms);
        CO_REQUIRE(b->records_published() > 0);
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Connection> accepted;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                auto in = co_await b->accept();
                if (in) accepted = in->connection;
            },
            asio::detached);
        NodeAddr by_id{b->id(), {}, std::nullopt};
        auto c = co_await a->connect(by_id, label("test/1"), {}, {}, 10s);
        CO_REQUIRE_OK(c);
        EXPECT_FALSE(a->dial_failure(b->id()));
        EXPECT_EQ(relay.server->lookup().stats().served, 1u);

        const NodeId nobody = key_from(9).public_key();
        NodeAddr unknown{nobody, {}, std::nullopt};
        auto n = co_await a->connect(unknown, label("test/1"), {}, {}, 10s);
        CO_REQUIRE(!n.has_value());
        EXPECT_EQ(n.error().joined(),
                  fmt::format("no address known for node {0}: no lookup service knows node {0}",
                              short_id(nobody)));
        EXPECT_EQ(a->dial_failure(nobody), n.error().joined());
        (*c)->close(0, "done");
        a->close();
        b->close();
        relay.server->stop();
    });
}

// A dial by relay URL alone: the QUIC packets go through the relay both ways, the path says
// so, and a stream arrives intact.
TEST(EndpointRelay, DialThroughTheRelayCarriesAStream) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        RelayOnLoopback relay(io);
        CO_REQUIRE(relay.ok);
        auto a = relay_endpoint(io, 1, std::vector{relay.url()}, relay.discovery_port());
        auto b = relay_endpoint(io, 2, std::vector{relay.url()}, relay.discovery_port());
        CO_REQUIRE(a && b);
        CO_REQUIRE(co_await a->wait_home_relay());
        CO_REQUIRE(co_await b->wait_home_relay());
        NodeAddr to_a{a->id(), {}, relay.url()};
        {
            auto ex = co_await asio::this_coro::executor;
            std::shared_ptr<Connection> accepted;
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    auto in = co_await a->accept();
                    if (in) accepted = in->connection;
                },
                asio::detached);
            auto c = co_await b->connect(to_a, label("test/1"));
            CO_REQUIRE_OK(c);
            auto p = (*c)->path();
            CO_REQUIRE(p.has_value());
            EXPECT_EQ(p->kind(), "relay");
            EXPECT_EQ(p->relay_url, relay.url());
            for (int i = 0; i < 100 && !accepted; ++i) co_await sleep_for(10ms);
            CO_REQUIRE(accepted);
            auto q = accepted->path();
            CO_REQUIRE(q.has_value());
            EXPECT_EQ(q->kind(), "relay");
            EXPECT_EQ(accepted->remote_id(), b->id());
            (*c)->close(0, "done");
        }
        EXPECT_GT(b->relayed_packets_out(), 0u);
        EXPECT_GT(a->relayed_packets_in(), 0u);
        co_await scenario_stream(*a, *b, to_a, 2u << 20);
        a->close();
        b->close();
        relay.server->stop();
    });
}

// With relays on, the sockets also carry punching messages. A connection's packets are never
// taken for them: on loopback nothing is lost. (A peer's library clears the fixed bit of all
// packets on half of the connections where it may, and the first byte of 1 in 32 of those is
// then 0; a dozen connections of a few hundred packets each would have shown losses.)
TEST(EndpointRelay, PacketsOfConnectionsAreNotTakenForPunching) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        RelayOnLoopback relay(io);
        CO_REQUIRE(relay.ok);
        auto a = relay_endpoint(io, 1, std::vector{relay.url()}, relay.discovery_port());
        auto b = relay_endpoint(io, 2, std::vector{relay.url()}, relay.discovery_port());
        CO_REQUIRE(a && b);
        CO_REQUIRE(co_await a->wait_home_relay());
        CO_REQUIRE(co_await b->wait_home_relay());
        auto ex = co_await asio::this_coro::executor;
        constexpr std::size_t kSize = 512 * 1024;
        const Bytes data(kSize, 7);
        for (int round = 0; round < 12; ++round) {
            asio::co_spawn(
                ex,
                [a]() -> asio::awaitable<void> {
                    auto in = co_await a->accept();
                    if (!in) co_return;
                    auto conn = in->connection;
                    auto s = co_await conn->accept_stream();
                    if (!s) co_return;
                    auto all = co_await (*s)->read_to_end(kSize + 1);
                    EXPECT_TRUE(all && all->size() == kSize);
                    const Bytes one{1};
                    (void)co_await (*s)->write(one);
                    (void)(*s)->finish();
                    co_await conn->closed();
                },
                asio::detached);
            auto c = co_await b->connect(addr_of(*a), label("test/1"));
            CO_REQUIRE_OK(c);
            auto s = co_await (*c)->open_stream();
            CO_REQUIRE(s.has_value());
            auto w = co_await (*s)->write(data);
            CO_REQUIRE_OK(w);
            CO_REQUIRE((*s)->finish().has_value());
            auto answer = co_await (*s)->read_to_end(16);
            CO_REQUIRE_OK(answer);
            auto p = (*c)->path();
            CO_REQUIRE(p.has_value());
            EXPECT_EQ(p->kind(), "direct");
            EXPECT_EQ(p->stats.lost_packets, 0u)
                << "connection " << round << " of " << p->stats.sent_packets << " packets";
            (*c)->close(0, "done");
        }
        a->close();
        b->close();
        relay.server->stop();
    });
}

// Absent and empty lists both mean no relay (none are shipped); a relay URL in an address is
// then not dialled.
TEST(EndpointRelay, NoRelaysWhenAbsentOrEmpty) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        RelayOnLoopback relay(io);
        CO_REQUIRE(relay.ok);
        EXPECT_TRUE(default_relays().empty());
        auto b = relay_endpoint(io, 2, std::vector{relay.url()}, relay.discovery_port());
        CO_REQUIRE(b);
        CO_REQUIRE(co_await b->wait_home_relay());
        for (auto relays :
             {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
            auto a = relay_endpoint(io, 1, relays, relay.discovery_port());
            CO_REQUIRE(a);
            EXPECT_FALSE(co_await a->wait_home_relay());
            EXPECT_FALSE(a->node_addr().relay_url);
            NodeAddr to_b{b->id(), {}, relay.url()};
            auto c = co_await a->connect(to_b, label("test/1"), {}, {}, 2s);
            CO_REQUIRE(!c.has_value());
            EXPECT_EQ(
                c.error().joined(),
                fmt::format("node {} is reachable only through its relay {}, and this node uses no relays",
                            short_id(b->id()), relay.url()));
            // The endpoint keeps the failure for whoever waits on that node.
            EXPECT_EQ(a->dial_failure(b->id()), c.error().joined());
            a->close();
        }
        b->close();
        relay.server->stop();
    });
}

// The home relay is one that answers: a relay that refuses connections is passed over, and
// the live one keeps the home.
TEST(EndpointRelay, HomeIsARelayThatAnswers) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        RelayOnLoopback relay(io);
        CO_REQUIRE(relay.ok);
        // A port with nothing behind it: bound, never listening.
        asio::ip::tcp::socket hold(io);
        hold.open(asio::ip::tcp::v4());
        hold.bind({asio::ip::address_v4::loopback(), 0});
        const std::string dead = fmt::format("http://127.0.0.1:{}/", hold.local_endpoint().port());
        auto a = relay_endpoint(io, 1, std::vector{dead, relay.url()}, relay.discovery_port());
        CO_REQUIRE(a);
        auto home = co_await a->wait_home_relay();
        CO_REQUIRE(home.has_value());
        EXPECT_EQ(home->relay_url, relay.url());
        a->close();
        relay.server->stop();
    });
}

// An https relay whose certificate comes from an authority of our own is reached when that
// authority is among the extra roots, and refused on the system's roots alone.
TEST(EndpointRelay, AnHttpsRelayIsTrustedThroughTheExtraRoots) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto pki = relay::testing::make_self_signed("127.0.0.1");
        CO_REQUIRE_OK(pki);
        auto cred = relay::TlsServerCredentials::load(pki->cert, pki->key);
        CO_REQUIRE_OK(cred);
        relay::ServerOptions o;
        o.names = {"127.0.0.1"};
        o.tls = *cred;
        relay::Server server(io.get_executor(), o);
        CO_REQUIRE(server.listen(*qv::SocketAddr::parse("127.0.0.1:0")));
        const std::string url = fmt::format("https://127.0.0.1:{}/", server.address().port);
        auto endpoint_trusting = [&](std::uint8_t key,
                                     std::vector<std::string> files) -> std::shared_ptr<Endpoint> {
            auto roots = relay_roots(files);
            EXPECT_TRUE(roots.has_value()) << (roots ? "" : roots.error().joined());
            if (!roots) return nullptr;
            EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {}, {}, {}};
            cfg.bind.push_back(SocketAddr(asio::ip::address_v4::loopback(), 0));
            cfg.alpns.push_back(label("test/1"));
            RelayConfig rc;
            rc.relays = std::vector{url};
            rc.roots = *roots;
            rc.discovery_port = 9;
            auto ep = Endpoint::bind(io.get_executor(), std::move(cfg), std::move(rc));
            EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
            return ep ? *ep : nullptr;
        };
        // The system's roots alone: the relay's certificate is not trusted.
        auto untrusting = endpoint_trusting(1, {});
        CO_REQUIRE(untrusting);
        for (int i = 0; i < 500 && server.stats().refused == 0; ++i) co_await sleep_for(10ms);
        EXPECT_GE(server.stats().refused, 1u);
        EXPECT_FALSE(untrusting->home_relay());
        // With the authority listed.
        auto trusting = endpoint_trusting(2, {pki->cert});
        CO_REQUIRE(trusting);
        auto home = co_await trusting->wait_home_relay();
        CO_REQUIRE(home.has_value());
        EXPECT_EQ(home->relay_url, url);
        EXPECT_EQ(server.stats().authenticated, 1u);
        EXPECT_FALSE(untrusting->home_relay());
        trusting->close();
        untrusting->close();
        server.stop();
    });
}

// A roots file that is missing or holds no certificate fails, naming the file.
TEST(EndpointRelay, ExtraRootsThatCannotBeReadAreNamed) {
    char tmpl[] = "/tmp/qvp2p-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string empty = dir + "/empty.pem";
    std::ofstream(empty) << "not a certificate\n";
    for (const std::string& file : {dir + "/missing.pem", empty, dir}) {
        auto roots = relay_roots({file});
        ASSERT_FALSE(roots.has_value()) << file;
        EXPECT_NE(roots.error().joined().find("reading CA certificates from " + file), std::string::npos)
            << roots.error().joined();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(EndpointRelay, ABadRelayUrlFailsTheBind) {
    asio::io_context io;
    EndpointConfig cfg{key_from(1), {}, 0, std::nullopt, {}, {}, {}};
    cfg.bind.push_back(SocketAddr(asio::ip::address_v4::loopback(), 0));
    RelayConfig rc;
    rc.relays = std::vector<std::string>{"ftp://relay.example/"};
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg), std::move(rc));
    ASSERT_FALSE(ep.has_value());
    EXPECT_NE(ep.error().joined().find("ftp://relay.example/"), std::string::npos) << ep.error().joined();
}

}  // namespace
}  // namespace qv::p2p::testing
