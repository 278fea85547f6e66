// The set keeper over a fake gate: when the view changes, what leaves with a set the chain stops
// naming, what is served, and a sets' table that fails.

#include "daemon/sets/keeper.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/sets/kept.hpp"
#include "daemon/sets/network.hpp"
#include "daemon/support/sets.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::sets {
namespace {

using namespace test;
namespace fs = std::filesystem;

// kOffice and kOffice2 carry one name and two hashes, which lets the tests tell a match by name
// from a match by hash.
const access::Set kOffice = RealSet("office", {"10.1.0.0/16"});
const access::Set kOffice2 = RealSet("office", {"10.1.0.0/16", "10.9.0.0/16"});
const access::Set kLab = RealSet("lab", {"2001:db8:5::/48"});

// The members' mentions and the chain's map of hashes are given separately, because the keeper
// treats them separately: a set can have a hash in the map while no member mentions it.
control::Definition naming(std::vector<Member> members, std::map<std::string, SetHash> sets) {
    auto d = state_of(std::move(members));
    d.sets = std::move(sets);
    return d;
}

// A keeper with neither endpoint nor links, so nothing is fetched over a network; tests place sets
// in it by hand and watch what reaches the gate and the served cell.
struct Keeper {
    TempDir dir;
    std::shared_ptr<FakeGate> gate;
    std::shared_ptr<SetKeeper> keeper;
    // router may be null, which stands for no router in force. The gate must exist before the
    // keeper, which is built over it.
    explicit Keeper(std::shared_ptr<const access::Router> router) {
        gate = std::make_shared<FakeGate>(std::move(router));
        keeper = keeper_new(nullptr, dir.path / "sets", nullptr, gate);
    }
    // Enters the set in the keeper's record alone. The router, the served hashes and the files are
    // untouched until a network state or sets_keep acts on it.
    void fetched(const access::Set& s, std::string from) {
        keeper->kept.fetched[s.name] = FetchedSet{s, std::move(from)};
    }
    // The file name is made from both name and hash, so two versions of office are two separate
    // files.
    bool file(const access::Set& s) const {
        return fs::exists(dir.path / "sets" / *kept_file_name(s.name, s.hash));
    }
};

// The version of the wake counter stands for changes of the view: it goes up by one for each state
// that alters it and stays put otherwise.
TEST(Keeper, TheViewChangesOnlyWhenNamedOrSetsChange) {
    Keeper k(written_router({}));
    const auto d = naming({{"a", 1, {}, {"office"}}}, {{"office", kOffice.hash}});
    keeper_take_network_state(*k.keeper, d);
    const auto woken = k.keeper->wake.version();
    EXPECT_EQ(woken, 1u);
    // Another height, another member that names nothing: the same view.
    auto same = d;
    same.height = 7;
    same.nodes.push_back(access::test::node_of({"b", 2}));
    keeper_take_network_state(*k.keeper, same);
    EXPECT_EQ(k.keeper->wake.version(), woken);
    // A second mention, or another set in the chain's map, is a change.
    auto more = naming({{"a", 1, {}, {"office"}}, {"b", 2, {}, {}, {"office"}}}, {{"office", kOffice.hash}});
    keeper_take_network_state(*k.keeper, more);
    EXPECT_EQ(k.keeper->wake.version(), woken + 1);
    // No member mentions lab, yet adding it counts as a change, because the chain's map is
    // compared as well as the mentions.
    more.sets["lab"] = kLab.hash;
    keeper_take_network_state(*k.keeper, more);
    EXPECT_EQ(k.keeper->wake.version(), woken + 2);
    // The two members mention office through different fields, and both are listed.
    EXPECT_EQ(k.keeper->kept.chain->named.at("office").members, (std::vector<NodeId>{Id(1), Id(2)}));
    EXPECT_FALSE(k.keeper->kept.chain->named.contains("lab"));  // no member mentions it
}

// First the chain names office and lab, then the members drop both. What goes is decided by name
// and by whether the set had been fetched, not by whether the chain still has a hash for it.
TEST(Keeper, ASetNoMemberNamesLeavesWithItsFiles) {
    Keeper k(written_router({}));
    k.fetched(kOffice, "r1");
    ASSERT_TRUE(sets_keep_file(k.keeper->dir, kOffice, text_of(kOffice)));
    ASSERT_TRUE(sets_keep_file(k.keeper->dir, kOffice2, text_of(kOffice2)));
    ASSERT_TRUE(sets_keep_file(k.keeper->dir, kLab, text_of(kLab)));
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the keeper looks at the directory.
    std::ofstream(k.keeper->dir / "office.partial") << "10.1.0.0/16\n";
    keeper_take_network_state(*k.keeper, naming({{"a", 1, {}, {"office", "lab"}}},
                                                {{"office", kOffice.hash}, {"lab", kLab.hash}}));
    EXPECT_EQ(k.gate->router()->held, (std::vector<access::Set>{kOffice}));
    EXPECT_EQ(k.keeper->served->hashes(), (std::set<SetHash>{kOffice.hash}));
    // Entered by hand, because no fetch pass runs here; it shows that a wait ends when no member
    // names the set any longer.
    k.keeper->kept.waiting["lab"] = Waiting{kLab.hash, {{"r1", ipc::AskedNotHeld{}}}};
    // Nobody names either set now (the chain still gives their hashes).
    keeper_take_network_state(*k.keeper, naming({{"a", 1}}, {{"office", kOffice.hash}, {"lab", kLab.hash}}));
    EXPECT_TRUE(k.keeper->kept.fetched.empty());
    EXPECT_TRUE(k.keeper->kept.waiting.empty());
    EXPECT_FALSE(k.file(kOffice));
    // This version was never in the keeper's record, but its name was: the files of a fetched set
    // go under every hash.
    EXPECT_FALSE(k.file(kOffice2));
    EXPECT_TRUE(k.file(kLab));  // never fetched: not the keeper's to remove
    // The name lacks the form of a kept file, so the clean-up leaves it alone although it begins
    // with "office".
    EXPECT_TRUE(fs::exists(k.keeper->dir / "office.partial"));
    EXPECT_TRUE(k.keeper->served->hashes().empty());
    EXPECT_TRUE(k.gate->router()->held.empty());
}

// A set is served when the router uses it, configured or fetched, and its own hash equals the
// chain's for that name. Here lab is configured, office is fetched, and backup fails on the hash.
TEST(Keeper, ServedHoldsTheSetsInUseWhoseHashTheChainGives) {
    const access::Set backup = RealSet("backup", {"192.0.2.0/24"});
    Keeper k(written_router({kLab, backup}));
    k.fetched(kOffice, "r1");
    // The chain gives backup another hash: it is used for routes but not served.
    keeper_take_network_state(
        *k.keeper, naming({{"a", 1, {}, {"office", "lab", "backup"}}},
                          {{"office", kOffice.hash}, {"lab", kLab.hash}, {"backup", kOffice2.hash}}));
    EXPECT_EQ(k.keeper->served->hashes(), (std::set<SetHash>{kOffice.hash, kLab.hash}));
    auto store = k.keeper->served->store();
    // The store is looked up by hash and gives the canonical text, the same bytes whose hash an
    // asker checks.
    ASSERT_NE(store->get(kOffice.hash), nullptr);
    EXPECT_EQ(*store->get(kOffice.hash), text_of(kOffice));
    EXPECT_EQ(store->get(backup.hash), nullptr);
    // An unchanged served set leaves the store as it is.
    const std::size_t builds = k.keeper->store_builds.load();
    sets_keep(*k.keeper);
    EXPECT_EQ(k.keeper->store_builds, builds);
    EXPECT_EQ(k.keeper->served->store(), store);
}

// held lists the fetched copies the router uses beside its configured sets, so an empty held means
// that the configured copy won.
TEST(Keeper, AConfiguredSetOfTheSameNameTakesThePlaceOfAFetchedOneUnlessItsHashDiffersWhileComputing) {
    struct Case {
        std::shared_ptr<const access::Router> router;
        std::vector<access::Set> held;
        std::set<SetHash> served;
    };
    // With kOffice2 configured and the chain giving kOffice, a written router drops the fetched
    // copy and serves nothing, while a computing one uses the fetched copy and serves it. With
    // kOffice configured while computing, the hashes agree, so the configured copy is used and
    // served.
    const std::vector<Case> cases = {
        // Written mode: the name alone counts, and the configured copy's hash is not the chain's.
        {written_router({kOffice2}), {}, {}},
        {computed_router({kOffice2}), {kOffice}, {kOffice.hash}},
        {computed_router({kOffice}), {}, {kOffice.hash}},
    };
    for (const auto& c : cases) {
        Keeper k(c.router);
        k.fetched(kOffice, "r1");
        keeper_take_network_state(*k.keeper, naming({{"a", 1, {}, {"office"}}}, {{"office", kOffice.hash}}));
        EXPECT_EQ(k.gate->router()->held, c.held);
        EXPECT_EQ(k.keeper->served->hashes(), c.served);
    }
}

TEST(Keeper, AFailingSetsTableKeepsTheOldHeldWhileServedFollows) {
    Keeper k(written_router({}));
    // Set before the state arrives, so the very first attempt to load the sets' table fails.
    k.gate->fail_table = true;
    k.fetched(kOffice, "r1");
    testing::CapturedLog log("quorvanetd::blobs=warn");
    keeper_take_network_state(*k.keeper, naming({{"a", 1, {}, {"office"}}}, {{"office", kOffice.hash}}));
    const auto text = log.text();
    EXPECT_NE(text.find("cannot hold the sets fetched: loading the sets' table 10: Operation not permitted"),
              std::string::npos)
        << text;
    // The table is loaded before the router is installed, so a failure leaves the old router
    // whole: nothing held, nothing installed and nothing applied.
    EXPECT_TRUE(k.gate->router()->held.empty());
    EXPECT_EQ(k.gate->installs, 0);
    EXPECT_EQ(k.gate->applies, 0);
    // Serving needs the text and the chain's hash but not the table, so the set is offered to
    // others even while this router cannot use it.
    EXPECT_EQ(k.keeper->served->hashes(), (std::set<SetHash>{kOffice.hash}));
    // The table takes it next time; a keep that changes nothing then writes nothing.
    k.gate->fail_table = false;
    sets_keep(*k.keeper);
    EXPECT_EQ(k.gate->router()->held, (std::vector<access::Set>{kOffice}));
    EXPECT_EQ(k.gate->installs, 1);
    EXPECT_EQ(k.gate->applies, 1);
    sets_keep(*k.keeper);
    // Two loads in all: the one that failed and the one that worked. The third keep finds the held
    // sets as they should be and loads nothing.
    EXPECT_EQ(k.gate->tables, 2);
    EXPECT_EQ(k.gate->installs, 1);
    // A computing router has no sets' table to bring along.
    Keeper c(computed_router({}));
    // The failure is armed to show that it is not met: the count of table loads stays at zero and
    // the set is held all the same.
    c.gate->fail_table = true;
    c.fetched(kOffice, "r1");
    keeper_take_network_state(*c.keeper, naming({{"a", 1, {}, {"office"}}}, {{"office", kOffice.hash}}));
    EXPECT_EQ(c.gate->tables, 0);
    EXPECT_EQ(c.gate->router()->held, (std::vector<access::Set>{kOffice}));
}

// Two separate preconditions: without a router a named set is not served, and without a network
// state a configured set is not either, as there is no hash of the chain's to compare it with.
TEST(Keeper, WithoutARouterOrAChainNothingHappens) {
    Keeper none(nullptr);
    keeper_take_network_state(*none.keeper, naming({{"a", 1, {}, {"office"}}}, {{"office", kOffice.hash}}));
    EXPECT_TRUE(none.keeper->served->hashes().empty());
    Keeper k(written_router({kOffice}));
    sets_keep(*k.keeper);  // no network state yet
    EXPECT_TRUE(k.keeper->served->hashes().empty());
}

// A reload reads the [[set]] files again: the router takes what changed, keeping its mode and
// the held copies its configuration does not hold now; the keeper then serves by the new sets.
TEST(Keeper, AReloadInstallsChangedSetFilesOrNothing) {
    struct Case {
        std::string name;
        std::shared_ptr<const access::Router> router;
        std::vector<access::Set> configured;
        bool fail_table = false;
        std::string outcome;  // the error, or "" for success
        // installs also gives the number of applies expected, and whether the keeper must wake:
        // the checks below use it for all three.
        int tables = 0, installs = 0;
        std::vector<access::Set> sets, held;  // the router's afterwards
        std::string record;                   // the log's, when one is expected
    };
    // Equal files cause no work at all. In the third case lab moves from held to the configured
    // sets, so the router does not have it twice. The computing case has the table failure armed
    // and still succeeds, since it loads no table. The failing table leaves both lists as they
    // were.
    const std::vector<Case> cases = {
        {"the same files",
         written_router({kOffice}, {kLab}),
         {kOffice},
         false,
         "",
         0,
         0,
         {kOffice},
         {kLab},
         "INFO quorvanetd::tun_gate: the sets are as they were: nothing changes"},
        {"a changed file",
         written_router({kOffice}, {kLab}),
         {kOffice2},
         false,
         "",
         1,
         1,
         {kOffice2},
         {kLab},
         ""},
        {"a file now holding a held set",
         written_router({kOffice}, {kLab}),
         {kOffice, kLab},
         false,
         "",
         1,
         1,
         {kOffice, kLab},
         {},
         ""},
        {"computing", computed_router({kOffice}), {kOffice2}, true, "", 0, 1, {kOffice2}, {}, ""},
        {"a failing sets' table",
         written_router({kOffice}, {kLab}),
         {kOffice2},
         true,
         "loading the sets' table 10: Operation not permitted (os error 1)",
         1,
         0,
         {kOffice},
         {kLab},
         ""},
    };
    for (const auto& c : cases) {
        Keeper k(c.router);
        // The chain gives kOffice2's hash for office, so the reloaded file is the version that may
        // be served and the old kOffice is not.
        keeper_take_network_state(*k.keeper, naming({{"a", 1, {}, {"office", "lab"}}},
                                                    {{"office", kOffice2.hash}, {"lab", kLab.hash}}));
        const auto woken = k.keeper->wake.version();
        // Taking the state may itself move the counters, so the checks below compare against these
        // values and measure the reload alone.
        const int tables = k.gate->tables, installs = k.gate->installs, applies = k.gate->applies;
        // Armed after the state was taken, so that the reload is the step that meets the failure.
        k.gate->fail_table = c.fail_table;
        testing::CapturedLog log("quorvanetd::tun_gate=info");
        const auto done = sets_reload(*k.gate, c.configured, k.keeper.get());
        EXPECT_EQ(done ? std::string() : done.error().joined(), c.outcome) << c.name;
        EXPECT_EQ(k.gate->tables - tables, c.tables) << c.name;
        EXPECT_EQ(k.gate->installs - installs, c.installs) << c.name;
        EXPECT_EQ(k.gate->applies - applies, c.installs) << c.name;
        EXPECT_EQ(k.gate->router()->sets, c.sets) << c.name;
        EXPECT_EQ(k.gate->router()->held, c.held) << c.name;
        // The files say nothing about the mode, so the new router must take it from the old one.
        EXPECT_EQ(k.gate->router()->computed_mode(), c.router->computed_mode()) << c.name;
        // The keeper follows an installed router at once, and only then.
        EXPECT_EQ(k.keeper->wake.version() - woken, c.installs ? 1u : 0u) << c.name;
        if (c.installs) {
            // When lab alone is added, office stays at kOffice, whose hash is not the chain's, so
            // kOffice2's hash must not be served even though a router was installed.
            EXPECT_EQ(k.keeper->served->serves(kOffice2.hash),
                      std::find(c.sets.begin(), c.sets.end(), kOffice2) != c.sets.end())
                << c.name;
        }
        const auto records = log.records();
        // Cuts off what the record has ahead of its level, so the comparison starts at "INFO".
        // With no record the expected text is empty.
        EXPECT_EQ(records.empty() ? std::string() : records[0].substr(records[0].find("INFO")), c.record)
            << c.name << "\n"
            << log.text();
    }
    // No router in force: nothing to reload.
    Keeper none(nullptr);
    // A missing router counts as success, not as an error: the call returns a good result and
    // installs nothing.
    EXPECT_TRUE(sets_reload(*none.gate, {kOffice}, none.keeper.get()));
    EXPECT_EQ(none.gate->installs, 0);
}

// Checks fragments and not the whole text, because the directory, the versions and the counters
// differ between runs. The null endpoint and links print as None.
TEST(Keeper, TheDebugFormNamesEveryField) {
    Keeper k(written_router({}));
    k.fetched(kOffice, "r1");
    keeper_take_network_state(*k.keeper, naming({{"a", 1, {}, {"office", "lab"}}},
                                                {{"office", kOffice.hash}, {"lab", kLab.hash}}));
    // Placed after the state was taken, so that the text shows one fetched set and one waiting set
    // side by side.
    k.keeper->kept.waiting["lab"] = Waiting{kLab.hash, {{"r1", ipc::AskedUnreachable{"timed out"}}}};
    const std::string text = keeper_debug_text(*k.keeper);
    for (const std::string field :
         {"SetKeeper { endpoint: None, dir: ", ", links: None, gate: Some(SetsGate), served: ServedCell(",
          ", kept: Kept { chain: Some(ChainView", ", wake: Watch { version: ", ", limits: AskLimits {",
          ", files_written: ", ", handed: "})
        EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    EXPECT_NE(text.find(R"("office": Fetched { set: Set { name: "office")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(from: Some("r1") })"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("lab": Waiting { hash: SetHash()" + control::hash_to_hex(kLab.hash) +
                        R"(), asked: [("r1", Unreachable("timed out"))] })"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace qv::daemon::sets
