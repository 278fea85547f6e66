// The built quorvanetd program, run as a child process: command line, exit statuses, the
// failure report, `check`, `id` and the state directory's lock.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/version.hpp"
#include "control/apply.hpp"
#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "daemon/config/load.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/state/state_dir.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

// Each test starts the built program as a real child process and judges it from outside, by its
// exit status, its two output streams and the files it leaves behind. The fixture gives every test
// a temporary folder of its own; run and run_as fork, redirect the child's streams into two files
// there, execute the program and hand back an Outcome once it has ended. Expected texts are mostly
// compared whole, so a change of wording in a report must be made here too. A few tests also call
// the daemon's own functions in this process, to hold its lock, to load its key or to read a chain
// file.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads in binary, so NUL bytes and line ends arrive unchanged. A file that cannot be opened gives
// an empty string, not an error, so a comparison with an empty text does not tell a missing file
// from an empty one.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fixture object is built anew for each test, so the folder and a changed program_ never carry
// over to the next one. Within one test the folder is shared by all runs, and each run replaces
// the captured output of the one before.
class Program : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qvd-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Where the child's standard output goes: a file the test reads, /dev/full, or nowhere (closed).
    enum class Stdout { file, full, closed };
    // Callers fill this both by name and by position, for example {Stdout::file, {}, 150 MiB}, so
    // the order of the fields is part of its use. The defaults ask for nothing special, which is
    // what run passes.
    struct How {
        Stdout out = Stdout::file;
        fs::path cwd;            // empty: the test's own
        std::size_t memory = 0;  // the child's address-space limit in bytes; 0: none
        int umask = -1;          // the child's umask; -1: the test's
    };

    // Runs the program with `args` and exactly the environment `env`.
    Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return run_as({}, args, env);
    }

    // The child prepares its streams, network namespace, folder, umask and memory limit before it
    // executes the program, so none of these change the test process. It leaves with 126 when the
    // preparation fails and 127 when the program cannot be started, apart from the 0, 1 and 2 that
    // the tests expect of the program itself. The arguments are taken by value because execve
    // wants pointers to mutable characters.
    Outcome run_as(How how, std::vector<std::string> args, std::vector<std::string> env = {}) {
        fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        // With Stdout::full the child never opens this file, so without emptying it here the
        // Outcome would carry the text of an earlier run.
        std::ofstream(out, std::ios::trunc).close();
        pid_t pid = fork();
        if (pid == 0) {
            // The closed case opens the ordinary file too and gives descriptor 1 up later, once
            // both streams are in place.
            int o = how.out == Stdout::full ? ::open("/dev/full", O_WRONLY)
                                            : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            ::close(o);
            ::close(e);
            // Closing comes after standard error has been opened, since open hands out the lowest
            // free number and would otherwise put that file on descriptor 1. The program then
            // starts with 1 free, so a file it opens itself can land there.
            if (how.out == Stdout::closed) ::close(1);
            // As root, a network namespace of its own: a `run` that gets as far as the kernel's
            // rules or the endpoint's port touches none of the host's.
            if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) _exit(126);
            if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
            if (how.umask >= 0) ::umask(static_cast<mode_t>(how.umask));
            // The limit survives execve and so binds the program. Soft and hard limit are the
            // same, so an unprivileged program cannot raise its own again.
            if (how.memory != 0) {
                struct rlimit limit {
                    how.memory, how.memory
                };
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
            }
            // The named string keeps the characters alive until execve has copied them. Both
            // arrays need a closing null pointer. The environment holds just what the test passed,
            // so a QUORVANET_ variable set in the shell that runs the tests cannot change a
            // result.
            const std::string program = program_.string();
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            // _exit skips the exit handlers and the buffered output that the child inherited from
            // the test program, which would otherwise run or be printed twice.
            _exit(127);
        }
        int status = 0;
        // Reading the files after the child has ended gives the complete output, and since they
        // are files and not pipes, a long report cannot fill a buffer and stall the child.
        waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status and is reported as -1, so an abort is never
        // mistaken for an orderly failure with status 1.
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    }

    // The name may contain folders, as in "s/chain", but they must exist already: the stream does
    // not create them, and a failed open goes unreported here. The returned path can be passed
    // straight on as an argument.
    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
    fs::path program_ = QUORVANETD_PATH;  // the program that `run` starts
};

// One version everywhere: the project's, with the commit after a `+`, in the daemon's and the
// tool's version output and in what the daemon announces to the other members.
TEST_F(Program, TheDaemonTheToolAndTheAnnouncementsGiveOneVersion) {
    const std::string version(version_text());
    const std::string cmake = slurp(fs::path(QV_SOURCE_DIR) / "CMakeLists.txt");
    // Read by hand: std::regex trips g++ 12's maybe-uninitialized under the sanitizers.
    const std::string_view key = "project(quorvanet VERSION ";
    const auto at = cmake.find(key);
    ASSERT_NE(at, std::string::npos);
    const auto from = at + key.size();
    // Takes the run of digits and dots that follows the key. Should the file end right there, npos
    // minus the start is still longer than what is left, and substr stops at the end.
    const std::string declared = cmake.substr(from, cmake.find_first_not_of("0123456789.", from) - from);
    ASSERT_FALSE(declared.empty());
    ASSERT_EQ(version.substr(0, declared.size()), declared) << version;
    const std::string commit = version.substr(declared.size());
    // What follows the declared version is either nothing or exactly nine characters, a plus sign
    // and eight lowercase hexadecimal digits. The search starts at index 1 to pass over the plus
    // sign.
    EXPECT_TRUE(commit.empty() || (commit.size() == 9 && commit[0] == '+' &&
                                   commit.find_first_not_of("0123456789abcdef", 1) == std::string::npos))
        << version;
    EXPECT_EQ(run({"--version"}).out, "quorvanetd " + version + "\n");
    // From here on run starts the command line tool, which is expected in the same folder as the
    // daemon. It names itself quorvanet-cli in its version line although its file is called
    // quorvanet.
    program_ = fs::path(QUORVANETD_PATH).parent_path() / "quorvanet";
    const Outcome v = run({"-V"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "quorvanet-cli " + version + "\n");
    EXPECT_EQ(software_text(), "quorvanetd " + version);
}

TEST_F(Program, VersionAndHelpExitZero) {
    auto v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "quorvanetd " + std::string(version_text()) + "\n");
    auto v2 = run({"-V"});
    EXPECT_EQ(v2.out, v.out);
    // The first element spells out its type so that the list can be deduced; the other braces then
    // convert to the same vector type. All three spellings must print to standard output and leave
    // standard error empty.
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

// Status 2 means that the command line was not understood, while 1 is kept for a command that was
// understood and then failed. A call without arguments gets the help text on standard error
// instead of an "error: " line, so it is checked apart from the table.
TEST_F(Program, RefusedCommandLinesExitTwo) {
    auto none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.starts_with("quorvanet node daemon\n")) << none.err;
    EXPECT_TRUE(none.out.empty());

    // The network id of 63 characters is one short of the required 64, so the length is checked
    // and not just the alphabet. "--state-dir" appears once with a value but no subcommand and
    // once without its value.
    for (auto args : {std::vector<std::string>{"--state-dir", "/x"},
                      {"frobnicate"},
                      {"id", "--bogus"},
                      {"check"},
                      {"put-back", "--network", std::string(63, 'a')},
                      {"put-back", "--network", "word"},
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
    // Faults show up in two stages. A value of the wrong type or an unknown field stops the
    // parsing: 70000 does not fit a u16, whose largest value is 65535. A value that parses but
    // lies outside its range, such as a packet_threshold of 2, is refused afterwards as an invalid
    // configuration. In the last row announce_interval follows a [[route]] header, so in TOML it
    // belongs to that route and is measured against the route's fields.
    const std::vector<Broken> table{
        {"announce_interval = 0\n", "invalid configuration", "announce_interval must be at least 1 second"},
        {"[interface]\nmtu = 70000\n", "parsing the configuration",
         "invalid value: integer `70000`, expected u16"},
        {"[dns]\nservers = \"EXIT\"\n", "parsing the configuration",
         "\"EXIT\": [dns] servers are addresses, or \"exit\""},
        {"chain = \"x\"\nChain = 1\n", "parsing the configuration",
         "unknown field `Chain`, expected one of `chain`, `announce_interval`, `interface`, `endpoint`, `hint`, "
         "`forwarding`, `route`, `set`, `dns`, `resolver`, `socks`, `uplink`, `lan`, `access`"},
        {"[endpoint]\npacket_threshold = 2\n", "invalid configuration",
         "[endpoint] packet_threshold is at least 3 (RFC 9002's)"},
        {"[[route]]\nvia = \"a\"\nannounce_interval = 0\n", "parsing the configuration",
         "unknown field `announce_interval`, expected one of `prefix`, `to`, `via`"},
    };
    for (const auto& b : table) {
        fs::path p = write("broken.toml", b.text);
        auto r = run({"check", p.string()});
        EXPECT_EQ(r.status, 1) << b.text;
        EXPECT_TRUE(r.out.empty());
        // Two causes are numbered from 0, while a single cause stands without a number, as in the
        // report for a missing file. Only the start and the end are compared here, because a
        // parsing error puts the quoted line between them.
        std::string head = "Error: in " + p.string() + "\n\nCaused by:\n    0: " + b.second + "\n    1: ";
        EXPECT_TRUE(r.err.starts_with(head)) << r.err;
        std::string tail = b.last + "\n";
        EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
    }
    // The place in the file, each further line of the cause indented under its first.
    fs::path p = write("mtu.toml", "[interface]\nmtu = 70000\n");
    // The column counts from 1: in "mtu = 70000" the value starts at the seventh character, and
    // five carets cover its five digits.
    EXPECT_EQ(run({"check", p.string()}).err, "Error: in " + p.string() +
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
        // execl passes on the test's own environment and output streams, so this child is judged
        // by its status alone; the printed text is compared for the runs below, which go through
        // run.
        execl(QUORVANETD_PATH, QUORVANETD_PATH, "check", "ok.toml", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // An empty file passes because no key is required.
    auto r = run({"check", write("ok2.toml", "")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (dir_ / "ok2.toml").string() + ": a configuration quorvanetd runs with\n");
    auto d = run({"check", write("default.toml", std::string(config::kDefaultConfigText))});
    EXPECT_EQ(d.status, 0) << d.err;
    // A character device that reads as empty is the empty file.
    auto null = run({"check", "/dev/null"});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(null.out, "/dev/null: a configuration quorvanetd runs with\n");
}

// A file that cannot be read gives status 1 with the system's reason. In the second run the path
// comes only through the environment: if check looked there, it would fail on the missing file
// with 1, so the 2 shows that the argument is still lacking.
TEST_F(Program, CheckOfAMissingFileIsAReadingError) {
    fs::path p = dir_ / "missing.toml";
    auto r = run({"check", p.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: reading " + p.string() +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // check has no environment variable
    auto env = run({"check"}, {"QUORVANET_CONFIG=" + p.string()});
    EXPECT_EQ(env.status, 2);
}

TEST_F(Program, IdCreatesTheIdentityOnceAndPrintsItAgain) {
    // Neither of the two folder levels exists yet, so id has to create the whole path.
    fs::path state = dir_ / "state" / "deeper";
    auto first = run({"--state-dir", state.string(), "id"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The output is 64 hexadecimal digits and a line break. The next check finds the first other
    // character at index 64, which leaves the line break as the only one.
    ASSERT_EQ(first.out.size(), 65u);
    EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_NE(first.err.find("INFO quorvanetd::identity: generated new node identity path=" +
                             (state / "node.key").string()),
              std::string::npos)
        << first.err;
    // The key file holds 32 raw bytes, readable by its owner alone, in a folder closed to others.
    // No lock file appears, so id does not take the state directory's lock.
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
    // The lengths are the neighbours of 32 and zero. An empty key file counts as a broken key and
    // not as a missing one, and the size check after each run shows that the refused file was not
    // replaced by a fresh key.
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
    // The test process itself plays the running daemon, and the variable keeps the lock's result
    // alive while the child runs. A start that came past the lock would write a default
    // configuration at the given path, so the absence of c.toml shows that the lock is taken
    // first.
    auto lock = state_dir_lock(state);
    ASSERT_TRUE(lock) << lock.error().joined();
    auto r = run({"--state-dir", state.string(), "run", "-c", (dir_ / "c.toml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: another quorvanetd runs with this node's state (" + state.string() +
                         "): stop it first\n");
    EXPECT_FALSE(fs::exists(dir_ / "c.toml"));  // nothing read or written after the lock
}

// The message looked for is logged only when a key is generated, so the state directory is removed
// before each further run; otherwise silence would prove nothing. An empty variable turns logging
// off, a malformed directive leaves the valid "info" beside it in force, and "warn" hides the
// message.
TEST_F(Program, LogFilterFromTheEnvironment) {
    fs::path state = dir_ / "st";
    auto quiet = run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG="});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    fs::remove_all(state);
    auto bad = run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG=info,=nonsense"});
    EXPECT_NE(bad.err.find(" INFO quorvanetd::identity: generated new node identity"), std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.err.find('\x1b'), std::string::npos);  // not a terminal: no colour
    fs::remove_all(state);
    auto warn = run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG=warn"});
    EXPECT_TRUE(warn.err.empty());
}

TEST_F(Program, RunWritesTheDefaultConfigurationWhenThereIsNone) {
    // The folder "etc" does not exist beforehand, so writing the default also has to create the
    // configuration's parent folder.
    fs::path cfg = dir_ / "etc" / "quorvanet.toml";
    // A socket path under a plain file ends the start after the configuration, before it would
    // serve (a whole run is the netns tests').
    write("plain", "x");
    auto r = run({"--state-dir", (dir_ / "state").string(), "run", "--config", cfg.string(), "--socket",
                  (dir_ / "plain" / "d.sock").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: creating " + (dir_ / "plain").string()), std::string::npos) << r.err;
    EXPECT_EQ(slurp(cfg), config::kDefaultConfigText);
    EXPECT_NE(
        r.err.find(
            "INFO quorvanetd::config: wrote a default configuration; `quorvanet exit <member>` chooses an "
            "exit path=" +
            cfg.string()),
        std::string::npos)
        << r.err;
}

TEST_F(Program, RunRefusesAConfigurationPathItCannotLookAt) {
    // A path under a file: not "missing", so no default is written and the start fails.
    write("plain", "x");
    fs::path cfg = dir_ / "plain" / "quorvanet.toml";
    auto r = run({"--state-dir", (dir_ / "state").string(), "run", "-c", cfg.string()}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: reading " + cfg.string() + "\n\nCaused by:\n    Not a directory (os error 20)\n");
}

std::string fixture_text() {
    return slurp(std::string(QV_SOURCE_DIR) + "/tests/control/data/fixture_chain.txt");
}
// A fixture that does not parse gives "?", which has one character. The test that checks for 64
// characters therefore stops with a clear failure instead of building wrong paths from it.
std::string fixture_network() {
    auto chain = control::chain_from_text<control::Definition>(fixture_text());
    return chain ? control::network_id_to_text(chain->network()) : "?";
}

TEST_F(Program, PutAsideThenPutBack) {
    fs::path state = dir_ / "s";
    fs::create_directories(state);
    const std::string net = fixture_network();
    ASSERT_EQ(net.size(), 64u);
    // With the log silenced, standard error holds nothing but the report, so it can be compared
    // whole.
    std::vector<std::string> env{"QUORVANET_LOG="};

    auto nothing = run({"--state-dir", state.string(), "put-aside"}, env);
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "in no network: nothing to put aside\n");

    write("s/chain", fixture_text());
    write("s/access.ticket", "t");
    // The folder of kept chains is private like the state directory, whatever the umask.
    auto aside = run_as({.out = Stdout::file, .cwd = {}, .memory = 0, .umask = 0},
                        {"--state-dir", state.string(), "put-aside"}, env);
    EXPECT_EQ(aside.status, 0) << aside.err;
    struct stat left {};
    // lstat looks at the entry itself and would not follow a link. The mask 07777 includes the
    // set-id and sticky bits, and as the child ran with umask 0, the mode 0700 has to come from
    // the program.
    ASSERT_EQ(::lstat((state / "left").c_str(), &left), 0);
    EXPECT_EQ(left.st_mode & 07777, 0700u);
    // The kept file is named after the network's id. The line about the ticket is printed because
    // access.ticket was there; a put-aside without one prints the first line alone.
    fs::path kept = state / "left" / (net + ".chain");
    EXPECT_EQ(aside.out, "put aside: network " + net + "'s chain, kept in " + kept.string() +
                             "\nput aside: the registrar's ticket of the attachment before\n");
    EXPECT_EQ(slurp(kept), fixture_text());
    EXPECT_FALSE(fs::exists(state / "chain"));
    EXPECT_FALSE(fs::exists(state / "access.ticket"));

    // No network is named: with a single kept chain there is nothing to choose. The chain moves
    // back, so the kept copy is gone afterwards.
    auto back = run({"--state-dir", state.string(), "put-back"}, env);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "put back: network " + net + "'s chain, in " + (state / "chain").string() + "\n");
    EXPECT_EQ(slurp(state / "chain"), fixture_text());
    EXPECT_FALSE(fs::exists(kept));

    // The kept file no longer exists at this point, so this message, and not the one about a chain
    // that is not kept, shows that the stored chain is looked for first.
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
    // Both chain files are listed by the name they carry, while notes.txt is left out. The id of
    // 64 zeros comes before any other id in sorted order.
    EXPECT_EQ(several.err, "Error: the chains of several networks are kept here (" + other + ", " + net +
                               "): name one with --network\n");

    // The file name only selects the file. The chain inside is read and its own network compared
    // with the name, and on a mismatch the file stays where it was.
    auto wrong = run({"--state-dir", state.string(), "put-back", "--network", other}, env);
    EXPECT_EQ(wrong.status, 1);
    fs::path wrong_path = state / "left" / (other + ".chain");
    EXPECT_EQ(wrong.err,
              "Error: " + wrong_path.string() + " holds network " + net + "'s chain, not " + other + "'s\n");
    EXPECT_TRUE(fs::exists(wrong_path));

    auto none = run({"--state-dir", state.string(), "put-back", "--network", std::string(64, '1')}, env);
    EXPECT_EQ(none.err, "Error: no chain of network " + std::string(64, '1') + " is kept here\n");

    // The id is accepted in capitals although the file name is in lowercase. Only the chosen chain
    // moves; the misnamed file remains.
    auto ok = run({"--state-dir", state.string(), "put-back", "--network", upper}, env);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(fs::exists(state / "chain"));
    EXPECT_TRUE(fs::exists(wrong_path));
}

// The chain has to be read before anything moves, because its network gives the kept file its
// name. The ticket must stay as well, so that a refusal does not leave the attachment half
// removed.
TEST_F(Program, PutAsideRefusesACorruptChainAndMovesNothing) {
    fs::path state = dir_ / "s";
    fs::create_directories(state);
    write("s/chain", "not a block\n");
    write("s/access.ticket", "t");
    auto r = run({"--state-dir", state.string(), "put-aside"}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: the stored chain in " + (state / "chain").string() +
                                  "\n\nCaused by:\n    "))
        << r.err;
    EXPECT_TRUE(fs::exists(state / "chain"));
    EXPECT_TRUE(fs::exists(state / "access.ticket"));
}

// Neither the state directory nor its "left" folder exists here, which counts as nothing kept and
// not as a reading error. Without --network the message names the folder, whereas a named network
// is reported by its id.
TEST_F(Program, PutBackWithNothingKept) {
    fs::path state = dir_ / "s";
    auto r = run({"--state-dir", state.string(), "put-back"}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no network's chain is kept in " + (state / "left").string() +
                         ": this node left none by attaching\n");
}

TEST_F(Program, PutAsideIsRefusedWhileTheLockIsHeld) {
    fs::path state = dir_ / "s";
    // Taking the lock also creates the state directory, so it has to come before the write below,
    // which creates no folders.
    auto lock = state_dir_lock(state);
    ASSERT_TRUE(lock);
    write("s/chain", fixture_text());
    auto r = run({"--state-dir", state.string(), "put-aside"}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: another quorvanetd runs with this node's state (" + state.string() +
                         "): stop it first\n");
    EXPECT_TRUE(fs::exists(state / "chain"));
}

// The result has two layers. No configured path is a success that holds nothing; a file with only
// blank lines and comments is a success that holds an empty list; a missing or malformed file is
// an error. Callers must keep the first two apart.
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

// Files that are no configuration, key or chain a reader could take whole: each is refused at
// once with "reading {}" and its reason, instead of blocking on a FIFO or reading without end.
TEST_F(Program, SpecialAndHugeFilesAreRefusedNotReadOrWaitedOn) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sparse = dir_ / "sparse";
    {
        int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
        // ftruncate sets the length without storing data, so the file claims 3 GiB and takes
        // almost no space. That is above both limits used below, 4194304 bytes for a configuration
        // and 268435456 for a chain. The cast comes before the shift because 3 << 30 does not fit
        // an int.
        ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);
        ::close(fd);
    }
    const std::string net = fixture_network();
    // Builds a state directory with one special file in it. The name "kept" stands for the
    // network's file in the "left" folder, and other names are used as they are. An empty path
    // makes a FIFO in that place, while a given one is reached through a symbolic link. The tag
    // keeps the cases in separate folders.
    auto state_with = [&](const std::string& tag, const std::string& name, const fs::path& special) {
        fs::path state = dir_ / ("s-" + tag);
        fs::create_directories(state / "left");
        fs::path at = name == "kept" ? state / "left" / (net + ".chain") : state / name;
        if (special.empty()) EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else fs::create_symlink(special, at);
        return state;
    };
    struct Case {
        std::vector<std::string> args;
        fs::path read;
        std::string cause;
    };
    const fs::path key_fifo = state_with("key", "node.key", {});
    const fs::path chain_zero = state_with("zero", "chain", "/dev/zero");
    const fs::path chain_fifo = state_with("fifo", "chain", fifo);
    const fs::path chain_sparse = state_with("sparse", "chain", sparse);
    const fs::path kept_fifo = state_with("kept", "kept", {});
    const std::string not_regular = "not a regular file";
    // A configuration may be a character device, as the accepted /dev/null shows, so /dev/zero is
    // stopped by the size limit; a key or a chain must be a regular file. Two rows also fix the
    // order of a start: with a FIFO as key and as configuration the key is reported, and with a
    // fresh state directory the configuration is.
    const std::vector<Case> cases{
        {{"check", "/dev/zero"}, "/dev/zero", "larger than 4194304 bytes, the most this file may hold"},
        {{"check", fifo.string()}, fifo, not_regular},
        {{"check", sparse.string()}, sparse, "larger than 4194304 bytes, the most this file may hold"},
        {{"--state-dir", key_fifo.string(), "id"}, key_fifo / "node.key", not_regular},
        {{"--state-dir", key_fifo.string(), "run", "-c", fifo.string()}, key_fifo / "node.key", not_regular},
        {{"--state-dir", (dir_ / "fresh").string(), "run", "-c", fifo.string()}, fifo, not_regular},
        {{"--state-dir", chain_zero.string(), "put-aside"}, chain_zero / "chain", not_regular},
        {{"--state-dir", chain_fifo.string(), "put-aside"}, chain_fifo / "chain", not_regular},
        {{"--state-dir", chain_sparse.string(), "put-aside"},
         chain_sparse / "chain",
         "larger than 268435456 bytes, the most this file may hold"},
        {{"--state-dir", kept_fifo.string(), "put-back"}, kept_fifo / "left" / (net + ".chain"), not_regular},
    };
    for (const auto& c : cases) {
        // A program that opened one of these FIFOs for reading in the ordinary way would wait for
        // a writer that never comes, and this call would not return.
        auto r = run(c.args, {"QUORVANET_LOG="});
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, "Error: reading " + c.read.string() + "\n\nCaused by:\n    " + c.cause + "\n")
            << c.args.back();
    }
    EXPECT_TRUE(fs::is_fifo(key_fifo / "node.key"));
    EXPECT_TRUE(fs::is_symlink(chain_zero / "chain"));
}

// A key of many parts, written dotted or as a header, or keys nested through inline tables,
// is refused before the TOML library parses it (whose parser would overflow its stack).
TEST_F(Program, KeysNestedTooDeepAreRefusedInTheReadersForm) {
    // Joins the given number of parts, so dotted(3) is "a.a.a". With the plain separator, part n
    // begins at column 2n - 1.
    auto dotted = [](std::size_t parts, const std::string& sep = ".") {
        std::string k = "a";
        for (std::size_t i = 1; i < parts; ++i) k += sep + "a";
        return k;
    };
    std::string inline_nest = "x = ";
    // Each of the 100 levels adds a key of two parts, so the nesting reaches about 200 although no
    // single key is long.
    for (int i = 0; i < 100; ++i) inline_nest += "{ a.a = ";
    inline_nest += "1";
    for (int i = 0; i < 100; ++i) inline_nest += " }";
    struct Case {
        std::string text;
        std::uint32_t line, column;  // column 0: not compared
    };
    const std::vector<Case> deep{
        {dotted(35000) + " = 1\n", 1, 257},
        {"[" + dotted(35000) + "]\n", 1, 258},
        {"[[" + dotted(35000, " . ") + "]]\n", 1, 515},
        {"# \"quoted\" keys count too\n" + dotted(64) + ".\"b\".'c'." + dotted(70) + " = 1\n", 2, 261},
        {"[" + dotted(100) + "]\n" + dotted(40) + " = 1\n", 2, 57},
        {inline_nest + "\n", 1, 0},
    };
    for (const auto& c : deep) {
        fs::path p = write("deep.toml", c.text);
        auto r = run({"check", p.string()}, {"QUORVANET_LOG="});
        EXPECT_EQ(r.status, 1);
        std::string head = "Error: in " + p.string() +
                           "\n\nCaused by:\n    0: parsing the configuration\n    1: "
                           "TOML parse error at line " +
                           std::to_string(c.line) + ", column ";
        EXPECT_TRUE(r.err.starts_with(head)) << r.err.substr(0, 300);
        if (c.column != 0) {
            EXPECT_TRUE(r.err.starts_with(head + std::to_string(c.column) + "\n")) << r.err.substr(0, 300);
        }
        EXPECT_TRUE(r.err.ends_with("\n       a key nests deeper than 128 tables\n")) << r.err.substr(0, 300);
        // The offending line can be about 70000 characters long, so this bound shows that the
        // report quotes only a piece of it.
        EXPECT_LT(r.err.size(), 2000u);
    }
    std::string floats;
    for (int i = 0; i < 300; ++i) floats += "1.5, ";
    // Up to the bound the TOML reader parses it, and the record reader names the unknown key;
    // dots inside strings, values and comments are no key parts.
    const std::vector<std::string> shallow{
        dotted(128) + " = 1\n",           "[" + dotted(100) + "]\n" + dotted(28) + " = 1\n",
        "a = \"" + dotted(500) + "\"\n",  "a = [" + floats + "1979-05-27T07:32:00.5]\n",
        "# " + dotted(500) + "\na = 1\n", "a = '''\n" + dotted(500) + "\n'''\n",
    };
    for (const auto& text : shallow) {
        fs::path p = write("shallow.toml", text);
        auto r = run({"check", p.string()}, {"QUORVANET_LOG="});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("nests deeper"), std::string::npos)
            << text.substr(0, 80) << r.err.substr(0, 300);
        EXPECT_NE(r.err.find("unknown field `a`"), std::string::npos) << r.err.substr(0, 300);
    }
}

// Sixteen `id` at once on a fresh state directory: one identity, the one on disk, for all.
TEST_F(Program, ConcurrentIdsAgreeOnOneIdentity) {
    const fs::path state = dir_ / "fresh";
    constexpr int kProcesses = 16;
    // The pipe serves as a starting gate. Nothing is ever written to it; the children wait in read
    // until every copy of the writing end is closed, which is why each child closes its own copy
    // before it reads.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            (void)::read(go[0], &c, 1);  // all start together once the pipe closes
            fs::path out = dir_ / ("id" + std::to_string(i));
            // Both streams go into one file, so a warning or an error from a single process makes
            // its text differ from the others and shows up in the set below.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(o, 2);
            char* envp[] = {const_cast<char*>("QUORVANET_LOG="), nullptr};
            execle(QUORVANETD_PATH, QUORVANETD_PATH, "--state-dir", state.c_str(), "id", (char*)nullptr,
                   envp);
            _exit(127);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> ids;
    for (int i = 0; i < kProcesses; ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(pids[std::size_t(i)], &status, 0), pids[std::size_t(i)]);
        std::string out = slurp(dir_ / ("id" + std::to_string(i)));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        ids.insert(out);
    }
    ASSERT_EQ(ids.size(), 1u);
    // Loads the key that the processes left on disk. Had none been stored, this call would create
    // a new one, whose public key would not match the printed id.
    auto key = identity_load_or_create(state / "node.key");
    ASSERT_TRUE(key);
    EXPECT_EQ(*ids.begin(), to_hex(key->public_key()) + "\n");
    EXPECT_FALSE(fs::exists(state / "node.tmp"));
}

// A result that cannot be written is a failure, reported as one; a closed standard output
// leaves the state directory's files as they were (the lock file is not written to).
TEST_F(Program, AResultThatCannotBeWrittenIsAFailure) {
    fs::path ok = write("ok.toml", "");
    fs::path state = dir_ / "s";
    // Creates the identity beforehand, so that the later id only has its result left to print.
    // Each command in the list would otherwise end with 0: put-aside, for one, finds no chain and
    // says so.
    ASSERT_EQ(run({"--state-dir", state.string(), "id"}, {"QUORVANET_LOG="}).status, 0);
    const std::vector<std::vector<std::string>> commands{
        {"--state-dir", state.string(), "id"},
        {"check", ok.string()},
        {"--state-dir", state.string(), "put-aside"},
        {"--version"},
        {"--help"},
        {"help", "check"},
    };
    const std::pair<Stdout, std::string> targets[] = {
        {Stdout::full, "No space left on device (os error 28)"},
        {Stdout::closed, "Bad file descriptor (os error 9)"},
    };
    for (const auto& [target, reason] : targets)
        for (const auto& args : commands) {
            // The expected report is the same for all commands, help and version included, and
            // differs only in the system's reason.
            auto r = run_as({target, {}}, args, {"QUORVANET_LOG="});
            EXPECT_EQ(r.status, 1) << args.back();
            EXPECT_EQ(r.err, "Error: writing to standard output\n\nCaused by:\n    " + reason + "\n")
                << args.back();
        }
    // With descriptor 1 closed, the lock file can be the one that receives that number, and a
    // result printed there would end up inside it. Its size of zero shows that this did not
    // happen.
    EXPECT_EQ(fs::file_size(state / "quorvanetd.lock"), 0u);
}

// What a report quotes from the file is shown whole and safe: a NUL does not end it, control
// characters are escaped, and the carets stay under the place, tabs included.
TEST_F(Program, ReportsQuoteInputWholeAndEscaped) {
    struct Case {
        std::string text;
        std::string report_tail;  // the report from its cause "    1: " on
    };
    const std::vector<Case> cases{
        {"[interface]\nname = \"ab\\u0000c\"\n",
         "    1: interface name ab\\u{0}c is not a valid Linux interface name\n"},
        {"[interface]\nname = \"\\u001b[2J x\"\n",
         "    1: interface name \\u{1b}[2J x is not a valid Linux interface name\n"},
        {std::string("a = 1\n\tb\0 = 2\n", 14),
         "    1: TOML parse error at line 2, column 3\n"
         "         |\n"
         "       2 | \tb\\u{0} = 2\n"
         "         | \t ^^^^^\n"},
        {"x = 1 \x1b[31m\n",
         "    1: TOML parse error at line 1, column 7\n"
         "         |\n"
         "       1 | x = 1 \\u{1b}[31m\n"
         "         |       ^^^^^^\n"},
    };
    for (const auto& c : cases) {
        fs::path p = write("q.toml", c.text);
        auto r = run({"check", p.string()}, {"QUORVANET_LOG="});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\0'), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        // Everything before the cause names the temporary path, so the comparison starts at the
        // cause.
        auto at = r.err.find("    1: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_TRUE(r.err.substr(at).starts_with(c.report_tail)) << r.err;
    }
}

// A line of a megabyte is shown as a piece around the place, not whole.
TEST_F(Program, LongLinesAreCutAroundThePlace) {
    std::string text = "a = 1" + std::string(1'000'000, ' ') + "b\n";
    fs::path p = write("long.toml", text);
    auto r = run({"check", p.string()}, {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.err.size(), 1000u);
    // Of the million spaces the 60 before the place are kept, with an ellipsis for the rest. The
    // caret line has 61 spaces, because the ellipsis takes one column although it is three bytes
    // long.
    EXPECT_NE(r.err.find("1 | \u2026" + std::string(60, ' ') + "b\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  | " + std::string(61, ' ') + "^\n"), std::string::npos) << r.err;
}

// Paths are printed as text: bytes that are not UTF-8 become U+FFFD, control characters are
// escaped, in results, in errors and in log records.
TEST_F(Program, PathsArePrintedAsSafeText) {
    // The byte 0xff never occurs in UTF-8. The file keeps its real name on disk, and only the
    // printed form carries the replacement character, whose three bytes are spelled out in the
    // next line.
    const std::string odd = "odd\xff";
    const std::string shown = "odd\xef\xbf\xbd";
    fs::path ok = write(odd + ".toml", "");
    auto checked = run({"check", ok.string()}, {"QUORVANET_LOG="});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, (dir_ / shown).string() + ".toml: a configuration quorvanetd runs with\n");

    auto missing = run({"check", (dir_ / (odd + "-missing")).string()}, {"QUORVANET_LOG="});
    EXPECT_EQ(missing.err, "Error: reading " + (dir_ / (shown + "-missing")).string() +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");

    fs::path state = dir_ / odd;
    fs::create_directories(state);
    write(odd + "/chain", fixture_text());
    auto aside = run({"--state-dir", state.string(), "put-aside"}, {"QUORVANET_LOG="});
    EXPECT_EQ(aside.status, 0) << aside.err;
    EXPECT_EQ(aside.out, "put aside: network " + fixture_network() + "'s chain, kept in " +
                             (dir_ / shown / "left" / (fixture_network() + ".chain")).string() + "\n");

    // A line break in a path cannot forge a second log record.
    fs::path forged = dir_ / "a\nFAKE  INFO x: injected";
    auto logged = run({"--state-dir", forged.string(), "id"}, {"QUORVANET_LOG=info"});
    EXPECT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(std::count(logged.err.begin(), logged.err.end(), '\n'), 1) << logged.err;
    EXPECT_NE(logged.err.find("path=" + dir_.string() + "/a\\nFAKE  INFO x: injected/node.key\n"),
              std::string::npos)
        << logged.err;
}

// A chain within the size limit that this host cannot hold in memory fails as a subcommand
// fails, with its report, instead of aborting the process.
TEST_F(Program, RunningOutOfMemoryIsAFailureNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    fs::path state = dir_ / "s";
    fs::create_directories(state);
    {
        int fd = ::open((state / "chain").c_str(), O_WRONLY | O_CREAT, 0600);
        // The chain is 200 MiB long: below the reader's limit of 256 MiB, so its size is accepted,
        // but above the 150 MiB of address space allowed to the child, so it cannot be held. An
        // abort would show as status -1 instead of 1.
        ASSERT_EQ(::ftruncate(fd, 200 << 20), 0);
        ::close(fd);
    }
    auto r = run_as({Stdout::file, {}, std::size_t(150) << 20}, {"--state-dir", state.string(), "put-aside"},
                    {"QUORVANET_LOG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: out of memory: the input is larger than this host can hold\n");
    EXPECT_TRUE(fs::exists(state / "chain"));
}

TEST_F(Program, AnEmptyStateDirectoryIsRefused) {
    fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    using Args = std::vector<std::string>;
    // The empty value arrives as an argument of its own, through the environment and after an
    // equals sign. Taken as a path it would make the state files relative to the working
    // directory, so the child runs in an empty folder that must still be empty at the end.
    const std::pair<Args, Args> cases[] = {
        {{"--state-dir", "", "id"}, {}},
        {{"id"}, {"QUORVANET_STATE_DIR="}},
        {{"put-aside", "--state-dir="}, {}},
    };
    for (const auto& [args, env] : cases) {
        auto r = run_as({Stdout::file, cwd}, args, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("invalid value '' for '--state-dir <STATE_DIR>'"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(cwd));
}

// The stored chain, a kept chain and the configured chain file go through one reader: what
// one refuses, the others refuse with the same cause (text the old maintenance reader let
// through included: over-long forms and surrogates).
TEST_F(Program, EveryChainFileIsReadAlike) {
    const std::string net = fixture_network();
    // The bytes stand in a comment line behind a valid chain, so nothing but the UTF-8 check can
    // refuse the file. The third sequence would encode 0x110000, one past the last code point.
    const std::vector<std::pair<std::string, std::string>> bad{
        {fixture_text() + "# \xc0\xaf\n", "stream did not contain valid UTF-8"},
        {fixture_text() + "# \xed\xa0\x80\n", "stream did not contain valid UTF-8"},
        {fixture_text() + "# \xf4\x90\x80\x80\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& [text, cause] : bad) {
        fs::remove_all(dir_ / "s");
        fs::create_directories(dir_ / "s" / "left");
        fs::path stored = write("s/chain", text);
        auto aside = run({"--state-dir", (dir_ / "s").string(), "put-aside"}, {"QUORVANET_LOG="});
        EXPECT_EQ(aside.err, "Error: reading " + stored.string() + "\n\nCaused by:\n    " + cause + "\n");
        EXPECT_TRUE(fs::exists(stored));

        // Moving the file also clears the place of the stored chain; were it still there, put-back
        // would refuse for that reason before it read the kept one.
        fs::rename(stored, dir_ / "s" / "left" / (net + ".chain"));
        auto back = run({"--state-dir", (dir_ / "s").string(), "put-back"}, {"QUORVANET_LOG="});
        EXPECT_EQ(back.err, "Error: reading " + (dir_ / "s" / "left" / (net + ".chain")).string() +
                                "\n\nCaused by:\n    " + cause + "\n");

        config::Config c;
        c.chain = dir_ / "s" / "left" / (net + ".chain");
        auto file = config::config_read_chain_file(c);
        ASSERT_FALSE(file);
        // The context differs, since this reader speaks of "the chain file", but the cause beneath
        // it must be the same text as in the two reports above.
        EXPECT_EQ(file.error().chain(),
                  (std::vector<std::string>{"reading the chain file " + c.chain->string(), cause}));
    }
}

}  // namespace
}  // namespace qv::daemon
