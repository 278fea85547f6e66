// `quorvanetd run` as the service manager sees it: the built program in a network namespace of
// its own, its NOTIFY_SOCKET a datagram listener (a path, or an abstract name in that
// namespace), stopped and reloaded by signals.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/umask.hpp"
#include "daemon/config/load.hpp"
#include "daemon/run/notify.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "daemon/support/notify_listener.hpp"
#include "p2p/support/netns.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using testing::NetnsDaemon;
using testing::NotifyListener;

class Run : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-runns-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> run_args(const std::string& state, const fs::path& config,
                                      const fs::path& socket) const {
        return testing::run_args(dir_ / state, config, socket);
    }
    // A standard error file for each daemon the test starts.
    fs::path err() { return dir_ / fmt::format("stderr-{}", started_++); }
    static testing::DaemonStart notify_at(const std::string& where) {
        return {.log_level = "info", .env = {"NOTIFY_SOCKET=" + where}, .keep_log = false};
    }
    int started_ = 0;
    fs::path dir_;
};

TEST_F(Run, ReadyAfterTheSocketListensStoppingAtTermAndExitZero) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "etc" / "quorvanet.toml";  // not there: the default is written
    const fs::path socket = dir_ / "run" / "quorvanet" / "quorvanetd.sock";
    NotifyListener notify((dir_ / "notify").string(), testing::kDaemonPatience);
    NetnsDaemon d(ns.name, err(), run_args("state", config, socket), notify_at((dir_ / "notify").string()));

    ASSERT_EQ(notify.receive(), "READY=1") << d.log();
    // Ready means listening: the socket is there, open to every user, and answers.
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(testing::api_answers(socket));
    EXPECT_EQ(testing::file_text(config), config::kDefaultConfigText);
    EXPECT_NE(d.log().find("wrote a default configuration"), std::string::npos) << d.log();
    EXPECT_NE(d.log().find(fmt::format("local API listening socket={}", socket.string())), std::string::npos)
        << d.log();

    d.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_NE(d.log().find("shutting down stats=none"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("stopping on an error"), std::string::npos) << d.log();
    // The stop takes its socket file away: a client is told that no daemon runs, not refused.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    int status = -1;
    EXPECT_EQ(testing::cli_output(socket, "status", &status),
              fmt::format("quorvanet: cannot reach quorvanetd at {}: No such file or directory (os error 2) "
                          "(is it running?)\n",
                          socket.string()));
    EXPECT_EQ(status, 1);

    // The next start reads the written file.
    NetnsDaemon again(ns.name, err(), run_args("state", config, socket),
                      notify_at((dir_ / "notify").string()));
    ASSERT_EQ(notify.receive(), "READY=1") << again.log();
    EXPECT_EQ(again.log().find("wrote a default configuration"), std::string::npos) << again.log();
    again.signal(SIGINT);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

// With a umask of 000 every folder and file the daemon makes still has its own mode: none that
// another local user could write to (and so swap the socket, or the configuration that the next
// reload reads), and a lock that only the daemon's user can hold.
TEST_F(Run, EveryFileItMakesHasItsModeWhateverTheUmask) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "etc" / "quorvanet" / "quorvanet.toml";
    const fs::path socket = dir_ / "run" / "quorvanet" / "quorvanetd.sock";
    NotifyListener notify((dir_ / "notify").string(), testing::kDaemonPatience);
    std::optional<NetnsDaemon> d;
    {
        base::testing::ScopedUmask open_to_all(0);  // the daemon's, from the fork
        d.emplace(ns.name, err(), run_args("var/state", config, socket),
                  notify_at((dir_ / "notify").string()));
    }
    ASSERT_EQ(notify.receive(), "READY=1") << d->log();
    using base::testing::mode_at;
    const std::vector<std::pair<fs::path, mode_t>> modes{
        {dir_ / "var", 0700},
        {dir_ / "var" / "state", 0700},
        {dir_ / "var" / "state" / "quorvanetd.lock", 0600},
        {dir_ / "var" / "state" / "node.key", 0600},
        {dir_ / "etc", 0755},
        {dir_ / "etc" / "quorvanet", 0755},
        {config, 0644},
        {dir_ / "run", 0755},
        {dir_ / "run" / "quorvanet", 0755},
        {socket, 0666},
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_at(path), mode) << path;
    d->signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(d->wait_exit(), 0) << d->log();
}

// `--config /dev/null` is the empty configuration: the daemon runs with the defaults.
TEST_F(Run, DevNullAsTheConfigurationRunsWithTheDefaults) {
    QV_OWN_NETNS(ns);
    const fs::path socket = dir_ / "d.sock";
    NotifyListener notify((dir_ / "notify").string(), testing::kDaemonPatience);
    NetnsDaemon d(ns.name, err(), run_args("state", "/dev/null", socket),
                  notify_at((dir_ / "notify").string()));
    ASSERT_EQ(notify.receive(), "READY=1") << d.log();
    EXPECT_TRUE(testing::api_answers(socket));
    EXPECT_EQ(d.log().find("wrote a default configuration"), std::string::npos) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
}

// The UDP sockets of `pid` bound on `port`, from its namespace's tables ("udp", "udp6").
bool udp_bound(pid_t pid, const char* table, std::uint16_t port) {
    const std::string text = testing::file_text(fmt::format("/proc/{}/net/{}", pid, table));
    return text.find(fmt::format(":{:04X} ", port)) != std::string::npos;
}

TEST_F(Run, AnAbstractNotifySocketAndTheEndpointOnTheConfiguredPortOnBothFamilies) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "[endpoint]\nport = 7000\n";
    const std::string abstract = fmt::format("@qvrun-notify-{}", ::getpid());
    std::unique_ptr<NotifyListener> notify;
    {
        const p2p::testing::NetnsPair::Inside in(ns.name);  // abstract names are per namespace
        notify = std::make_unique<NotifyListener>(abstract, testing::kDaemonPatience);
    }
    NetnsDaemon d(ns.name, err(), run_args("state", config, dir_ / "d.sock"), notify_at(abstract));

    ASSERT_EQ(notify->receive(), "READY=1") << d.log();
    EXPECT_TRUE(udp_bound(d.pid(), "udp", 7000))
        << testing::file_text(fmt::format("/proc/{}/net/udp", d.pid()));
    EXPECT_TRUE(udp_bound(d.pid(), "udp6", 7000))
        << testing::file_text(fmt::format("/proc/{}/net/udp6", d.pid()));
    d.signal(SIGTERM);
    EXPECT_EQ(notify->receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
}

TEST_F(Run, ASecondDaemonOnTheSameSocketIsRefusedAndTheFirstRunsOn) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "";
    const fs::path socket = dir_ / "d.sock";
    NotifyListener notify((dir_ / "notify").string(), testing::kDaemonPatience);
    NetnsDaemon first(ns.name, err(), run_args("state-a", config, socket),
                      notify_at((dir_ / "notify").string()));
    ASSERT_EQ(notify.receive(), "READY=1") << first.log();

    // Another state directory, so that only the socket can tell.
    NotifyListener second_notify((dir_ / "notify2").string(), testing::kDaemonPatience);
    NetnsDaemon second(ns.name, err(), run_args("state-b", config, socket),
                       notify_at((dir_ / "notify2").string()));
    EXPECT_EQ(second.wait_exit(), 1) << second.log();
    EXPECT_NE(second.log().find(fmt::format("Error: another quorvanetd is listening on {}", socket.string())),
              std::string::npos)
        << second.log();
    EXPECT_EQ(second_notify.pending(), "");  // a failed start is never ready, nor stopping
    EXPECT_TRUE(testing::api_answers(socket));

    first.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(first.wait_exit(), 0) << first.log();
}

TEST_F(Run, AFileOrALinkAtTheSocketPathIsRefusedAndKept) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "";
    const fs::path notes = dir_ / "d.sock", link = dir_ / "link.sock";
    std::ofstream(notes) << "someone's notes\n";
    fs::create_symlink(dir_ / "nowhere", link);  // bind() would say "Address already in use"
    NotifyListener notify((dir_ / "notify").string(), testing::kDaemonPatience);
    for (const fs::path& socket : {notes, link}) {
        NetnsDaemon d(ns.name, err(), run_args("state", config, socket),
                      notify_at((dir_ / "notify").string()));
        EXPECT_EQ(d.wait_exit(), 1) << d.log();
        EXPECT_NE(d.log().find(fmt::format("Error: {} is there and is not a socket: move it away or give "
                                           "another --socket path",
                                           socket.string())),
                  std::string::npos)
            << d.log();
        EXPECT_EQ(notify.pending(), "");
    }
    EXPECT_EQ(testing::file_text(notes), "someone's notes\n");
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(Run, ABrokenFileAtSighupKeepsTheRunningConfiguration) {
    QV_OWN_NETNS(ns);
    const fs::path config = dir_ / "quorvanet.toml";
    std::ofstream(config) << "[endpoint]\nport = 7001\n";
    const fs::path socket = dir_ / "d.sock";
    NotifyListener notify((dir_ / "notify").string(), testing::kDaemonPatience);
    NetnsDaemon d(ns.name, err(), run_args("state", config, socket), notify_at((dir_ / "notify").string()));
    ASSERT_EQ(notify.receive(), "READY=1") << d.log();

    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_log("configuration reloaded")) << d.log();
    std::ofstream(config, std::ios::trunc) << "[endpoint\nport = 7001\n";
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_log("reload failed, keeping the current configuration: ")) << d.log();
    EXPECT_NE(d.log().find(
                  fmt::format("ERROR quorvanetd: reload failed, keeping the current configuration: in {}",
                              config.string())),
              std::string::npos)
        << d.log();
    EXPECT_TRUE(testing::api_answers(socket));
    EXPECT_TRUE(udp_bound(d.pid(), "udp", 7001));
    EXPECT_EQ(notify.pending(), "");  // still running: no STOPPING=1

    d.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
}

}  // namespace
}  // namespace qv::daemon
