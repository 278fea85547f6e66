// detach as the dispatch runs it: an attached configuration with the member's copy beside it and
// a kept chain in the state directory, stand-ins for systemctl and the daemon program, and the
// fake daemon socket for the status and the notice.

#include "cli/service/detach.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/dispatch.hpp"
#include "cli/support/fake_daemon.hpp"
#include "cli/support/service_shims.hpp"
#include "cli/support/temp_dir.hpp"
#include "ipc/records.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::Act;
using test::FakeDaemon;
using test::Systemd;

// Two different ids, so that a message or a call naming the wrong network fails its comparison.
const std::string kAttachedTo(64, 'a');
const std::string kLeft(64, 'b');
// The [access] network is what makes a configuration an attached one: kMember has none, so once it
// is in place the node reads as not attached. The leading TOML comments show that the files are
// carried over as text, not rebuilt from their values.
const std::string kAttached = "# attached\n[access]\nnetwork = \"" + kAttachedTo + "\"\n";
const std::string kMember = "# the member's\nchain = \"/etc/quorvanet/home.chain\"\n";

std::string answer(ipc::Reply reply) { return ipc::api_answer_line(ipc::ApiResponse(std::move(reply))); }
const std::string kTold = "{\"ok\":{\"reply\":\"restarting\",\"fails_closed\":true,\"lapse_ms\":60000}}\n";

// Lays out an attached node on disk and runs detach on it through run_command. A test changes the
// files or the shell snippets in s, calls run(), and then checks the outcome, the printed text,
// the files in etc or the logged calls of the scripts that act as systemctl and quorvanetd.
class DetachTest : public ::testing::Test {
public:
    // RefusalsChangeNothing calls this again for each of its cases, so it must work over existing
    // files. It writes the configuration, the member copy and the kept chain anew, but does not
    // remove a ".attached" file or reset the other snippets.
    void SetUp() override {
        fs::create_directories(state / "left");
        put(config, kAttached);
        put(member, kMember);
        put(state / "left" / (kLeft + ".chain"), "chain\n");
        // The call is `--state-dir STATE put-back`, so $2 in the script is the state directory;
        // with `--network ID` after it, $5 is the id.
        s.put_back = "echo \"put back: network " + kLeft + "'s chain, in $2\"";
    }
    static void put(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // A failed read becomes its error in brackets, so that a missing file shows in the comparison
    // with its reason.
    static std::string text_of(const fs::path& p) {
        auto t = read_text_file(p, 1 << 20);
        return t ? *t : "(" + t.error().joined() + ")";
    }
    std::vector<std::string> etc_names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(etc)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Nothing checks here that the named chains are on disk, so a test can report a network that
    // has no chain file. The state directory in the answer serves a run that was given none.
    std::string status_answer(std::vector<std::string> left) const {
        ipc::NodeInfo node;
        node.version = "0.1.0";
        node.endpoint_id = std::string(64, 'e');
        node.state_dir = state.string();
        for (auto& l : left)
            node.left.push_back(ipc::LeftInfo{l, (state / "left" / (l + ".chain")).string()});
        return answer(ipc::Boxed<ipc::NodeInfo>(std::move(node)));
    }
    // Fills in the test's paths: CONFIG, MEMBER, STATE, DAEMON.
    std::string fill(std::string t) const {
        // Each search goes on after the value just put in, so a path that itself contains the key
        // cannot loop. Keys match inside longer words: `CONFIG.attached` becomes the
        // configuration's path with ".attached" after it.
        for (auto [key, value] : {std::pair<std::string, std::string>{"CONFIG", config.string()},
                                  {"MEMBER", member.string()},
                                  {"STATE", state.string()},
                                  {"DAEMON", s.daemon_program.string()}})
            for (auto at = t.find(key); at != std::string::npos; at = t.find(key, at + value.size()))
                t.replace(at, key.size(), value);
        return t;
    }
    struct Ran {
        std::string out;
        std::string outcome;
    };
    // Installs the scripts at each call, so a snippet must be set before it. The runtime's sleep
    // returns at once, so waits made through it take no time, and its error output is dropped. r
    // is declared before rt because rt.out writes into it.
    Ran run(const fs::path& socket, std::optional<fs::path> state_dir = std::nullopt,
            std::optional<control::NetworkId> network = std::nullopt, std::string unit = "quorvanetd") {
        s.install();
        Ran r;
        CliRuntime rt;
        rt.out = ViewOutput::into(r.out);
        rt.err = [](std::string_view) {};
        rt.sleep = [](std::chrono::milliseconds) {};
        rt.daemon_program = s.daemon_program.string();
        const qv::Status done = run_command(Cli{socket, false, Detach{config, unit, state_dir, network}}, rt);
        r.outcome = done ? "ok" : done.error().joined();
        return r;
    }

    test::TempDir temp{"qv-detach"};
    fs::path etc = temp.path() / "etc";
    fs::path config = etc / "quorvanet.toml";
    fs::path member = etc / "quorvanet.toml.member";
    fs::path attached = etc / "quorvanet.toml.attached";
    fs::path state = temp.path() / "state";
    Systemd s;
    // An initializer that makes the folder, after etc is set and before SetUp writes into it.
    bool made = fs::create_directories(etc);
};

const std::string kKeptLine =
    "the attachment's configuration is kept in CONFIG.attached: `quorvanet attach <ticket>` moves this device "
    "forward again (`quorvanet status` says where it is)\n";

TEST_F(DetachTest, WithoutAServiceTheMembersConfigurationAndChainComeBack) {
    const Ran r = run(FakeDaemon::absent_socket(), state);
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(
        r.out,
        fill("put back: network " + kLeft + "'s chain, in STATE\n" + kKeptLine + "detached from network " +
             kAttachedTo +
             "'s routers: a member again in CONFIG, which quorvanetd takes at its next start (no service "
             "runs it here now)\n"));
    EXPECT_EQ(text_of(config), kMember);
    EXPECT_EQ(text_of(attached), kAttached);
    EXPECT_EQ(etc_names(), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.attached"}));
    // A logged line is the program, the number of its arguments, then the arguments: `check
    // MEMBER` is 2. The member's configuration is checked first, while nothing has changed yet,
    // and the plain is-active follows when the quiet one finds no active unit.
    EXPECT_EQ(s.shims.calls(), (std::vector<std::string>{fill("quorvanetd 2 check MEMBER"),
                                                         "systemctl 3 is-active --quiet quorvanetd",
                                                         "systemctl 2 is-active quorvanetd",
                                                         fill("quorvanetd 3 --state-dir STATE put-back")}));
}

// After a failed start (an attach's, whose daemon cannot run) systemd starts the unit again after
// its delay: it is "activating", no daemon answers, and it is stopped around the put-back all
// the same, or systemd would start a daemon between the member's configuration and its chain.
TEST_F(DetachTest, AUnitSystemdRestartsIsStoppedAroundThePutBack) {
    // The first argument is is-active, so $2 tells the two queries apart. The quiet one exits with
    // 3, as for a unit that is not active; it takes the word printed for the other to tell
    // "activating" from stopped.
    s.is_active = "[ \"$2\" = --quiet ] && exit 3; echo activating; exit 3";
    const Ran r = run(FakeDaemon::absent_socket(), state);
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_TRUE(r.out.ends_with(fill("detached from network " + kAttachedTo +
                                     "'s routers: a member again, quorvanetd restarted with it\n")))
        << r.out;
    EXPECT_EQ(text_of(config), kMember);
    // The put-back stands between stop and start, so systemd runs no daemon while the chain is put
    // back. reset-failed clears the failures systemd has counted for the unit, which could
    // otherwise make it refuse the start.
    EXPECT_EQ(s.shims.calls(),
              (std::vector<std::string>{fill("quorvanetd 2 check MEMBER"),
                                        "systemctl 3 is-active --quiet quorvanetd",
                                        "systemctl 2 is-active quorvanetd", "systemctl 2 stop quorvanetd",
                                        fill("quorvanetd 3 --state-dir STATE put-back"),
                                        "systemctl 2 reset-failed quorvanetd",
                                        "systemctl 2 start quorvanetd"}));
}

// Killed after the member's configuration was installed and before the put-back: the member's
// text in place, the .member and .attached copies beside it, the chain still kept. Run again, it
// finishes as the first run would have.
TEST_F(DetachTest, ADetachKilledBeforeItsPutBackIsTakenUpAgain) {
    // SetUp has left the ".member" copy and the chain; these two lines make up the rest of the
    // interrupted state. The network named in the expected text can then come from the ".attached"
    // copy alone, as the configuration no longer has it.
    put(config, kMember);
    put(attached, kAttached);
    const Ran r = run(FakeDaemon::absent_socket(), state);
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(
        r.out,
        fill("put back: network " + kLeft + "'s chain, in STATE\n" + kKeptLine + "detached from network " +
             kAttachedTo +
             "'s routers: a member again in CONFIG, which quorvanetd takes at its next start (no service "
             "runs it here now)\n"));
    EXPECT_EQ(text_of(config), kMember);
    EXPECT_EQ(text_of(attached), kAttached);
    EXPECT_EQ(etc_names(), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.attached"}));
}

TEST_F(DetachTest, WithAServiceItIsRestartedAroundThePutBack) {
    s.running(true);
    // Exits with 9 while the marker of a running service exists, so the put-back succeeds only
    // after the stop. $5 is the id after --network.
    s.put_back = "[ -e '" + s.active.string() + "' ] && exit 9; echo \"put back: $5's chain\"";
    // The status names the state directory and the kept chain; the notice is acknowledged.
    FakeDaemon d({Act::answer(status_answer({kLeft})), Act::answer(kTold)});
    const auto network = control::network_id_parse(kLeft).value();
    // No state directory is given: the STATE in the calls below is the one the status answer
    // names.
    const Ran r = run(d.socket(), std::nullopt, network);
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.out,
              fill("stopping\nput back: " + kLeft + "'s chain\n" + kKeptLine + "detached from network " +
                   kAttachedTo + "'s routers: a member again, quorvanetd restarted with it\n"));
    EXPECT_EQ(text_of(config), kMember);
    // The quiet query finds the unit active, so the second is-active of the runs without a service
    // does not occur.
    EXPECT_EQ(s.shims.calls(), (std::vector<std::string>{
                                   fill("quorvanetd 2 check MEMBER"),
                                   "systemctl 3 is-active --quiet quorvanetd", "systemctl 2 stop quorvanetd",
                                   fill("quorvanetd 5 --state-dir STATE put-back --network " + kLeft),
                                   "systemctl 2 reset-failed quorvanetd", "systemctl 2 start quorvanetd"}));
    EXPECT_EQ(d.requests(),
              (std::vector<std::string>{"{\"request\":\"status\"}\n", "{\"request\":\"restarting\"}\n"}));
}

// Each refusal comes before anything is written: the configuration and its folder are as they were.
TEST_F(DetachTest, RefusalsChangeNothing) {
    const std::string only_attached =
        "this device attaches to network " + kAttachedTo +
        "'s routers, and holds no network it left here to return to (no MEMBER and no chain under STATE/left): it "
        "only ever attached. `quorvanet stop` gives this computer its own connection back, until `quorvanet "
        "start`; uninstalling Kelvora gives it back for good";
    const std::string not_attached =
        "this node is not attached (CONFIG has no [access] network): there is nothing to detach from";
    // change alters the files or snippets after the setup, and is null when something else makes
    // the case. A non-empty daemon list asks for a status answer; its first entry is replaced in
    // the loop.
    struct Case {
        std::string what;
        std::function<void(DetachTest&)> change;
        std::vector<Act> daemon;
        std::string outcome;
        std::string unit = "quorvanetd";
    };
    // The cases with the member's text in the configuration each lack one part of what
    // ADetachKilledBeforeItsPutBackIsTakenUpAgain sets up, so they must not be taken for an
    // interrupted detach.
    const std::vector<Case> cases = {
        {"no [access] table",
         [](DetachTest& t) { put(t.config, "[interface]\nenabled = true\n"); },
         {},
         not_attached},
        {"no network in it",
         [](DetachTest& t) { put(t.config, "[access]\nserve = true\n"); },
         {},
         not_attached},
        // As a detach killed before its put-back leaves it, but for one file: not taken up again.
        {"the member's text in place, and no .attached copy",
         [](DetachTest& t) { put(t.config, kMember); },
         {},
         not_attached},
        {"the member's text in place, the .attached copy, no kept chain",
         [](DetachTest& t) {
             put(t.config, kMember);
             put(t.attached, kAttached);
             fs::remove(t.state / "left" / (kLeft + ".chain"));
         },
         {},
         not_attached},
        {"the .attached copy, and a configuration other than the member's",
         [](DetachTest& t) {
             // One added line makes the text differ from the ".member" copy, which is enough for
             // the run not to be taken up.
             put(t.config, kMember + "# edited\n");
             put(t.attached, kAttached);
         },
         {},
         not_attached},
        {"a network that is no string",
         [](DetachTest& t) { put(t.config, "[access]\nnetwork = 5\n"); },
         {},
         not_attached},
        {"an inline table",
         [](DetachTest& t) { put(t.config, "access = { network = 5 }\n"); },
         {},
         not_attached},
        {"no member configuration", [](DetachTest& t) { fs::remove(t.member); }, {}, only_attached},
        {"no kept chain", [](DetachTest& t) { fs::remove_all(t.state / "left"); }, {}, only_attached},
        {"several kept chains",
         nullptr,
         {Act::answer(std::string())},  // replaced below by a status naming two
         "the chains of several networks are kept (" + kLeft + ", " + std::string(64, 'c') +
             "): name the one to return to with --network"},
        {"the kept configuration refused",
         [](DetachTest& t) { t.s.check = "echo '  Error: bad' >&2; exit 1"; },
         {},
         "quorvanetd refuses the configuration kept for the way back: Error: bad\nnothing changed: this device "
         "stays attached to network " +
             kAttachedTo + "'s routers"},
        {"a daemon started by hand",
         nullptr,
         {Act::answer(std::string())},
         "quorvanetd runs here, and no service runs it (a daemon started by hand): stop it, then detach again; it "
         "takes the configuration at its next start"},
        {"a unit that would be an option", nullptr, {}, "", "-Hhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DetachTest& t = *this;
        SetUp();
        put(config, kAttached);
        put(member, kMember);
        // SetUp does not reset this snippet, so the failing check of one case would carry over
        // into the next.
        s.check = "exit 0";
        if (c.change) c.change(t);
        const std::string before = text_of(config);
        const auto names = etc_names();
        std::vector<Act> acts = c.daemon;
        // For several chains the answer names kLeft and an id of 64 c's that has no file on disk,
        // so the refusal follows from the answer's list.
        if (!acts.empty())
            acts[0] = Act::answer(status_answer(c.what == "several kept chains"
                                                    ? std::vector<std::string>{kLeft, std::string(64, 'c')}
                                                    : std::vector<std::string>{kLeft}));
        FakeDaemon d(acts);
        const Ran r = run(d.socket(), state, std::nullopt, c.unit);
        // systemctl would take a unit beginning with "-" as an option. Just the beginning of this
        // outcome is checked, so the table leaves its field empty.
        if (c.unit.starts_with('-'))
            EXPECT_TRUE(r.outcome.starts_with("the unit \"-Hhost\" begins with \"-\"")) << r.outcome;
        else EXPECT_EQ(r.outcome, fill(c.outcome));
        EXPECT_EQ(text_of(config), before);
        EXPECT_EQ(etc_names(), names);
        const auto calls = s.shims.calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& l) { return l.find("put-back") != std::string::npos; }),
                  0);
        // The next case must count its own calls, not those logged by this one.
        fs::remove(s.shims.log_path());
    }
}

TEST_F(DetachTest, AConfigurationThatIsNoTomlIsNamed) {
    put(config, "[access\nnetwork = 1\n");
    const Ran r = run(FakeDaemon::absent_socket(), state);
    EXPECT_TRUE(r.outcome.starts_with("the configuration: line 1, column ")) << r.outcome;
    EXPECT_EQ(text_of(config), "[access\nnetwork = 1\n");
    put(config, std::string(100000, 'a') + std::string(100000, '.') + " = 1\n");
    EXPECT_TRUE(
        run(FakeDaemon::absent_socket(), state).outcome.starts_with("the configuration: line 1, column "));
    // The header holds 50001 parts. Its bracket is column 1 and part n stands at column 2n, so
    // part 129, the first beyond 128 tables, is at 2 * 129 = 258, the column expected below.
    put(
        config, "[" + [] {
            std::string deep;
            for (int i = 0; i < 50000; ++i) deep += "a.";
            return deep;
        }() + "a]\n");
    EXPECT_EQ(run(FakeDaemon::absent_socket(), state).outcome,
              "the configuration: line 1, column 258: a key nests deeper than 128 tables");
}

// A refused put-back puts the attached configuration back, and the service is started again with
// it; the ".attached" copy goes only when the configuration holds its text again.
TEST_F(DetachTest, ARefusedPutBackIsUndone) {
    const std::string refused =
        "quorvanetd could not put the kept chain back, in STATE: a stored chain is there";
    const std::string stays = "\nthis device stays attached to network " + kAttachedTo +
                              "'s routers: its configuration is as it was, in CONFIG";
    s.put_back = "echo 'a stored chain is there' >&2; exit 1";
    Ran r = run(FakeDaemon::absent_socket(), state);
    EXPECT_EQ(r.outcome, fill(refused + stays));
    EXPECT_EQ(text_of(config), kAttached);
    // The ".attached" copy is gone and the ".member" copy still there, as before the run; the
    // second run below starts from this same layout.
    EXPECT_EQ(etc_names(), (std::vector<std::string>{"quorvanet.toml", "quorvanet.toml.member"}));

    // With a service the same refusal also has to start the unit again: the message says so, and
    // the marker file exists at the end.
    s.running(true);
    FakeDaemon d({Act::answer(status_answer({kLeft})), Act::answer(kTold)});
    r = run(d.socket(), state);
    EXPECT_EQ(r.outcome, fill("quorvanetd was started again: " + refused + stays));
    EXPECT_EQ(text_of(config), kAttached);
    EXPECT_TRUE(fs::exists(s.active));
}

// When even putting the attached configuration back fails, the copy the message points to stays.
TEST_F(DetachTest, WhenTheUndoFailsTheAttachedCopyIsKept) {
    // The script replaces the configuration by a folder of the same name during the put-back. A
    // file cannot be renamed over a folder, so the undo fails with error 21, after the put-back's
    // own "no".
    s.put_back =
        "/bin/rm -f '" + config.string() + "'; /bin/mkdir '" + config.string() + "'; echo no >&2; exit 1";
    const Ran r = run(FakeDaemon::absent_socket(), state);
    EXPECT_EQ(r.outcome,
              fill("quorvanetd could not put the kept chain back, in STATE: no\nand putting the attached "
                   "configuration back failed: Is a directory (os error 21); CONFIG holds "
                   "the member's configuration with no chain to start it, and the attached one is in "
                   "CONFIG.attached: copy it back, as administrator"));
    EXPECT_EQ(text_of(attached), kAttached);
    EXPECT_EQ(text_of(member), kMember);
}

// Two runs at once: the folder's lock makes the second wait for the first, which leaves a member
// configuration that the second finds not attached; neither sees the other half-way.
TEST_F(DetachTest, TwoRunsAtOnceTakeTurns) {
    // Installed once before the threads start, since they share the scripts; run() would install
    // them again in each thread.
    s.install();
    for (int round = 0; round < 20; ++round) {
        put(config, kAttached);
        // A finished detach has used up the ".member" copy, so each round writes it again and
        // removes the ".attached" one.
        put(member, kMember);
        fs::remove(attached);
        std::string outcomes[2];
        auto one = [&](int k) {
            CliRuntime rt;
            std::string out;
            rt.out = ViewOutput::into(out);
            rt.sleep = [](std::chrono::milliseconds) {};
            rt.daemon_program = s.daemon_program.string();
            const qv::Status done = run_command(Cli{FakeDaemon::absent_socket(), false,
                                                    Detach{config, "quorvanetd", state, std::nullopt}},
                                                rt);
            outcomes[k] = done ? "ok" : done.error().joined();
        };
        std::thread a(one, 0), b(one, 1);
        a.join();
        b.join();
        // Either thread may come first. Sorting puts "ok" before "this node ...", so the checks do
        // not depend on which one did.
        std::sort(std::begin(outcomes), std::end(outcomes));
        EXPECT_EQ(outcomes[0], "ok") << round;
        EXPECT_EQ(outcomes[1],
                  fill("this node is not attached (CONFIG has no [access] network): there is nothing to "
                       "detach from"))
            << round;
        EXPECT_EQ(text_of(config), kMember) << round;
        EXPECT_EQ(text_of(attached), kAttached) << round;
    }
}

TEST(KeptChains, OnlyChainFilesNamedByANetworkIdCount) {
    test::TempDir dir{"qv-kept"};
    const std::string upper(64, 'A');
    // Of these names the first alone counts: the others have 63 digits, a "g" that is no hex
    // digit, a wrong ending or no id at all. The first, in capitals, is reported in small letters,
    // as the expected list shows.
    for (const std::string& name :
         {upper + ".chain", std::string(63, 'a') + ".chain", std::string(63, 'a') + "g.chain",
          std::string(64, 'b') + ".chain.old", std::string(64, 'c') + ".chains", std::string("notes")})
        std::ofstream(dir.path() / name);
    // A folder with a fitting name counts too: the name decides, not the kind of entry.
    fs::create_directory(dir.path() / (std::string(64, 'd') + ".chain"));
    auto kept = kept_chain_networks(dir.path());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'd')}));
    // A folder that does not exist gives an empty list and no error.
    EXPECT_TRUE(kept_chain_networks(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace qv::cli
