// The daemon core's protocol handlers on real loopback endpoints: an empty slot refuses with
// (2, "not serving"); a gossip service in the slot gets the connection.

#include <gtest/gtest.h>

#include "daemon/membership/handlers.hpp"
#include "p2p/support/harness.hpp"

namespace qv::daemon {
namespace {

using p2p::testing::label;

// Implements the same interface as the gossip service but runs no gossip: it keeps what it is
// handed and succeeds at once, so a test can look at exactly what the handler passed on.
class Recording final : public GossipConnections {
public:
    asio::awaitable<Status> serve_connection(std::shared_ptr<p2p::Connection> conn) override {
        served.push_back(conn);
        co_return Status{};
    }
    std::vector<std::shared_ptr<p2p::Connection>> served;
};

// Dials `to` from `from` and hands the accepted connection to `serve`; the dialler's view of
// how the connection ended.
template <class Serve>
asio::awaitable<p2p::CloseReason> dial_and_serve(p2p::Endpoint& listener, p2p::Endpoint& dialler,
                                                 Serve serve) {
    const p2p::NodeAddr to = p2p::testing::addr_of(listener);
    auto c = co_await dialler.connect(to, label("quorvanet/2"));
    EXPECT_TRUE(c.has_value());
    auto in = co_await listener.accept();
    EXPECT_TRUE(in.has_value());
    // EXPECT_TRUE does not leave the coroutine, so this guards the dereferences below; the default
    // reason then goes to the caller's comparisons.
    if (!c || !in) co_return p2p::CloseReason{};
    // The handler gets the listener's end, while the reason is read at the dialler's end, so the
    // code and text compared have crossed the connection.
    co_await serve(in->connection);
    co_return co_await (*c)->closed();
}

TEST(Handlers, AnEmptySlotIsNotServing) {
    p2p::testing::run_async([](asio::io_context& io) -> asio::awaitable<void> {
        const std::vector<std::string> labels{"quorvanet/2"};
        auto a = p2p::testing::loopback_endpoint(io, 1, labels);
        auto b = p2p::testing::loopback_endpoint(io, 2, labels);
        CO_REQUIRE(a && b);
        auto gossip =
            co_await dial_and_serve(*a, *b, [](std::shared_ptr<p2p::Connection> c) -> asio::awaitable<void> {
                // Refusing is a normal outcome for the handler: its result holds a value although
                // the peer sees a refusal code.
                auto r = co_await gossip_serve_connection(nullptr, std::move(c));
                EXPECT_TRUE(r.has_value());
            });
        EXPECT_EQ(gossip.code, kNotServingCode);
        EXPECT_EQ(gossip.reason, "not serving");
        auto data =
            co_await dial_and_serve(*a, *b, [](std::shared_ptr<p2p::Connection> c) -> asio::awaitable<void> {
                // This handler is a plain call with nothing to await; the co_return after it makes
                // the lambda a coroutine, which dial_and_serve needs.
                dataplane_serve_connection(nullptr, std::move(c));
                co_return;
            });
        EXPECT_EQ(data.code, kNotServingCode);
        EXPECT_EQ(data.reason, "not serving");
        a->close();
        b->close();
    });
}

TEST(Handlers, AGossipServiceInTheSlotGetsTheConnection) {
    p2p::testing::run_async([](asio::io_context& io) -> asio::awaitable<void> {
        const std::vector<std::string> labels{"quorvanet/2"};
        auto a = p2p::testing::loopback_endpoint(io, 1, labels);
        auto b = p2p::testing::loopback_endpoint(io, 2, labels);
        CO_REQUIRE(a && b);
        auto service = std::make_shared<Recording>();
        // Dialled by hand, because dial_and_serve waits for the connection to close and Recording
        // never closes it.
        const p2p::NodeAddr to = p2p::testing::addr_of(*a);
        auto c = co_await b->connect(to, label("quorvanet/2"));
        CO_REQUIRE_OK(c);
        auto in = co_await a->accept();
        CO_REQUIRE_OK(in);
        auto r = co_await gossip_serve_connection(service, in->connection);
        EXPECT_TRUE(r.has_value());
        // Exactly one hand-over is required before the element is read.
        CO_REQUIRE(service->served.size() == 1);
        EXPECT_EQ(service->served[0]->remote_id(), b->id());
        a->close();
        b->close();
    });
}

}  // namespace
}  // namespace qv::daemon
