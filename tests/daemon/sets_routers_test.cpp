// Two routers on loopback, each with the real keeper, fetcher and set server over a fake gate:
// one holds a set by configuration, the other fetches it, keeps it, reads it back at its next
// start and follows the chain's changes.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "daemon/sets/kept.hpp"
#include "daemon/sets/network.hpp"
#include "daemon/support/sets.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::sets {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Same name and same number of prefixes, but the second prefix differs, so the hash does too. To
// the routers kOffice2 is a new version of office.
const access::Set kOffice = RealSet("office", {"10.1.0.0/16", "10.2.0.0/16"});
const access::Set kOffice2 = RealSet("office", {"10.1.0.0/16", "10.3.0.0/16"});

// One router that can be stopped and started again. Its endpoint, folder and links belong to the
// Router and outlast a stop, while the gate and the sets object are made anew at each start.
struct Router : SetsEndpoint {
    using SetsEndpoint::SetsEndpoint;
    // Kept files survive a stop because the folder is removed with the Router, not with a run; the
    // read-back below depends on it.
    TempDir state;
    std::shared_ptr<Links> links = std::make_shared<Links>();
    std::shared_ptr<FakeGate> gate;
    std::shared_ptr<SetsInNetwork> sets;

    fs::path dir() const { return state.path / "sets"; }
    // The gate has to exist before sets_enter, which is handed it. The ask limits of 2 s are
    // shorter than the 5 s that eventually() waits, so an ask that runs out can still be seen in
    // time.
    void start(asio::io_context& io, std::shared_ptr<const access::Router> router) {
        gate = std::make_shared<FakeGate>(std::move(router));
        sets = sets_enter(ep, dir(), links, gate, *slot, io.get_executor(), AskLimits{2s, 2s});
    }
    // sets_leave needs the object, so it comes before the reset. A second call finds a null
    // pointer and does nothing.
    void stop() {
        if (sets) sets_leave(*sets, *slot);
        sets.reset();
    }
    // Reads what the gate's present router holds, so a set counts as held once it has reached the
    // gate. Needs a start first, as the gate is null until then.
    std::vector<access::Set> held() const { return gate->router()->held; }
};

// The network: r1 announces office, r2 names nothing; the chain gives office `hash`, or nothing.
control::Definition network(const Router& r1, const Router& r2, std::optional<SetHash> hash) {
    // The ids given by state_of are overwritten with those of the live endpoints, so that the
    // definition names the routers that really run.
    auto d = state_of({{"r1", 1, {}, {"office"}}, {"r2", 2}});
    d.nodes[0].id = r1.ep->id();
    d.nodes[1].id = r2.ep->id();
    // Without a hash r1's announcement is cleared as well, so no node names a set for which the
    // definition has no hash.
    if (hash) d.sets = {{"office", *hash}};
    else d.nodes[0].sets.clear();
    return d;
}

// Checks up to 500 times with 10 ms between, about 5 s, and once more after the last sleep. The
// sleeps give the io_context time to run the routers, which a plain loop would starve.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) co_return true;
        co_await sleep_for(10ms);
    }
    co_return pred();
}

TEST(SetsRouters, ARouterFetchesKeepsReadsBackAndFollowsTheChain) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        Router r1(io, 1), r2(io, 2);
        // Each router gets the other's address and has it as its one linked router, so r1 is the
        // only place r2 can ask.
        r1.ep->address_book().set(addr_of(*r2.ep));
        r2.ep->address_book().set(addr_of(*r1.ep));
        r1.links->routers.set({r2.ep->id()});
        r2.links->routers.set({r1.ep->id()});
        r1.start(io, written_router({kOffice}));
        r2.start(io, written_router({}));
        {
            testing::CapturedLog log("quorvanetd::blobs=info");
            const auto d = network(r1, r2, kOffice.hash);
            keeper_take_network_state(*r1.sets->keeper, d);
            keeper_take_network_state(*r2.sets->keeper, d);
            CO_REQUIRE(co_await eventually([&] { return !r2.held().empty(); }));
            EXPECT_EQ(r2.held(), (std::vector<access::Set>{kOffice}));
            const auto text = log.text();
            EXPECT_NE(text.find("fetched a set by its hash set=office hash=" +
                                control::hash_to_hex(kOffice.hash) + " from=r1 prefixes=2 bytes=24 took_ms="),
                      std::string::npos)
                << text;
        }
        EXPECT_TRUE(fs::exists(r2.dir() / *kept_file_name("office", kOffice.hash)));
        EXPECT_FALSE(fs::exists(r2.dir() / "office.partial"));
        // Both serve it now, r2 from its fetch.
        EXPECT_TRUE(r1.sets->keeper->served->serves(kOffice.hash));
        EXPECT_TRUE(r2.sets->keeper->served->serves(kOffice.hash));
        // The row goes in with its last two texts empty; sets_report finds the set and fills in
        // the source.
        ipc::RouterInfo info;
        info.sets.push_back(ipc::SetInfo{"office", 2, control::hash_to_hex(kOffice.hash), "", ""});
        sets_report(*r2.sets->keeper, info);
        EXPECT_EQ(info.sets[0].source, "fetched from r1");

        // r2 starts again while r1 serves nothing: the kept set is read back, nothing fetched.
        r2.stop();
        // An empty slot means r1 serves nothing, so office can now come only from r2's own folder.
        r1.slot->set(nullptr);
        {
            testing::CapturedLog log("quorvanetd::blobs=info");
            // The kept files are added to the router before the start, so r2 comes up with office
            // instead of waiting for the network's state.
            r2.start(io, std::make_shared<const access::Router>(
                             router_with_kept_sets(*written_router({}), r2.dir())));
            keeper_take_network_state(*r2.sets->keeper, network(r1, r2, kOffice.hash));
            // A fetch that must not happen gives no condition to wait for, so the test allows 200
            // ms in which one would show in the log.
            co_await sleep_for(200ms);
            const auto text = log.text();
            EXPECT_NE(text.find("a set fetched before, read back set=office"), std::string::npos) << text;
            EXPECT_EQ(text.find("fetched a set by its hash"), std::string::npos) << text;
            EXPECT_EQ(r2.held(), (std::vector<access::Set>{kOffice}));
            ipc::RouterInfo again;
            again.sets.push_back(ipc::SetInfo{"office", 2, control::hash_to_hex(kOffice.hash), "", ""});
            sets_report(*r2.sets->keeper, again);
            EXPECT_EQ(again.sets[0].source, "fetched before, kept in the state directory");
        }

        // The owner gives office a new hash, which r1's file now holds.
        r1.stop();
        // Starting again also fills r1's slot, emptied above, so r2 has somewhere to fetch the new
        // version from.
        r1.start(io, written_router({kOffice2}));
        const auto d2 = network(r1, r2, kOffice2.hash);
        keeper_take_network_state(*r1.sets->keeper, d2);
        keeper_take_network_state(*r2.sets->keeper, d2);
        // Waits for the exact set: r2 still holds the old office, so a check for a list that is
        // not empty would pass at once.
        CO_REQUIRE(co_await eventually([&] { return r2.held() == std::vector<access::Set>{kOffice2}; }));
        EXPECT_TRUE(fs::exists(r2.dir() / *kept_file_name("office", kOffice2.hash)));
        EXPECT_FALSE(fs::exists(r2.dir() / *kept_file_name("office", kOffice.hash)));
        EXPECT_FALSE(r2.sets->keeper->served->serves(kOffice.hash));
        EXPECT_TRUE(r2.sets->keeper->served->serves(kOffice2.hash));

        // The owner drops it: the file goes and nothing is served.
        const auto d3 = network(r1, r2, std::nullopt);
        // The checks follow without a wait, so the keeper has to drop the file, the served hash
        // and the held set within this call.
        keeper_take_network_state(*r1.sets->keeper, d3);
        keeper_take_network_state(*r2.sets->keeper, d3);
        EXPECT_FALSE(fs::exists(r2.dir() / *kept_file_name("office", kOffice2.hash)));
        EXPECT_TRUE(r2.sets->keeper->served->hashes().empty());
        EXPECT_TRUE(r2.held().empty());

        // Nobody holds a set the chain names: r2 waits, told once.
        {
            testing::CapturedLog log("quorvanetd::blobs=info");
            const access::Set lab = RealSet("lab", {"192.0.2.0/24"});
            auto d4 = network(r1, r2, kOffice2.hash);
            // r2 names lab and the definition gives its hash, but neither router was started with
            // it. r2 asks r1, which answers that it does not hold it.
            d4.nodes[1].sets = {"lab"};
            d4.sets["lab"] = lab.hash;
            keeper_take_network_state(*r1.sets->keeper, d4);
            keeper_take_network_state(*r2.sets->keeper, d4);
            CO_REQUIRE(co_await eventually([&] { return r2.sets->keeper->kept.waiting.contains("lab"); }));
            ipc::RouterInfo info4;
            sets_report(*r2.sets->keeper, info4);
            // The entry holds the name, the hash and what came of asking r1. info4 starts empty,
            // so the report adds this line on its own.
            EXPECT_EQ(info4.waiting, (std::vector<std::string>{"lab " + control::hash_to_hex(lab.hash) +
                                                               ": asked r1 not held"}));
            EXPECT_NE(log.text().find("waiting for a set by its hash: asked again in 5 s"), std::string::npos)
                << log.text();
        }
        // The routers leave their slots while the endpoints are still open, and the endpoints
        // close last.
        r1.stop();
        r2.stop();
        r1.ep->close();
        r2.ep->close();
    });
}

}  // namespace
}  // namespace qv::daemon::sets
