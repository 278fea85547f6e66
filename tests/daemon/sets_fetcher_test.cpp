// The set fetcher: its schedule, whom it asks in which order, and its passes over a fake gate
// with asks answered by hand.

#include "daemon/sets/fetcher.hpp"

#include <gtest/gtest.h>

#include "daemon/sets/kept.hpp"
#include "daemon/support/sets.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "p2p/support/harness.hpp"

namespace qv::daemon::sets {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two versions of one set: the same name with different prefixes, hence different hashes. The text
// of kOffice is two lines of 12 bytes, the 24 bytes the log record reports below.
const access::Set kOffice = RealSet("office", {"10.1.0.0/16", "10.2.0.0/16"});
const access::Set kOffice2 = RealSet("office", {"10.1.0.0/16"});

// The delay is half the current backoff plus a picked amount of up to the whole backoff. A backoff
// of 5 s gives 2.5 s to 7.5 s; it then doubles through 10, 20 and 40 s and stops at 60 s, which
// gives 30 s to 90 s.
TEST(FetchSchedule, BacksOffWhileASetWaitsAndStartsAgainOnAWake) {
    FetchSchedule s;
    // These two stand in for the random pick and return its lowest and highest value, which makes
    // both ends of each range exact.
    auto least = [](Millis) { return Millis(0); };
    auto most = [](Millis d) { return d; };
    const std::vector<std::pair<Millis, Millis>> want = {{2500ms, 7500ms},   {5000ms, 15000ms},
                                                         {10000ms, 30000ms}, {20000ms, 60000ms},
                                                         {30000ms, 90000ms}, {30000ms, 90000ms}};
    for (const auto& [lo, hi] : want) {
        // after_pass moves the backoff on, so the upper end is taken from a copy; otherwise the
        // two ends would belong to different steps.
        FetchSchedule copy = s;
        EXPECT_EQ(copy.after_pass(true, most), hi);
        EXPECT_EQ(s.after_pass(true, least), lo);
    }
    s.wake();
    EXPECT_EQ(s.after_pass(true, least), 2500ms);
    // With nothing waiting the delay is a flat 60 s, and the pass also resets the backoff: the
    // call before had raised it to 10 s, and the next line finds 5 s.
    EXPECT_EQ(s.after_pass(false, least), 60000ms);  // nothing waiting
    EXPECT_EQ(s.backoff(), 5000ms);
}

// Ids 2 and 4 share the name "a", so their order can come from the id alone. Id 9 is among the
// routers but drops out of the result because the chain gives it no name.
TEST(FetchSchedule, CandidatesThatMentionTheSetComeFirstThenByNameThenById) {
    ChainView chain;
    chain.names = {{Id(1), "b"}, {Id(2), "a"}, {Id(3), "c"}, {Id(4), "a"}};
    const std::set<NodeId> routers = {Id(1), Id(2), Id(3), Id(4), Id(9)};  // 9 has no name
    // Reduces each candidate to its name and the first byte of its id, the byte in which the ids
    // made by Id(n) differ here.
    auto names = [](const std::vector<Candidate>& c) {
        std::vector<std::pair<std::string, std::uint8_t>> out;
        for (const auto& x : c) out.emplace_back(x.name, x.id[0]);
        return out;
    };
    using V = std::vector<std::pair<std::string, std::uint8_t>>;
    EXPECT_EQ(names(fetch_candidates(routers, chain, {})), (V{{"a", 2}, {"a", 4}, {"b", 1}, {"c", 3}}));
    EXPECT_EQ(names(fetch_candidates(routers, chain, {Id(1)})), (V{{"b", 1}, {"a", 2}, {"a", 4}, {"c", 3}}));
    // Both groups are sorted the same way: 4 and 3 mention the set and come first as a, c; then 2
    // and 1 follow as a, b.
    EXPECT_EQ(names(fetch_candidates(routers, chain, {Id(3), Id(4)})),
              (V{{"a", 4}, {"c", 3}, {"a", 2}, {"b", 1}}));
}

// A keeper over a fake gate and a temporary directory, with no endpoint: the asks go to the
// function from ask(), so no network is involved.
struct Fetcher {
    TempDir dir;
    std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>(written_router({}));
    std::shared_ptr<Links> links = std::make_shared<Links>();
    // Members are initialised in the order they are declared, so dir, links and gate must stay
    // above this one, which uses all three.
    std::shared_ptr<SetKeeper> keeper = keeper_new(nullptr, dir.path / "sets", links, gate);
    std::vector<std::string> asked;  // whom, in order
    // Keyed by the first byte of the router's id. Asking a router that has no entry throws from
    // at(), so a test must set an answer for each router it expects to be asked.
    std::map<std::uint8_t, Fetched> answers;

    // Records the router before answering, so asked shows the order even when the answer is an
    // error. The function holds this, so the Fetcher must outlive it and stay where it is.
    AskFn ask() {
        return [this](const NodeId& id, const SetHash&) -> asio::awaitable<Fetched> {
            const std::uint8_t who = id[0];
            asked.push_back(std::to_string(who));
            co_return answers.at(who);
        };
    }
    // Runs a single pass to its end and returns its result: true while some set still waits, false
    // once nothing does.
    bool pass() {
        bool out = false;
        p2p::testing::run_async([&](asio::io_context&) -> asio::awaitable<void> {
            out = co_await sets_fetch_pass(*keeper, ask());
        });
        return out;
    }
};

// Neither r1 nor r2 mentions office, only "me" does, so neither is preferred and they are asked by
// name: 1, then 2.
control::Definition office_state(const SetHash& hash) {
    auto d = state_of({{"r1", 1}, {"r2", 2}, {"me", 3, {}, {}, {"office"}}});
    d.sets = {{"office", hash}};
    return d;
}

TEST(FetchSchedule, TheFirstRouterHoldsNothingAndTheSecondDelivers) {
    Fetcher f;
    f.links->routers.set({Id(1), Id(2)});
    // The failed ask must not end the pass: the same pass goes on to router 2, whose answer is a
    // real set with a matching hash.
    f.answers[1] = std::unexpected(AskOutcome(ipc::AskedNotHeld{}));
    f.answers[2] = control::PrefixSet{kOffice.prefixes, kOffice.hash};
    // A file of an older hash of the same set goes once the new one is kept.
    ASSERT_TRUE(sets_keep_file(f.keeper->dir, kOffice2, text_of(kOffice2)));
    testing::CapturedLog log("quorvanetd::blobs=info");
    keeper_take_network_state(*f.keeper, office_state(kOffice.hash));
    EXPECT_FALSE(f.pass());
    const auto records = log.records();
    // At info a successful fetch leaves this one record. That r1 did not hold the set is not told
    // at this level, since another router delivered it.
    ASSERT_EQ(records.size(), 1u) << log.text();
    EXPECT_NE(records[0].find("fetched a set by its hash set=office hash=" +
                              control::hash_to_hex(kOffice.hash) + " from=r2 prefixes=2 bytes=24 took_ms="),
              std::string::npos)
        << records[0];
    EXPECT_EQ(f.asked, (std::vector<std::string>{"1", "2"}));
    // One delivery has to reach four places: the file on disk, the router's held sets, the served
    // hashes, and the keeper's own record with the name of the router it came from.
    EXPECT_TRUE(fs::exists(f.keeper->dir / *kept_file_name("office", kOffice.hash)));
    EXPECT_FALSE(fs::exists(f.keeper->dir / *kept_file_name("office", kOffice2.hash)));
    EXPECT_EQ(f.gate->router()->held, (std::vector<access::Set>{kOffice}));
    EXPECT_EQ(f.keeper->served->hashes(), (std::set<SetHash>{kOffice.hash}));
    EXPECT_EQ(f.keeper->kept.fetched.at("office").from, "r2");
    // Held now: the next pass asks nobody.
    f.asked.clear();
    EXPECT_FALSE(f.pass());
    EXPECT_TRUE(f.asked.empty());
}

TEST(FetchSchedule, AWaitIsToldOnceAtInfoAndARefusalAtWarn) {
    Fetcher f;
    f.links->routers.set({Id(1), Id(2)});
    f.answers[1] = std::unexpected(AskOutcome(ipc::AskedNotHeld{}));
    f.answers[2] = std::unexpected(AskOutcome(ipc::AskedRefused{"not a set's canonical form"}));
    keeper_take_network_state(*f.keeper, office_state(kOffice.hash));
    testing::CapturedLog log("quorvanetd::blobs=debug");
    // Two passes with the same answers: the first tells of the wait at info, the second at debug,
    // so a long wait does not fill the log.
    EXPECT_TRUE(f.pass());
    EXPECT_TRUE(f.pass());
    const std::string text = log.text();
    const std::string asked = "asked=r1: not held; r2: refused: not a set's canonical form";
    EXPECT_NE(text.find("INFO quorvanetd::blobs: waiting for a set by its hash: asked again in 5 s"),
              std::string::npos)
        << text;
    // The first and last place of the phrase are the same, so it occurs once in both passes. The
    // debug record's wording must therefore not contain it.
    EXPECT_EQ(text.find("waiting for a set by its hash"), text.rfind("waiting for a set by its hash"));
    EXPECT_NE(text.find("DEBUG quorvanetd::blobs: still waiting for a set"), std::string::npos) << text;
    EXPECT_NE(text.find(
                  "WARN quorvanetd::blobs: refused what it sent: not a set's canonical form set=office"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(asked), std::string::npos) << text;
    const auto& w = f.keeper->kept.waiting.at("office");
    EXPECT_EQ(w.hash, kOffice.hash);
    // Two passes made four asks, yet two entries remain: each pass replaces the answers of the one
    // before, it does not add to them.
    ASSERT_EQ(w.asked.size(), 2u);
    EXPECT_EQ(ipc::waiting_line("office", w.hash, w.asked),
              "office " + control::hash_to_hex(kOffice.hash) +
                  ": asked r1 not held, r2 refused: not a set's canonical form");
}

TEST(FetchSchedule, NoRouterToAskAndASetTheRouterHoldsItself) {
    Fetcher f;
    keeper_take_network_state(*f.keeper, office_state(kOffice.hash));
    testing::CapturedLog log("quorvanetd::blobs=info");
    // With no router linked nobody can be asked, but the set is still missing, so the pass reports
    // it as waiting.
    EXPECT_TRUE(f.pass());
    EXPECT_NE(log.text().find("asked=no router this one holds a wire to"), std::string::npos) << log.text();
    // Configured under that name (written mode: the name alone counts): never asked for.
    Fetcher g;
    g.gate = std::make_shared<FakeGate>(written_router({kOffice2}));
    // The keeper made by the member initialiser still refers to the first gate, so it is made
    // again after the gate is replaced.
    g.keeper = keeper_new(nullptr, g.dir.path / "sets", g.links, g.gate);
    // A router is linked here so that the empty list of asks below comes from the configured name
    // and not from a lack of routers.
    g.links->routers.set({Id(1)});
    keeper_take_network_state(*g.keeper, office_state(kOffice.hash));
    EXPECT_FALSE(g.pass());
    EXPECT_TRUE(g.asked.empty());
    // Before any network state nothing waits.
    Fetcher h;
    EXPECT_FALSE(h.pass());
}

}  // namespace
}  // namespace qv::daemon::sets
