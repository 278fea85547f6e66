// The gate's start up to the bring-up, over a loopback endpoint and an interface maker that
// makes nothing: what is refused before the host is touched, what the overlay slot holds after
// each failure; and the gate's stop.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/addressing.hpp"
#include "daemon/gate/start.hpp"

namespace qv::daemon::gate {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid prefixes.
IpPrefix pfx(std::string_view t) { return *IpPrefix::parse(t); }

// Each test takes request(), changes the fields it is about and runs it through start().
// Afterwards the error, slot_ and made_ together show how far the start came.
class GateStart : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 on loopback lets the kernel pick a free port, so no fixed port has to be free on
        // the host.
        auto ep =
            p2p::Endpoint::bind(io_.get_executor(),
                                p2p::EndpointConfig{.secret_key = crypto::SecretKey::generate(),
                                                    .bind = {p2p::SocketAddr(asio::ip::address_v4::loopback(),
                                                                             0)},
                                                    .port = 0,
                                                    .mark = std::nullopt,
                                                    .alpns = {},
                                                    .transport = {},
                                                    .hooks = nullptr});
        ASSERT_TRUE(ep) << ep.error().joined();
        endpoint_ = *ep;
        state_ = control::definition_new(control::NodeId{7});
        state_.pool = pfx("10.210.0.0/24");
        control::Node me{};
        me.id = endpoint_->id();
        me.name = "a";
        me.ipv4 = IpAddr::parse("10.210.0.1");
        control::Node b{};
        b.id.fill(2);
        b.name = "b";
        state_.nodes = {me, b};
    }
    // The endpoint is closed while io_ still exists, and the context runs on for a moment so that
    // work pending from the close can finish.
    void TearDown() override {
        endpoint_->close("done");
        io_.run_for(std::chrono::milliseconds(200));
    }
    StartRequest request() {
        StartRequest r;
        r.endpoint = endpoint_;
        r.overlay = slot_;
        r.state = state_;
        r.side = Side::member();
        // These paths do not exist, so the host's own routing tables stay out of the test.
        r.route_files = {"/nonexistent/route", "/nonexistent/ipv6_route"};
        // Records what was asked for and then fails, so a start that gets as far as the interface
        // ends here without changing the host. The lambda holds the fixture by pointer, so the
        // request must not outlive it.
        r.make_interface = [this](const tun::InterfaceRequest& req) -> Result<tun::OverlayInterface> {
            made_.push_back(req);
            return std::unexpected(Error::from_os(EPERM, "creating the TUN device " + req.name));
        };
        return r;
    }
    // Runs the start on the calling thread by driving io_ until the future is ready. An exception
    // thrown in the coroutine comes out of f.get().
    Result<TunGate> start(StartRequest r) {
        auto f = asio::co_spawn(io_, tun_gate_start(std::move(r)), asio::use_future);
        // A context that ran out of work stays stopped, and run_for would then return at once
        // without running anything.
        io_.restart();
        // A hang guard, not a time limit on the start.
        for (int i = 0; i < 3000 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
            io_.run_for(std::chrono::milliseconds(10));
        // Checked again because no other thread runs io_: f.get() on an unfinished start would
        // block for good.
        if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return fail("the start never ended");
        return f.get();
    }

    // Declared first and so destroyed last, after the endpoint that uses its executor.
    asio::io_context io_;
    std::shared_ptr<p2p::Endpoint> endpoint_;
    control::Definition state_;
    // Shared with the request, so a test can still read what the start left in it once the request
    // has been moved away.
    std::shared_ptr<OverlaySlot> slot_ = std::make_shared<OverlaySlot>();
    std::vector<tun::InterfaceRequest> made_;
};

TEST_F(GateStart, ARouteInsideTheOverlayIsRefusedBeforeAnythingIsPublished) {
    auto r = request();
    r.routing.routes = {{pfx("10.1.0.0/16"), {"b"}}, {pfx("10.210.0.128/25"), {"b"}}};
    auto got = start(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), "[[route]] 10.210.0.128/25 lies inside the overlay");
    EXPECT_FALSE(slot_->get());
    EXPECT_TRUE(made_.empty());
}

TEST_F(GateStart, AnExitThatIsNoMemberFailsAfterTheRangesArePublished) {
    auto r = request();
    // b is a member and zed is not. The start must fail over zed even though the route also names
    // a usable exit.
    r.routing.routes = {{pfx("0.0.0.0/0"), {"zed", "b"}}};
    r.routing.dns_from_exit = true;
    auto got = start(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(),
              "[dns] servers = \"exit\": zed, which the default route goes via, is not in the network");
    // Here the slot stays filled, unlike after a failed bring-up; the empty made_ shows that no
    // interface was asked for.
    EXPECT_TRUE(slot_->get());
    EXPECT_TRUE(made_.empty());
}

TEST_F(GateStart, AFailedBringUpEmptiesTheSlotAndTheRequestCarriesTheAddresses) {
    auto r = request();
    r.routing.routes = {{pfx("10.1.0.0/16"), {"b"}}, {pfx("0.0.0.0/0"), {"b"}}, {pfx("10.1.0.0/16"), {"b"}}};
    r.interface.mtu = 1400;
    auto got = start(std::move(r));
    ASSERT_FALSE(got);
    // Finding the text at position 0 makes this a prefix check; the system's own wording of EPERM
    // follows it and is not compared.
    EXPECT_EQ(got.error().joined().rfind("creating interface quorvanet0: creating the TUN device quorvanet0",
                                         0),
              0u)
        << got.error().joined();
    EXPECT_FALSE(slot_->get());
    ASSERT_EQ(made_.size(), 1u);  // another kind of failure: no other name is tried
    EXPECT_EQ(made_[0].ipv4, pfx("10.210.0.1/24"));
    EXPECT_EQ(made_[0].ipv6,
              IpPrefix(control::overlay_member_v6_address(state_.network, endpoint_->id()), 48));
    // Without a VRF the default route goes through the exit's rules, not into the interface.
    EXPECT_EQ(made_[0].routes, std::vector<IpPrefix>{pfx("10.1.0.0/16")});
    EXPECT_EQ(made_[0].mtu, 1400);
}

TEST_F(GateStart, InAVrfTheInterfaceIsMadeInItAndTakesTheDefaultRoutesItself) {
    auto r = request();
    r.interface.vrf = 5;
    r.routing.routes = {{pfx("10.1.0.0/16"), {"b"}}, {pfx("0.0.0.0/0"), {"b"}}};
    auto got = start(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_FALSE(slot_->get());
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(made_[0].vrf, std::optional<std::uint32_t>(5));
    // In a routing domain of its own the default route goes into the interface, not through rules.
    EXPECT_EQ(made_[0].routes, (std::vector<IpPrefix>{pfx("0.0.0.0/0"), pfx("10.1.0.0/16")}));
}

TEST_F(GateStart, ACustomerWhoseAddressLeavesTheRoutersNoRoomIsRefused) {
    auto r = request();
    r.side = Side::customer(pfx("10.200.3.1/24"));
    auto got = start(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().joined().find("is the routers' own address"), std::string::npos)
        << got.error().joined();
    EXPECT_FALSE(slot_->get());
}

TEST_F(GateStart, TheStopEndsTheTrackersEmptiesTheSlotAndRemovesTheExitOnce) {
    // Built by hand with what the stop is checked against, so no start has to succeed first.
    TunGate gate;
    gate.choice = std::make_shared<Choice>();
    gate.trackers = gate.choice->trackers;
    gate.overlay = slot_;
    // Filled beforehand, since an empty slot afterwards would otherwise prove nothing.
    slot_->set(OverlayRanges{});
    gate.exit_families = {AddressFamily::v4};
    int removed = 0;
    gate.remove_exit = [&](const std::vector<AddressFamily>& f) {
        EXPECT_EQ(f, gate.exit_families);
        ++removed;
    };
    // Waits an hour, so within the test only a cancellation can end it. The lambda captures
    // nothing and takes the executor by value: the coroutine then keeps its own copy after the
    // lambda is gone.
    auto forever = [](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer t(ex, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    };
    {
        gate.trackers->set.each[p2p::NodeId{}] =
            GateTask::spawn(io_.get_executor(), forever(io_.get_executor()));
        gate.trackers->set.follower = GateTask::spawn(io_.get_executor(), forever(io_.get_executor()));
    }
    io_.restart();
    // Lets both tasks start and reach their timers, so that the stop meets waiting tasks and not
    // ones that never ran.
    io_.poll();
    tun_gate_stop(gate);
    // The second stop must change nothing: removed is still 1 below.
    tun_gate_stop(gate);
    // Cancelled waits complete through the context, so the tasks count as done only after this
    // poll.
    io_.poll();
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(slot_->get());
    EXPECT_TRUE(gate.choice->states.closed());
    EXPECT_TRUE(gate.trackers->set.stopped);
    EXPECT_TRUE(gate.trackers->set.each.begin()->second.done());
    EXPECT_TRUE(gate.trackers->set.follower->done());
}

}  // namespace
}  // namespace qv::daemon::gate
