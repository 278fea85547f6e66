// The built quorvanetd program, run as a child process: command line, exit statuses, the
// failure report, `check`, `id` and the state directory's lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "control/apply.hpp"
#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "daemon/config/load.hpp"
#include "daemon/state.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Program : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the program with `args` and exactly the environment `env` (plus QUORVANET_LOG unless given).
    Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(QUORVANETD_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(QUORVANETD_PATH, argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    }

    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
};

TEST_F(Program, VersionAndHelpExitZero) {
    auto v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "quorvanetd 0.0.0+1f03fbd5\n");
    auto v2 = run({"-V"});
    EXPECT_EQ(v2.out, v.out);
    for (auto args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        auto h = run(args);
        EXPECT_EQ(h.status, 0);
        EXPECT_TRUE(h.out.starts_with("quorvanet node daemon\n")) << h.out;
        EXPECT_NE(h.out.find("Check a configuration file"), std::string::npos);
        EXPECT_TRUE(h.err.empty());
    }
    auto sub = run({"help", "put-back"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("--network <NETWORK>"), std::string::npos) << sub.out;
}

TEST_F(Program, RefusedCommandLinesExitTwo) {
    auto none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.starts_with("quorvanet node daemon\n")) << none.err;
    EXPECT_TRUE(none.out.empty());

    for (auto args : {std::vector<std::string>{"--state-dir", "/x"}, {"frobnicate"}, {"id", "--bogus"}, {"check"},
                      {"put-back", "--network", std::string(63, 'a')}, {"put-back", "--network", "word"},
                      {"--state-dir"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_NE(r.err.find("Usage: quorvanetd"), std::string::npos) << r.err;
    }
    auto bad = run({"put-back", "--network", "word"});
    EXPECT_NE(bad.err.find("a network id is 64 hexadecimal characters"), std::string::npos) << bad.err;
    auto missing = run({"--state-dir", "/x"});
    EXPECT_NE(missing.err.find("requires a subcommand"), std::string::npos) << missing.err;
}

TEST_F(Program, CheckReportsTheFirstFaultWithItsContexts) {
    struct Broken {
        std::string text;
        std::string second;  // the first cause: "parsing the configuration" or "invalid configuration"
        std::string last;    // the last line of the report
    };
    const std::vector<Broken> table{
        {"announce_interval = 0\n", "invalid configuration", "announce_interval must be at least 1 second"},
        {"[interface]\nmtu = 70000\n", "parsing the configuration", "invalid value: integer `70000`, expected u16"},
        {"[dns]\nservers = \"EXIT\"\n", "parsing the configuration", "\"EXIT\": [dns] servers are addresses, or \"exit\""},
        {"chain = \"x\"\nChain = 1\n", "parsing the configuration",
         "unknown field `Chain`, expected one of `chain`, `announce_interval`, `interface`, `endpoint`, `hint`, "
         "`forwarding`, `route`, `set`, `dns`, `resolver`, `socks`, `uplink`, `lan`, `access`"},
        {"[endpoint]\npacket_threshold = 2\n", "invalid configuration", "[endpoint] packet_threshold is at least 3 (RFC 9002's)"},
        {"[[route]]\nvia = \"a\"\nannounce_interval = 0\n", "parsing the configuration",
         "unknown field `announce_interval`, expected one of `prefix`, `to`, `via`"},
    };
    for (const auto& b : table) {
        fs::path p = write("broken.toml", b.text);
        auto r = run({"check", p.string()});
        EXPECT_EQ(r.status, 1) << b.text;
        EXPECT_TRUE(r.out.empty());
        std::string head = "Error: in " + p.string() + "\n\nCaused by:\n    0: " + b.second + "\n    1: ";
        EXPECT_TRUE(r.err.starts_with(head)) << r.err;
        std::string tail = b.last + "\n";
        EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
    }
    // The place in the file, each further line of the cause indented under its first.
    fs::path p = write("mtu.toml", "[interface]\nmtu = 70000\n");
    EXPECT_EQ(run({"check", p.string()}).err,
              "Error: in " + p.string() +
                  "\n\nCaused by:\n"
                  "    0: parsing the configuration\n"
                  "    1: TOML parse error at line 2, column 7\n"
                  "         |\n"
                  "       2 | mtu = 70000\n"
                  "         |       ^^^^^\n"
                  "       invalid value: integer `70000`, expected u16\n");
}

TEST_F(Program, CheckAcceptsAValidFileAndKeepsThePathAsGiven) {
    write("ok.toml", "announce_interval = 60\n[interface]\nname = \"qv1\"\n");
    pid_t pid = fork();
    if (pid == 0) {
        // A relative path, printed as it was passed.
        if (chdir(dir_.c_str()) != 0) _exit(3);
        execl(QUORVANETD_PATH, QUORVANETD_PATH, "check", "ok.toml", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto r = run({"check", write("ok2.toml", "")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (dir_ / "ok2.toml").string() + ": a configuration quorvanetd runs with\n");
    auto d = run({"check", write("default.toml", std::string(config::kDefaultConfigText))});
    EXPECT_EQ(d.status, 0) << d.err;
}

TEST_F(Program, CheckOfAMissingFileIsAReadingError) {
    fs::path p = dir_ / "missing.toml";
    auto r = run({"check", p.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: reading " + p.string() + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // check has no environment variable
    auto env = run({"check"}, {"QUORVANET_CONFIG=" + p.string()});
    EXPECT_EQ(env.status, 2);
}

TEST_F(Program, IdCreatesTheIdentityOnceAndPrintsItAgain) {
    fs::path state = dir_ / "state" / "deeper";
    auto first = run({"--state-dir", state.string(), "id"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.out.size(), 65u);
    EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_NE(first.err.find("INFO quorvanetd::identity: generated new node identity path=" + (state / "node.key").string()),
              std::string::npos)
        << first.err;
    struct stat st {};
    ASSERT_EQ(stat((state / "node.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(state / "quorvanetd.lock"));

    // The option after the subcommand's name, and from the environment: the same id, no new key.
    auto again = run({"id", "--state-dir", state.string()});
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err.find("generated"), std::string::npos);
    auto env = run({"id"}, {"QUORVANET_STATE_DIR=" + state.string()});
    EXPECT_EQ(env.out, first.out);
}

TEST_F(Program, IdRefusesAKeyOfTheWrongLength) {
    fs::create_directories(dir_ / "s");
    for (std::size_t n : {0, 31, 33}) {
        write("s/node.key", std::string(n, 'k'));
        auto r = run({"--state-dir", (dir_ / "s").string(), "id"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + (dir_ / "s" / "node.key").string() + " must contain exactly 32 bytes\n");
        EXPECT_EQ(fs::file_size(dir_ / "s" / "node.key"), n);
    }
}

TEST_F(Program, ASecondProcessIsRefusedTheLock) {
    fs::path state = dir_ / "locked";
    auto lock = state_dir_lock(state);
    ASSERT_TRUE(lock) << lock.error().joined();
    auto r = run({"--state-dir", state.string(), "run", "-c", (dir_ / "c.toml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: another quorvanetd runs with this node's state (" + state.string() + "): stop it first\n");
    EXPECT_FALSE(fs::exists(dir_ / "c.toml"));  // nothing read or written after the lock
}

TEST_F(Program, LogFilterFromTheEnvironment) {
    fs::path state = dir_ / "st";
    auto quiet = run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG="});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    fs::remove_all(state);
    auto bad = run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG=info,=nonsense"});
    EXPECT_NE(bad.err.find(" INFO quorvanetd::identity: generated new node identity"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find('\x1b'), std::string::npos);  // not a terminal: no colour
    fs::remove_all(state);
    auto warn = run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG=warn"});
    EXPECT_TRUE(warn.err.empty());
}

TEST_F(Program, RunWritesTheDefaultConfigurationWhenThereIsNone) {
    fs::path cfg = dir_ / "etc" / "quorvanet.toml";
    auto r = run({"--state-dir", (dir_ / "state").string(), "run", "--config", cfg.string()});
    EXPECT_EQ(slurp(cfg), config::kDefaultConfigText);
    EXPECT_NE(r.err.find("INFO quorvanetd::config: wrote a default configuration; `quorvanet exit <member>` chooses an "
                         "exit path=" + cfg.string()),
              std::string::npos)
        << r.err;
}

TEST_F(Program, RunRefusesAConfigurationPathItCannotLookAt) {
    // A path under a file: not "missing", so no default is written and the start fails.
    write("plain", "x");
    fs::path cfg = dir_ / "plain" / "quorvanet.toml";
    auto r = run({"--state-dir", (dir_ / "state").string(), "run", "-c", cfg.string()}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: reading " + cfg.string() + "\n\nCaused by:\n    Not a directory (os error 20)\n");
}

std::string fixture_text() { return slurp(std::string(QV_SOURCE_DIR) + "/tests/control/data/fixture_chain.txt"); }
std::string fixture_network() {
    auto chain = control::chain_from_text<control::Definition>(fixture_text());
    return chain ? control::network_id_to_text(chain->network()) : "?";
}

TEST_F(Program, PutAsideThenPutBack) {
    fs::path state = dir_ / "s";
    fs::create_directories(state);
    const std::string net = fixture_network();
    ASSERT_EQ(net.size(), 64u);
    std::vector<std::string> env{"QUORVANET_LOG="};

    auto nothing = run({"--state-dir", state.string(), "put-aside"}, env);
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "in no network: nothing to put aside\n");

    write("s/chain", fixture_text());
    write("s/access.ticket", "t");
    auto aside = run({"--state-dir", state.string(), "put-aside"}, env);
    EXPECT_EQ(aside.status, 0) << aside.err;
    fs::path kept = state / "left" / (net + ".chain");
    EXPECT_EQ(aside.out, "put aside: network " + net + "'s chain, kept in " + kept.string() +
                             "\nput aside: the registrar's ticket of the attachment before\n");
    EXPECT_EQ(slurp(kept), fixture_text());
    EXPECT_FALSE(fs::exists(state / "chain"));
    EXPECT_FALSE(fs::exists(state / "access.ticket"));

    auto back = run({"--state-dir", state.string(), "put-back"}, env);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "put back: network " + net + "'s chain, in " + (state / "chain").string() + "\n");
    EXPECT_EQ(slurp(state / "chain"), fixture_text());
    EXPECT_FALSE(fs::exists(kept));

    auto again = run({"--state-dir", state.string(), "put-back", "--network", net}, env);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Error: this node holds a stored chain already (" + (state / "chain").string() +
                             "): it is a member, and nothing is put back\n");
}

TEST_F(Program, PutBackChoosesAmongKeptChains) {
    fs::path state = dir_ / "s";
    fs::create_directories(state / "left");
    const std::string net = fixture_network();
    std::string upper = net;
    for (auto& c : upper) c = char(std::toupper(c));
    const std::string other(64, '0');  // a name that does not match what the file holds
    write("s/left/" + net + ".chain", fixture_text());
    write("s/left/" + other + ".chain", fixture_text());
    write("s/left/notes.txt", "x");
    std::vector<std::string> env{"QUORVANET_LOG="};

    auto several = run({"--state-dir", state.string(), "put-back"}, env);
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.err, "Error: the chains of several networks are kept here (" + other + ", " + net +
                               "): name one with --network\n");

    auto wrong = run({"--state-dir", state.string(), "put-back", "--network", other}, env);
    EXPECT_EQ(wrong.status, 1);
    fs::path wrong_path = state / "left" / (other + ".chain");
    EXPECT_EQ(wrong.err, "Error: " + wrong_path.string() + " holds network " + net + "'s chain, not " + other + "'s\n");
    EXPECT_TRUE(fs::exists(wrong_path));

    auto none = run({"--state-dir", state.string(), "put-back", "--network", std::string(64, '1')}, env);
    EXPECT_EQ(none.err, "Error: no chain of network " + std::string(64, '1') + " is kept here\n");

    auto ok = run({"--state-dir", state.string(), "put-back", "--network", upper}, env);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(fs::exists(state / "chain"));
    EXPECT_TRUE(fs::exists(wrong_path));
}

TEST_F(Program, PutAsideRefusesACorruptChainAndMovesNothing) {
    fs::path state = dir_ / "s";
    fs::create_directories(state);
    write("s/chain", "not a block\n");
    write("s/access.ticket", "t");
    auto r = run({"--state-dir", state.string(), "put-aside"}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: the stored chain in " + (state / "chain").string() + "\n\nCaused by:\n    "))
        << r.err;
    EXPECT_TRUE(fs::exists(state / "chain"));
    EXPECT_TRUE(fs::exists(state / "access.ticket"));
}

TEST_F(Program, PutBackWithNothingKept) {
    fs::path state = dir_ / "s";
    auto r = run({"--state-dir", state.string(), "put-back"}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no network's chain is kept in " + (state / "left").string() +
                         ": this node left none by attaching\n");
}

TEST_F(Program, PutAsideIsRefusedWhileTheLockIsHeld) {
    fs::path state = dir_ / "s";
    auto lock = state_dir_lock(state);
    ASSERT_TRUE(lock);
    write("s/chain", fixture_text());
    auto r = run({"--state-dir", state.string(), "put-aside"}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: another quorvanetd runs with this node's state (" + state.string() + "): stop it first\n");
    EXPECT_TRUE(fs::exists(state / "chain"));
}

TEST_F(Program, ChainFileReading) {
    config::Config c;
    EXPECT_EQ(*config::config_read_chain_file(c), std::nullopt);
    c.chain = dir_ / "missing.chain";
    auto missing = config::config_read_chain_file(c);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().joined(),
              "reading the chain file " + c.chain->string() + ": No such file or directory (os error 2)");
    c.chain = write("empty.chain", "\n# only a comment\n\n");
    auto empty = config::config_read_chain_file(c);
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)->empty());
    c.chain = write("bad.chain", "zzzz\n");
    auto bad = config::config_read_chain_file(c);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain().front(), "the chain file " + c.chain->string());
    c.chain = write("good.chain", fixture_text());
    auto good = config::config_read_chain_file(c);
    ASSERT_TRUE(good) << good.error().joined();
    EXPECT_EQ((*good)->size(), 5u);
}

}  // namespace
}  // namespace qv::daemon
