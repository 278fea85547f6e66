// The views follower: a router's new computed table changes the access side's front once, with
// one record; a table that gives the same views changes and logs nothing; no front running, or
// no [resolver], writes nothing.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "control/addressing.hpp"
#include "daemon/core/views_follow.hpp"
#include "daemon/support/access.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::core {
namespace {

using access::test::D;
using access::test::Id;
using access::test::S;

// Router tables are handed to the follower coroutine, and the tests look at what it writes into
// the shared front slot and into the log. The helpers build a table from rows of destinations and
// ways. Follower starts the coroutine on its own io_context, and its set() stores a table and then
// polls until nothing is ready, so the effects can be checked as soon as it returns. No thread is
// involved. Front and tables are shared with the coroutine by pointer, so a test can also put a
// front in place later.
control::Row row(std::string_view to, std::vector<control::Way> ways) {
    control::Row r;
    r.to = D(to);
    r.ways = control::WayList(ways);
    return r;
}
control::Way way(std::uint8_t id) { return control::Way::router(Id(id), Id(id), 1); }

// The plan's names tie the router ids to "r1" and "r2", the same names the Follower's definition
// gives its nodes. Expected views are written with these names.
std::shared_ptr<const access::Router> table(std::vector<control::Row> rows) {
    auto plan = std::make_shared<access::Computing>();
    plan->names = {{Id(1), "r1"}, {Id(2), "r2"}};
    plan->rows = std::move(rows);
    return std::make_shared<const access::Router>(access::router_with_computing(
        access::router_new_computed({S("office", {"10.1.0.0/16"})}, 1, 2, 10).value(), plan));
}

// Owns the event loop, the coroutine and what the coroutine reads. The callback holds `this`, so
// the object must stay where it was built while the coroutine lives.
class Follower {
public:
    Follower(std::optional<config::Resolver> resolver, bool with_front) {
        slot->owner = io.get_executor();
        if (with_front) {
            slot->front = std::make_shared<dns::Front>();
            // The front and the definition carry the same network key, its first byte being 9, so
            // both describe one network.
            slot->front->network[0] = 9;
        }
        definition.network[0] = 9;
        for (std::uint8_t i : {1, 2}) {
            control::Node n;
            n.id = Id(i);
            n.name = fmt::format("r{}", i);
            definition.nodes.push_back(n);
        }
        asio::co_spawn(io,
                       views_follow_table_task(std::move(resolver), tables, slot,
                                               [this] { return definition; }),
                       asio::bind_cancellation_slot(stop.slot(), asio::detached));
        // Lets the coroutine run up to its first wait before a test sets a table.
        run();
    }
    // Cancels the coroutine and then polls, so that it can unwind while the members it uses still
    // exist.
    ~Follower() {
        stop.emit(asio::cancellation_type::terminal);
        run();
    }
    void run() {
        // A poll that runs out of work leaves the context stopped, and a later poll would then do
        // nothing without this restart.
        io.restart();
        io.poll();
    }
    void set(std::shared_ptr<const access::Router> t) {
        tables->set(std::move(t));
        run();
    }

    asio::io_context io;
    asio::cancellation_signal stop;
    std::shared_ptr<TableWatch> tables = std::make_shared<TableWatch>();
    std::shared_ptr<FrontSlot> slot = std::make_shared<FrontSlot>();
    control::Definition definition;
};

const config::Resolver kResolver{*SocketAddr::parse("10.99.0.2:53"), {"office"}};

TEST(ViewsFollow, ANewTableChangesTheFrontOnceAndAnUnchangedOneNothing) {
    testing::CapturedLog log("quorvanetd::resolver=info");
    Follower f(kResolver, true);
    const auto& front = f.slot->front;
    EXPECT_EQ(front->sets, nullptr);

    // The default route's way gives the view for abroad, here r1. The office row lists r2 before
    // r1, and only the first way becomes its view, so the set's views are just r2.
    f.set(table({row("0.0.0.0/0", {way(1)}), row("office", {way(2), way(1)})}));
    EXPECT_EQ(front->abroad, dns::View{"r1"});
    ASSERT_NE(front->sets, nullptr);
    ASSERT_EQ(front->sets->size(), 1u);
    EXPECT_EQ((*front->sets)[0].views, std::vector<dns::View>{dns::View{"r2"}});
    // Router addresses are expected to be derived from the network key and the router's id, with
    // the view service's port, not taken from the table.
    const SocketAddr r1{control::overlay_member_v6_address(front->network, Id(1)), dns::kViewServicePort, 0};
    const SocketAddr r2{control::overlay_member_v6_address(front->network, Id(2)), dns::kViewServicePort, 0};
    EXPECT_EQ(front->routers, (std::map<std::string, SocketAddr>{{"r1", r1}, {"r2", r2}}));
    // Holding this pointer keeps the old sets alive, so a new object cannot get the same address.
    // Equal pointers later therefore mean that the sets were not replaced.
    const auto published = front->sets;

    // Another route changes, the views do not: nothing is written.
    f.set(table({row("0.0.0.0/0", {way(1)}), row("10.9.0.0/16", {way(2)}), row("office", {way(2), way(1)})}));
    EXPECT_EQ(front->sets, published);

    // No default route: abroad is answered here.
    f.set(table({row("office", {way(2)})}));
    EXPECT_EQ(front->abroad, dns::View::here());
    EXPECT_NE(front->sets, published);
    // r1 leaves the map because neither abroad nor office uses it any longer.
    EXPECT_EQ(front->routers, (std::map<std::string, SocketAddr>{{"r2", r2}}));

    // Three tables were set but two records are expected, as the second table gave the same views.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{
                  "INFO quorvanetd::resolver: the views follow the computed table "
                  "abroad=Some(\"r1\") sets=1",
                  "INFO quorvanetd::resolver: the views follow the computed table abroad=None sets=1",
              }));
}

TEST(ViewsFollow, WithoutAFrontOrAResolverNothingIsWritten) {
    testing::CapturedLog log("quorvanetd::resolver=info");
    {
        // Views computed while no front runs still count: the same views later write nothing.
        Follower f(kResolver, false);
        // No front exists yet, so nothing is written or logged, but abroad=r1 is remembered as the
        // last computed view.
        f.set(table({row("0.0.0.0/0", {way(1)})}));
        f.slot->front = std::make_shared<dns::Front>();
        // The table differs only by a route that touches no view. The new front therefore keeps
        // its default, although the remembered view is r1.
        f.set(table({row("0.0.0.0/0", {way(1)}), row("10.9.0.0/16", {way(2)})}));
        EXPECT_EQ(f.slot->front->abroad, dns::View::here());
        // Now the default route moves from r1 to r2, a real change, and the front is written for
        // the first time.
        f.set(table({row("0.0.0.0/0", {way(2)})}));
        EXPECT_EQ(f.slot->front->abroad, dns::View{"r2"});
    }
    {
        Follower f(std::nullopt, true);
        f.set(table({row("0.0.0.0/0", {way(1)})}));
        EXPECT_EQ(f.slot->front->abroad, dns::View::here());
    }
    // The capture spans both blocks, so this one record also shows that the follower without a
    // resolver logged nothing.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO quorvanetd::resolver: the views follow the computed table "
                                 "abroad=Some(\"r2\") sets=0",
                             }));
}

}  // namespace
}  // namespace qv::daemon::core
