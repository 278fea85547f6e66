// Two endpoints in two network namespaces joined by a veth pair (root).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/support/harness.hpp"
#include "p2p/support/netns.hpp"
#include "p2p/support/scenarios.hpp"

namespace qv::p2p::testing {
namespace {

const std::vector<std::string> kLabels{"test/1", "test/2"};

std::shared_ptr<Endpoint> endpoint_in(asio::io_context& io, const std::string& ns, const std::string& ip,
                                      std::uint8_t key, std::shared_ptr<AdmissionHooks> hooks = {}) {
    NetnsPair::Inside inside(ns);
    EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {}, {}, std::move(hooks)};
    cfg.bind.emplace_back(asio::ip::make_address(ip), 0);
    for (auto& a : kLabels) cfg.alpns.push_back(label(a));
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().joined());
    return ep ? *ep : nullptr;
}

template <class F>
void across(F scenario, bool v6 = false) {
    QV_NETNS_PAIR(pair);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, v6 ? pair.addr6('a') : pair.addr4('a'), 1);
        auto b = endpoint_in(io, pair.b, v6 ? pair.addr6('b') : pair.addr4('b'), 2);
        CO_REQUIRE(a && b);
        co_await scenario(*a, *b, addr_of(*a));
        a->close();
        b->close();
    });
}

TEST(EndpointNetns, MutualAuthentication) { across(scenario_mutual_auth); }
TEST(EndpointNetns, MutualAuthenticationOverIpv6) { across(scenario_mutual_auth, true); }
TEST(EndpointNetns, DiallerRefusesAWrongKey) { across(scenario_wrong_key); }
TEST(EndpointNetns, LabelDispatch) { across(scenario_labels); }
TEST(EndpointNetns, DatagramsUpToTheMaximum) { across(scenario_datagrams); }
TEST(EndpointNetns, CloseCodeAndReason) { across(scenario_close); }
TEST(EndpointNetns, PathAndRtt) { across(scenario_path); }
TEST(EndpointNetns, LargeStreamBothWays) {
    across([](Endpoint& a, Endpoint& b, NodeAddr to) { return scenario_stream(a, b, to, 24u << 20); });
}

struct RefuseAll : AdmissionHooks {
    std::optional<Refusal> after_handshake(const HandshakeInfo&, const std::shared_ptr<Connection>&) override {
        return Refusal{1, "not a member"};
    }
};

TEST(EndpointNetns, AdmissionRefusalReasonReachesTheDialler) {
    QV_NETNS_PAIR(pair);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1, std::make_shared<RefuseAll>());
        auto b = endpoint_in(io, pair.b, pair.addr4('b'), 2);
        CO_REQUIRE(a && b);
        auto c = co_await b->connect(addr_of(*a), label("test/1"));
        CO_REQUIRE(!c.has_value());
        EXPECT_THAT(c.error().joined(), ::testing::HasSubstr("closed by the peer: not a member (code 1)"));
        a->close();
        b->close();
    });
}

// Sockets carry the configured mark (which needs the privileges these tests have).
TEST(EndpointNetns, SocketMark) {
    QV_NETNS_PAIR(pair);
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto a = endpoint_in(io, pair.a, pair.addr4('a'), 1);
        std::shared_ptr<Endpoint> b;
        {
            NetnsPair::Inside inside(pair.b);
            EndpointConfig cfg{key_from(2), {}, 0, 0x2a, {}, {}, {}};
            cfg.bind.emplace_back(asio::ip::make_address(pair.addr4('b')), 0);
            auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
            CO_REQUIRE_OK(ep);
            b = *ep;
        }
        CO_REQUIRE(a && b);
        co_await scenario_mutual_auth(*a, *b, addr_of(*a));
        a->close();
        b->close();
    });
}

}  // namespace
}  // namespace qv::p2p::testing
