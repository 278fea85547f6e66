// The parts of `run` that can be tried in-process: service notifications, the data-plane watcher of the main
// loop (over fake data planes), the network at start and the accept loop's dispatch by label (two endpoints
// on loopback).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async/task_set.hpp"
#include "base/log.hpp"
#include "blobs/blobs.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/node/protocols.hpp"
#include "daemon/run/main_loop.hpp"
#include "daemon/run/notify.hpp"
#include "daemon/run/run.hpp"
#include "daemon/support/notify_listener.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "gossip/gossip.hpp"

namespace qv::daemon {
namespace {

using testing::NotifyListener;
using testing::StderrCapture;
using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake environment behind fake_getenv. It is global because that function is a plain one with
// no captures. A set but empty value and an unset variable are different cases, so the flag is
// kept apart from the string.
std::string g_notify_value;
bool g_notify_set = false;
// Answers as getenv does: null for another name or while the flag is off, else a pointer into
// g_notify_value. The pointer stays good until that string is next assigned, so a test sets the
// value before the call and leaves it alone during it.
const char* fake_getenv(const char* name) {
    if (std::string_view(name) != "NOTIFY_SOCKET" || !g_notify_set) return nullptr;
    return g_notify_value.c_str();
}

TEST(ServiceNotify, AddressesOfPathsAndAbstractNames) {
    struct Case {
        std::string value;
        bool ok;
        std::size_t len;  // the address length when ok
    };
    // Lengths are counted from the start of sockaddr_un, so each expected value is this offset
    // plus the bytes used in sun_path.
    const std::size_t base = offsetof(sockaddr_un, sun_path);
    // sun_path holds 108 bytes on Linux. A path is counted with its closing null: 19 characters
    // give base + 20, and 107 is the longest that fits. An abstract name has a zero byte in place
    // of the '@' and no closing null: "@name" gives base + 5, and 107 letters after the '@' fill
    // the array exactly. The value with a null inside is built with an explicit length of 4, since
    // the literal alone would stop at the null. The empty value gives an address that is just the
    // family.
    const std::vector<Case> cases{
        {"/run/systemd/notify", true, base + 19 + 1},
        {"@name", true, base + 1 + 4},
        {"@" + std::string(107, 'a'), true, base + 1 + 107},
        {"@" + std::string(108, 'a'), false, 0},
        {std::string(107, 'p'), true, base + 108},
        {std::string(108, 'p'), false, 0},
        {std::string("/a\0b", 4), false, 0},
        {"", true, sizeof(sa_family_t)},
    };
    for (const auto& c : cases) {
        auto a = notify_address(c.value);
        EXPECT_EQ(a.has_value(), c.ok) << c.value.size();
        // The length is compared only where an address was both expected and made; a disagreement
        // about that has already been reported by the line above.
        if (a && c.ok) {
            EXPECT_EQ(a->len, c.len) << c.value;
        }
    }
    // The kernel takes a leading zero byte as the mark of an abstract name. The name is read back
    // with its length, because nothing terminates it.
    auto abstract = notify_address("@x1");
    ASSERT_TRUE(abstract);
    EXPECT_EQ(abstract->addr.sun_path[0], '\0');
    EXPECT_EQ(std::string(abstract->addr.sun_path + 1, 2), "x1");
}

// Both messages are sent before the first is read. They must come out as two separate receives in
// the same order, so this would fail if they were run together in one datagram.
TEST(ServiceNotify, ReachesAPathAndAnAbstractSocketAsOneDatagramEach) {
    TempDir dir;
    const std::string path = (dir.path() / "notify").string();
    // Abstract names are shared by the whole network namespace and no temporary folder separates
    // them, so the process id keeps two runs of the tests apart.
    const std::string abstract = "@qv-notify-test-" + std::to_string(::getpid());
    for (const auto& where : {path, abstract}) {
        // The listener must be bound before the first service_notify: a datagram sent to an
        // address that nobody holds is lost, and the sender does not report it here.
        NotifyListener l(where, 5s);
        g_notify_value = where;
        g_notify_set = true;
        service_notify("READY=1", fake_getenv);
        service_notify("STOPPING=1", fake_getenv);
        EXPECT_EQ(l.receive(), "READY=1") << where;
        EXPECT_EQ(l.receive(), "STOPPING=1") << where;
    }
    // The globals outlive the test, so the variable is unset again for whatever runs next in this
    // process.
    g_notify_set = false;
}

// service_notify gives no result to check, so the test passes when each call comes back without a
// throw or a crash. The values are a path where nothing listens, an empty string, a path of 200
// characters that cannot fit, and an '@' with no name after it. The last call has the variable
// unset.
TEST(ServiceNotify, FailuresNeverReachTheCaller) {
    TempDir dir;
    g_notify_set = true;
    for (std::string v :
         {(dir.path() / "gone").string(), std::string(), std::string(200, 'x'), std::string("@")}) {
        g_notify_value = v;
        service_notify("READY=1", fake_getenv);  // returns, whatever the address
    }
    g_notify_set = false;
    service_notify("READY=1", fake_getenv);
}

// ---- the data-plane watcher ----

// A gate's data plane whose outbound loop ends when the test says, with what it says.
class FakePlane final : public DataPlane {
public:
    // Counts the entry, then waits until `end` holds a value. The value stays there after it is
    // read, so a second run would return at once. A caller that ran a finished loop again and
    // again would therefore show up as a growing `runs`.
    asio::awaitable<Status> outbound_loop() override {
        ++runs;
        auto s = co_await end.wait_for([](const std::optional<Status>& v) { return v.has_value(); });
        co_return *s;
    }
    bool stopped() const override { return marked_stopped; }
    std::string stats_text() const override { return "counters"; }
    // The flag is written before `end` is set, so whoever wakes on the end of the loop already
    // finds the right answer in stopped().
    void finish(Status s, bool stopped) {
        marked_stopped = stopped;
        // Built in place: g++ 12 under the sanitizers takes a moved successful Status for
        // uninitialised.
        if (s) end.set(std::optional<Status>(std::in_place));
        else end.set(std::optional<Status>(std::in_place, std::unexpect, std::move(s).error()));
    }

    // Empty while the loop is to keep running; a value, success or error, is what the loop
    // returns. Setting it back to empty makes the plane usable for another round.
    async::Watch<std::optional<Status>> end;
    int runs = 0;
    bool marked_stopped = false;
};

// Makes a fresh record on each call, so that two networks differ even when they hold the same
// plane. A null member is a network without a TUN gate, and a null access is one without an access
// side.
std::shared_ptr<const CurrentNetwork> network_of(std::shared_ptr<DataPlane> member,
                                                 std::shared_ptr<AccessWatch> access = nullptr) {
    auto n = std::make_shared<CurrentNetwork>();
    n->member = std::move(member);
    n->access = std::move(access);
    return n;
}

// Runs data_plane_watch on a context that the test polls by hand, so nothing moves between two
// checks unless the test lets it. `result` is empty as long as the watcher waits, holds success
// when it is done with a network, and holds an error when the daemon should stop.
class Watcher : public ::testing::Test {
protected:
    Watcher() : d(StateDir("/nonexistent"), "/nonexistent.toml", crypto::SecretKey::generate()) {}
    // A watcher still waiting is cancelled, so that its frame ends before the context does.
    ~Watcher() override {
        // Members are destroyed in reverse order, so the node goes before the context. A frame
        // still suspended then would be destroyed with the context, after the watches it waits on.
        // Emitting and polling here lets each coroutine unwind while the node is still alive.
        for (auto& s : stops) s->emit(asio::cancellation_type::all);
        poll();
    }
    // Runs what is ready; the context may have run out of work before.
    void poll() {
        io.restart();
        io.poll();
    }
    void start() {
        // One signal for each watcher, since a test may start several. Each is allocated on its
        // own because the slot refers to its signal, which must stay where it is when the vector
        // grows.
        stops.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(
            io, [this]() -> asio::awaitable<void> { result = co_await data_plane_watch(d); },
            asio::bind_cancellation_slot(stops.back()->slot(), asio::detached));
        // On return the watcher has gone as far as its first wait, so a change the test makes next
        // reaches a watcher that is already waiting.
        poll();
    }
    // Polls first, so the answer holds after all ready work is done, and an event set just before
    // the call has had its effect.
    bool running() {
        poll();
        return !result;
    }
    // Gives an empty list both for a watcher that still waits and for one that ended well. A
    // comparison with a chain that is not empty therefore also proves that the watcher ended with
    // an error.
    std::vector<std::string> error_chain() {
        poll();
        if (!result || *result) return {};
        return result->error().chain();
    }

    asio::io_context io;
    Node d;
    std::optional<Status> result;
    std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
};

// The watcher starts with no network at all. One run of the plane shows that it woke on the change
// and entered the loop of the new network.
TEST_F(Watcher, ANetworkEnteredWhileItWaitsIsNotMissed) {
    auto plane = std::make_shared<FakePlane>();
    start();
    EXPECT_TRUE(running());
    d.network.set(network_of(plane));
    EXPECT_TRUE(running());
    EXPECT_EQ(plane->runs, 1);
}

TEST_F(Watcher, AStoppedEnginesLoopRunsOnceAndTheWatcherWaitsForTheNextNetwork) {
    auto plane = std::make_shared<FakePlane>();
    d.network.set(network_of(plane));
    start();
    plane->finish(Status{}, true);
    // Ten polls give a watcher that enters the loop again ten chances to do so. The plane's `end`
    // still holds its value, so every such entry would return at once and raise `runs`.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(running());
    EXPECT_EQ(plane->runs, 1);  // not run again in a spin
    d.network.set(nullptr);     // the node left its network
    // Leaving the network ends the watcher with success, which is how it says that this network is
    // finished and nothing failed.
    EXPECT_FALSE(running());
    EXPECT_TRUE(*result);
}

// Each row ends one side without its gate having asked, and the watcher must end with an error
// that names the side, outermost message first. In the access rows the member plane keeps running,
// so the error can come only from the access side.
TEST_F(Watcher, EndsOfADataPlaneThatItsGateDidNotAskFor) {
    struct Case {
        const char* what;
        Status member;  // how the member engine's loop ends (when it does)
        bool member_ends;
        std::optional<AccessState> access;
        std::vector<std::string> chain;
    };
    // Made outside the loop because the table holds a pointer to it inside AccessUp. It is one
    // plane for all rows, so its `end` is emptied at the start of each.
    auto access_plane = std::make_shared<FakePlane>();
    const std::vector<Case> cases{
        {"loop ended, engine not stopped", Status{}, true, std::nullopt, {"data plane stopped"}},
        {"device failed",
         fail("reading the TUN device: gone"),
         true,
         std::nullopt,
         {"data plane stopped", "reading the TUN device: gone"}},
        {"access side failed",
         Status{},
         false,
         AccessState(AccessFailed{"no customer pool"}),
         {"the access side: no customer pool"}},
        {"access side's loop ended, not stopped",
         Status{},
         false,
         AccessState(AccessUp{access_plane}),
         {"the access side's data plane stopped"}},
    };
    for (const auto& c : cases) {
        result.reset();
        auto plane = std::make_shared<FakePlane>();
        // The access side begins as not up, and the row's state comes later as a change. This way
        // the watcher is tested on the transition while it waits, as well as on the state itself.
        auto access = c.access ? std::make_shared<AccessWatch>(AccessState(AccessNotUp{})) : nullptr;
        access_plane->end.set(std::nullopt);
        d.network.set(network_of(plane, access));
        start();
        EXPECT_TRUE(running()) << c.what;
        if (c.member_ends) plane->finish(c.member, false);
        if (access) access->set(*c.access);
        // No poll comes between the access side going up and its loop ending. The watcher may thus
        // enter a loop whose result is already there, and must still report it as an end that was
        // not asked for.
        if (c.access && std::holds_alternative<AccessUp>(*c.access)) access_plane->finish(Status{}, false);
        EXPECT_EQ(error_chain(), c.chain) << c.what;
    }
}

// A stopped access side is an ordinary end and gives no error. The failure of the member plane
// afterwards proves that its watch was not dropped along with the access side.
TEST_F(Watcher, AnAccessSideThatStopsLeavesTheMemberDataPlaneWatched) {
    auto plane = std::make_shared<FakePlane>();
    auto access = std::make_shared<AccessWatch>(AccessState(AccessNotUp{}));
    d.network.set(network_of(plane, access));
    start();
    access->set(AccessStopped{});
    EXPECT_TRUE(running());
    plane->finish(fail("gone"), false);
    EXPECT_EQ(error_chain(), (std::vector<std::string>{"data plane stopped", "gone"}));
}

TEST_F(Watcher, ANetworkWithoutATunGateIsFollowedUntilItChanges) {
    d.network.set(network_of(nullptr));
    start();
    EXPECT_TRUE(running());
    auto plane = std::make_shared<FakePlane>();
    d.network.set(network_of(plane));  // another record
    // A change of record ends this watcher with success even though the new network has a plane.
    // That plane is left unrun, so the next watcher can start it without a second loop on the same
    // engine.
    EXPECT_FALSE(running());
    EXPECT_TRUE(*result);
    EXPECT_EQ(plane->runs, 0);  // the next watcher's
}

// No network is ever set here, yet the gate's loop runs as soon as the watcher starts. After the
// gate's own stop the watcher keeps waiting, and the fixture's destructor is what cancels it.
TEST_F(Watcher, TheCustomersGateIsWatchedInsteadOfTheNetworkSlot) {
    auto gate = std::make_shared<FakePlane>();
    d.customer_gate = gate;
    start();
    EXPECT_EQ(gate->runs, 1);
    gate->finish(Status{}, true);  // stopped by its gate: nothing more to follow
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(running());
    EXPECT_EQ(gate->runs, 1);
}

// ---- the main loop and the stop ----

// The main loop over fakes, in this process: what it notifies and in which order the stop's
// steps come, recorded in `events`.
class MainLoop : public ::testing::Test {
protected:
    MainLoop() : d(StateDir("/nonexistent"), "/x.toml", crypto::SecretKey::generate()) {
        d.net = io.get_executor();
        // The notifications, the API stop and each test's stop_gates all append to the same
        // vector, so one comparison checks both what happened and in which order.
        notify = [this](std::string_view s) { events.emplace_back(s); };
        stop_api = [this]() -> asio::awaitable<void> {
            events.emplace_back("api stopped");
            co_return;
        };
    }
    // Polls up to the loop's first wait, by when READY=1 has been recorded. There is no
    // cancellation in this fixture, so a test that starts the loop has to bring it to its end with
    // finish().
    void start() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> { result = co_await daemon_main_loop(d, stop_api, notify); },
            asio::detached);
        io.poll();
    }
    // Runs until the loop has ended.
    void finish() {
        // The earlier poll may have left the context stopped, and run() would then return at once.
        // run() itself blocks until no work is left, so a loop that never ends hangs here.
        io.restart();
        io.run();
    }
    void poll() {
        io.restart();
        io.poll();
    }
    // Runs what is ready until `done` holds (a hang guard of some seconds, not a measure).
    template <class P>
    void poll_until(P done) {
        // Up to 5000 rounds with a sleep of 1 ms each, so at least about five seconds before it
        // gives up. It does not say whether the condition came true; the caller checks that
        // itself.
        for (int i = 0; i < 5000 && !done(); ++i) {
            poll();
            if (!done()) std::this_thread::sleep_for(1ms);
        }
    }

    asio::io_context io;
    Node d;
    Notify notify;
    std::function<asio::awaitable<void>()> stop_api;
    std::vector<std::string> events;
    std::optional<Status> result;
};

TEST_F(MainLoop, ADataPlaneThatFailsStopsTheDaemonAndLeavesTheGatesAsTheyAre) {
    auto plane = std::make_shared<FakePlane>();
    auto net = std::make_shared<CurrentNetwork>();
    net->member = plane;
    // Recorded so that its absence can be checked: had the error path stopped the gates, "gates
    // stopped" would be in the list at the end.
    net->stop_gates = [this]() -> asio::awaitable<void> {
        events.emplace_back("gates stopped");
        co_return;
    };
    d.network.set(net);
    start();
    EXPECT_EQ(events, std::vector<std::string>{"READY=1"});
    plane->finish(fail("reading the TUN device: gone"), false);
    finish();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().chain(),
              (std::vector<std::string>{"data plane stopped", "reading the TUN device: gone"}));
    // What fails closed stays: no gate is stopped after an error.
    EXPECT_EQ(events, (std::vector<std::string>{"READY=1", "STOPPING=1", "api stopped"}));
}

TEST_F(MainLoop, TermStopsInOrderAndAFailedReloadKeepsItRunning) {
    auto plane = std::make_shared<FakePlane>();
    auto net = std::make_shared<CurrentNetwork>();
    net->member = plane;
    net->stop_gates = [this, plane]() -> asio::awaitable<void> {
        events.emplace_back("gates stopped");
        plane->finish(Status{}, true);  // a gate's stop marks its engine, then ends its loop
        co_return;
    };
    d.network.set(net);
    int reloads = 0;
    // The hook counts before it fails, so the test can wait for the reload to have run. It
    // captures a local by reference, which is fine because finish() ends the loop before the test
    // returns.
    d.hooks.reload = [&](Node&) -> asio::awaitable<Status> {
        ++reloads;
        co_return fail("in /x.toml: parsing the configuration");
    };
    // Must come before the kill: until the loop has its signals registered, SIGHUP and SIGTERM
    // have their default action and would end the test process.
    start();
    // Delivered to this process; the loop's signal set takes it.
    ::kill(::getpid(), SIGHUP);
    poll_until([&] { return reloads == 1; });
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(result);  // still running
    ::kill(::getpid(), SIGTERM);
    finish();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().joined();
    // The failed reload leaves no trace between READY=1 and STOPPING=1. The API is stopped before
    // the gates, so no request comes in while the network is taken down.
    EXPECT_EQ(events, (std::vector<std::string>{"READY=1", "STOPPING=1", "api stopped", "gates stopped"}));
}

// A stop asked for before the loop runs (during the start-up, as systemd may) is taken once it
// runs, and the stop goes in order; signals registered only by the loop would have let it end
// this process where it stood.
TEST_F(MainLoop, ATermBeforeTheLoopIsTakenWhenItRunsAndStopsInOrder) {
    // Registering replaces the default action of the signal, so this has to stand before the kill.
    // The loop is then given the same object and finds the signal that has already arrived.
    StopSignals early(io.get_executor());
    ASSERT_TRUE(early.registered) << early.registered.error().joined();
    ::kill(::getpid(), SIGTERM);
    poll();  // delivered while nothing waits for it
    auto plane = std::make_shared<FakePlane>();
    auto net = std::make_shared<CurrentNetwork>();
    net->member = plane;
    net->stop_gates = [this, plane]() -> asio::awaitable<void> {
        events.emplace_back("gates stopped");
        plane->finish(Status{}, true);
        co_return;
    };
    d.network.set(net);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { result = co_await daemon_main_loop(d, early, stop_api, notify); },
        asio::detached);
    finish();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().joined();
    // READY=1 still comes first although the stop was pending before the loop began, so the
    // service manager sees the usual sequence.
    EXPECT_EQ(events, (std::vector<std::string>{"READY=1", "STOPPING=1", "api stopped", "gates stopped"}));
}

// ---- incoming connections by label ----

Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Port 0 lets the system choose a free port, and the test reads the real one from bound_sockets().
// Each call makes a new key, so the two endpoints have different identities. The side that only
// dials passes no labels.
p2p::EndpointConfig loopback_config(std::vector<Bytes> alpns) {
    return p2p::EndpointConfig{.secret_key = crypto::SecretKey::generate(),
                               .bind = {p2p::SocketAddr(asio::ip::address_v4::loopback(), 0)},
                               .port = 0,
                               .mark = std::nullopt,
                               .alpns = std::move(alpns),
                               .transport = {},
                               .hooks = nullptr};
}

TEST(AcceptLoop, ALabelWithoutAHandlerIsDroppedAndAnEmptyDataPlaneCellRefuses) {
    log::init(*log::Filter::parse("info"), false);
    StderrCapture err;
    asio::io_context io;
    // The endpoint offers a label that no handler serves, as a node would while a layer that
    // registered it has not started.
    auto server = p2p::Endpoint::bind(io.get_executor(),
                                      loopback_config({label(kDataPlaneLabel), label("quorvanet/unserved")}));
    auto client = p2p::Endpoint::bind(io.get_executor(), loopback_config({}));
    ASSERT_TRUE(server && client);
    auto map = std::make_shared<ProtocolMap>();
    // The cell is empty, so the label has a handler but no engine behind it. That is a different
    // refusal from a label with no handler: code 2 here, code 0 there.
    map->add(kDataPlaneLabel, std::make_shared<DataPlaneHandler>(std::make_shared<EngineCell>()));
    EXPECT_EQ(map->labels(), std::vector<Bytes>{label(kDataPlaneLabel)});
    bool loop_ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await accept_loop_run(*server, map);
            loop_ended = true;
        },
        asio::detached);
    // How each connection ended, as the dialler saw it: the refusal comes as soon as the
    // handshake is done, before or after the dial has returned.
    std::vector<std::string> ends;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The first label is offered by the endpoint but is not in the map; the second is the
            // data plane's. Both handshakes succeed, so each refusal comes from the accept loop or
            // the handler and not from the negotiation.
            for (auto l : {"quorvanet/unserved", "quorvanet/2"}) {
                p2p::NodeAddr to{(*server)->id(), (*server)->bound_sockets(), std::nullopt};
                auto c = co_await (*client)->connect(to, label(l), {}, {}, 5s);
                // Where the refusal overtakes the dial, connect() itself fails with it; otherwise
                // the connection is returned and closed() gives the reason. Both ways end in one
                // text for each label.
                if (!c) {
                    ends.push_back(c.error().joined());
                    continue;
                }
                auto conn = *c;
                auto reason = co_await conn->closed();
                ends.push_back(reason.text());
            }
            (*server)->close();
            (*client)->close();
        },
        asio::detached);
    // Returns once both coroutines are done and both endpoints have closed. The lambdas above hold
    // locals by reference, so nothing may be left running after this line.
    io.run();
    ASSERT_EQ(ends.size(), 2u);
    // Searched for and not compared whole, because the text around the reason depends on which of
    // the two ways the refusal arrived.
    EXPECT_NE(ends[0].find("closed by the peer: unsupported ALPN (code 0)"), std::string::npos) << ends[0];
    EXPECT_NE(ends[1].find("closed by the peer: not serving (code 2)"), std::string::npos) << ends[1];
    EXPECT_TRUE(loop_ended);  // with the endpoint's close
    const std::string log = err.text();
    EXPECT_NE(log.find(
                  "WARN quorvanetd::accept: ignoring a connection: unsupported ALPN alpn=quorvanet/unserved"),
              std::string::npos)
        << log;
    // A node that is not serving yet is an ordinary state, so its refusal must not fill the log
    // with the warning meant for unknown labels.
    EXPECT_EQ(log.find("alpn=quorvanet/2"), std::string::npos) << log;
}

TEST(Protocols, TheConfigurationDecidesTheLabels) {
    struct Case {
        const char* what;
        std::function<void(config::Config&)> edit;
        std::vector<Bytes> labels;
    };
    // Each edit is applied to a fresh default configuration. Switching the interface off takes
    // away the data plane's label alone, and serving access adds one label to the defaults.
    const std::vector<Case> cases{
        {"defaults", [](config::Config&) {}, {label(kDataPlaneLabel), label(blobs::kLabel), gossip::alpn()}},
        {"no interface",
         [](config::Config& c) { c.interface.enabled = false; },
         {label(blobs::kLabel), gossip::alpn()}},
        {"a router serving access",
         [](config::Config& c) {
             c.access.emplace();
             c.access->serve = true;
         },
         {label(kDataPlaneLabel), label(kAccessLabel), label(blobs::kLabel), gossip::alpn()}},
        // A customer device takes part in no gossip and accepts nothing.
        {"a customer",
         [](config::Config& c) {
             c.access.emplace();
             c.access->network = control::NetworkId{};
         },
         {}},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        c.edit(cfg);
        Node d(StateDir("/nonexistent"), "/x.toml", crypto::SecretKey::generate());
        auto labels = protocols_register(cfg, d)->labels();
        auto expected = c.labels;
        // The order of registration is not part of what is checked, so both lists are sorted
        // before they are compared. The expected one is a copy because the table is const.
        std::sort(labels.begin(), labels.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(labels, expected) << c.what;
    }
}

TEST(EndpointConfig, TransportIsTheConfiguredOneOnEveryConnection) {
    const struct {
        config::Congestion configured;
        p2p::CongestionControl used;
    } cases[] = {
        {config::Congestion::cubic, p2p::CongestionControl::cubic},
        {config::Congestion::newreno, p2p::CongestionControl::reno},
        {config::Congestion::bbr, p2p::CongestionControl::bbr},
        {config::Congestion::none, p2p::CongestionControl::none},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.endpoint.congestion = c.configured;
        cfg.endpoint.packet_threshold = 7;
        const auto t = endpoint_config_build(cfg, crypto::SecretKey::generate(), {}).transport;
        EXPECT_EQ(t.congestion, c.used);
        EXPECT_EQ(t.packet_threshold, 7u);
        // Three keep-alive intervals of 5 s fit in the idle timeout of 15 s, so a quiet connection
        // is not dropped because a single keep-alive was lost.
        EXPECT_EQ(t.keep_alive, std::chrono::seconds(5));
        EXPECT_EQ(t.idle_timeout, std::chrono::seconds(15));
        EXPECT_EQ(t.max_paths, 8u);
    }
    // The data plane's incoming connections run the wire's controller once their label is read.
    config::Config cfg;
    // The two settings differ on purpose: if the general controller were used for the labels, the
    // result would hold reno where bbr is expected.
    cfg.endpoint.congestion = config::Congestion::newreno;
    cfg.endpoint.wire_congestion = config::Congestion::bbr;
    const auto by_label = endpoint_config_build(cfg, crypto::SecretKey::generate(), {}).label_congestion;
    const auto bytes = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    // Compared as a list, so the order counts too, and a further label with a controller of its
    // own would make this fail.
    const std::vector<std::pair<Bytes, p2p::CongestionControl>> wire{{bytes("quorvanet/2"),
                                                                      p2p::CongestionControl::bbr},
                                                                     {bytes("quorvanet/access/1"),
                                                                      p2p::CongestionControl::bbr}};
    EXPECT_EQ(by_label, wire);
}

// The lookup services go to the endpoint as configured, with the relays' roots; the public
// lookup that `n0_address_lookup` asks for does not exist here, and the start-up says so and what
// to set instead, only while it is asked for.
TEST(EndpointLookups, TheConfiguredServicesAreUsedAndTheMissingDefaultIsNamed) {
    config::Config cfg;
    // The defaults name no lookup service, so an endpoint built from them asks none.
    EXPECT_TRUE(lookup_config_build(cfg, p2p::RelayConfig{}).urls.empty());
    cfg.endpoint.lookup = {*Url::parse("https://lookup.example.net/"),
                           *Url::parse("http://192.0.2.1:3340/x/")};
    // Order, scheme, port, path and closing slash come through unchanged.
    EXPECT_EQ(lookup_config_build(cfg, p2p::RelayConfig{}).urls,
              (std::vector<std::string>{"https://lookup.example.net/", "http://192.0.2.1:3340/x/"}));
    EXPECT_EQ(
        n0_address_lookup_notice(cfg),
        "[endpoint] n0_address_lookup = true, and there is no default address lookup service: other nodes are "
        "found through a service listed in [endpoint] lookup (quorvanet-relay serves one), through `mdns = true` "
        "on a local network, or through [[hint]] addresses; `n0_address_lookup = false` says so and silences "
        "this");
    // The same configuration is used from here on, so the notice goes away through this one switch
    // while the lookup list stays as it was.
    cfg.endpoint.n0_address_lookup = false;
    EXPECT_FALSE(n0_address_lookup_notice(cfg));
    EXPECT_FALSE(lookup_config_build(cfg, p2p::RelayConfig{}).mdns);
    cfg.endpoint.mdns = true;
    EXPECT_TRUE(lookup_config_build(cfg, p2p::RelayConfig{}).mdns);
}

// A self-signed authority (P-256, valid until 2126).
constexpr std::string_view kAuthorityPem = R"(-----BEGIN CERTIFICATE-----
MIIBgTCCASegAwIBAgIUDicO0SH1IZtmeY2taqUpfwDdpgUwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKcm9vdHMudGVzdDAgFw0yNjEyMTYxMTI4NTJaGA8yMTI2MTEy
MjExMjg1MlowFTETMBEGA1UEAwwKcm9vdHMudGVzdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABHmepjpN7O4mKu/sO0D6KVrucW7Q/fZoawbjECOxOI39KFin35NT
Rh3x7VZBCtVYlqIY0UL2ilKV99ny31BKYIajUzBRMB0GA1UdDgQWBBTgRSJJk4tb
1VFHYRgGBhNqGObmuTAfBgNVHSMEGDAWgBTgRSJJk4tb1VFHYRgGBhNqGObmuTAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDduCPPF/OPpAlDSnie
VhEE9Ifmmd7u5oSvfdNJkUQ9DAIgHLIysBlNCyf2KK0UpAjgArX7u+MOOz5uQive
R8Brcxc=
-----END CERTIFICATE-----
)";

TEST(CaRoots, EachFileMustBeReadAndHoldACertificate) {
    TempDir dir;
    // Four ways to fail: a path with no file, a text without a certificate block, a block whose
    // content is too short to be a certificate, and a directory.
    const fs::path good = dir.path() / "good.pem", empty = dir.path() / "empty.pem",
                   garbled = dir.path() / "garbled.pem", missing = dir.path() / "missing.pem";
    std::ofstream(good) << kAuthorityPem;
    std::ofstream(empty) << "# nothing here\n";
    std::ofstream(garbled) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    config::Config c;
    auto none = relay_config_build(c);
    ASSERT_TRUE(none) << none.error().joined();
    // With no extra files the result is a success with null roots, which a caller must tell apart
    // from an error.
    EXPECT_EQ(none->roots, nullptr);
    c.endpoint.extra_ca_roots = {good};
    auto trusting = relay_config_build(c);
    ASSERT_TRUE(trusting) << trusting.error().joined();
    EXPECT_NE(trusting->roots, nullptr);
    for (const auto& bad : {missing, empty, garbled, dir.path()}) {
        // The good file comes first, so a loader that was content with one certificate would pass
        // here. A single bad file fails the whole list, and the error must name that file and not
        // the good one.
        c.endpoint.extra_ca_roots = {good, bad};
        auto r = relay_config_build(c);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().chain().front(), fmt::format("reading CA certificates from {}", bad.string()))
            << r.error().joined();
    }
}

TEST(DefaultRoute, AskedByACustomerOrAZeroLengthRouteWithoutVrf) {
    auto route = [](const char* prefix) {
        config::WrittenRoute r;
        r.prefix = IpPrefix::parse(prefix);
        return r;
    };
    config::Config none;
    EXPECT_FALSE(config_asks_default_route(none));
    config::Config v4;
    // The zero-length prefix comes second, so the check has to look through the whole list and not
    // stop at the first route.
    v4.route = {route("10.1.0.0/16"), route("0.0.0.0/0")};
    EXPECT_TRUE(config_asks_default_route(v4));
    config::Config v6;
    v6.route = {route("::/0")};
    EXPECT_TRUE(config_asks_default_route(v6));
    // The same routes with a VRF set: the default route then belongs to the VRF and the main one
    // is left alone, so the answer turns to no.
    config::Config vrf = v4;
    vrf.interface.vrf = 7;
    EXPECT_FALSE(config_asks_default_route(vrf));
    // Copied from the VRF case on purpose: being a customer decides the answer even while a VRF is
    // set.
    config::Config customer = vrf;
    customer.access.emplace();
    customer.access->network = control::NetworkId{};
    EXPECT_TRUE(config_asks_default_route(customer));
}

// ---- the network at start ----

class NetworkAtStart : public ::testing::Test {
protected:
    NetworkAtStart() : d(StateDir(dir.path()), dir.path() / "q.toml", crypto::SecretKey::generate()) {
        d.config.set(std::make_shared<const config::Config>());
        // The three hooks stand in for the ways into a network. They succeed and count, so the
        // counters show which way network_at_start took, or that it took none.
        d.hooks.enter_network =
            [this](Node&, control::Chain,
                   std::optional<std::vector<control::SignedBlock>>) -> asio::awaitable<Status> {
            ++entered;
            co_return Status{};
        };
        d.hooks.join_with_chain_file = [this](Node&,
                                              std::vector<control::SignedBlock>) -> asio::awaitable<Status> {
            ++joined;
            co_return Status{};
        };
        d.hooks.attach_as_customer = [this](Node&) -> asio::awaitable<Status> {
            ++attached;
            co_return Status{};
        };
    }
    // Starts from the defaults each time and not from the configuration in force, so nothing of an
    // earlier edit remains. The result is published as a new constant object.
    void set_config(std::function<void(config::Config&)> edit) {
        config::Config c;
        edit(c);
        d.config.set(std::make_shared<const config::Config>(std::move(c)));
    }
    // Uses a new context for each call, so a test can run the start twice on one node. `out`
    // begins as success, so a test that expects success also checks the counters where a hook
    // should have been called.
    Status run() {
        asio::io_context io;
        Status out;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out = co_await network_at_start(d); }, asio::detached);
        io.run();
        return out;
    }

    // Declared before the node, because the node's paths are taken from it during construction,
    // and so that the folder outlives the node.
    TempDir dir;
    Node d;
    int entered = 0, joined = 0, attached = 0;
};

TEST_F(NetworkAtStart, NothingToEnterIsNoFailure) {
    EXPECT_TRUE(run());
    EXPECT_EQ(entered + joined + attached, 0);
}

TEST_F(NetworkAtStart, AMissingChainFileIsOnlyWarnedAbout) {
    set_config([&](config::Config& c) { c.chain = dir.path() / "missing.chain"; });
    // A configured chain that is not there yet lets the daemon start without a network; neither
    // the enter hook nor the join hook is called.
    EXPECT_TRUE(run());
    EXPECT_EQ(entered + joined, 0);
}

TEST_F(NetworkAtStart, ACorruptStoredChainStopsTheStart) {
    std::ofstream(d.state_dir.chain()) << "this is no chain\n";
    auto r = run();
    ASSERT_FALSE(r);
    // The outermost message names the file, so the operator knows what to look at. The start fails
    // here, where a chain file named in the configuration but absent did not stop it.
    EXPECT_EQ(r.error().chain().front(), fmt::format("the stored chain in {}", d.state_dir.chain().string()));
    EXPECT_EQ(entered, 0);
}

TEST_F(NetworkAtStart, ACustomerWithAStoredChainIsRefusedAndOneWithoutAttaches) {
    set_config([](config::Config& c) {
        c.access.emplace();
        c.access->network = control::NetworkId{};
    });
    EXPECT_TRUE(run());
    EXPECT_EQ(attached, 1);
    // An empty file is enough: for a customer it is the presence of a stored chain that counts,
    // and its content is not what the error is about.
    std::ofstream(d.state_dir.chain()) << "";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().joined().starts_with("[access] attaches this node to network 0000"))
        << r.error().joined();
    EXPECT_NE(r.error().joined().find(d.state_dir.chain().string()), std::string::npos);
    // Still one, from the first run: the refusal comes before the attach hook is called.
    EXPECT_EQ(attached, 1);
}

TEST(HomeRelay, OneRecordWhenTheRelayComesAndNoneWhenItNeverDoes) {
    log::init(*log::Filter::parse("info"), false);
    for (bool comes : {true, false}) {
        StderrCapture err;
        Node d(StateDir("/nonexistent"), "/x.toml", crypto::SecretKey::generate());
        // The value is captured by copy, and the lambda lives in the node's hooks for as long as
        // the task runs, so the coroutine can read it after a suspension.
        d.hooks.home_relay_online = [comes](Node&) -> asio::awaitable<std::optional<std::string>> {
            if (comes) co_return std::string("NodeAddr { relay: https://relay.example/ }");
            co_return std::nullopt;
        };
        asio::io_context io;
        asio::co_spawn(io, home_relay_watch_task(d), asio::detached);
        io.run();
        const std::string log = err.text();
        // One check for both rounds: the record must be there when the relay came and must be
        // absent when it did not.
        EXPECT_EQ(log.find("INFO quorvanetd: home relay connected addr=NodeAddr") != std::string::npos, comes)
            << log;
        const auto first = log.find("home relay connected");
        if (comes) {
            // The search begins one character after the first match, so a hit would be a second
            // record.
            EXPECT_EQ(log.find("home relay connected", first + 1), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace qv::daemon
