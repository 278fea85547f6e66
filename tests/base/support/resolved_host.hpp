#pragma once
// A node's own host for the tests that need systemd-resolved: Debian's systemd-resolved program,
// unpacked by scripts/test-peers (never installed), run by hand in a network namespace with a
// mount namespace of its own: a tmpfs on /run/systemd, /etc/passwd and /etc/group with its user,
// /etc/resolv.conf naming its stub, and a private system bus (dbus-daemon, allow-all policy) on a
// socket in the test's folder. Commands run in that host with `run`; a daemon reaches the bus by
// the address `bus_address` gives. Nothing of the machine's own /etc or /run is changed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/support/netns_run.hpp"

namespace qv::base::testing {

// A private system bus: dbus-daemon on `dir`/bus.sock, which anyone may use and own names on.
inline std::string private_bus_config(const std::filesystem::path& dir) {
    return fmt::format(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>system</type>\n  <listen>unix:path={}</listen>\n  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n",
        (dir / "bus.sock").string());
}

inline std::string file_text_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The path of the unpacked systemd-resolved, or why there is none.
inline std::optional<std::string> resolved_program(std::string* why) {
    std::string out;
    if (auto failed = run_command(fmt::format("bash {}/scripts/test-peers resolved", QV_SOURCE_DIR), &out)) {
        *why = *failed;
        return std::nullopt;
    }
    const auto at = out.find("resolved=");
    if (at == std::string::npos) {
        *why = "scripts/test-peers printed no resolved=: " + out;
        return std::nullopt;
    }
    std::string path = out.substr(at + 9);
    path = path.substr(0, path.find('\n'));
    return path;
}

// A dbus-daemon of its own, started and stopped by pid.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) : dir_(dir) {
        std::ofstream(dir_ / "bus.conf") << private_bus_config(dir_);
        if (auto failed = run_command(fmt::format("dbus-daemon --config-file={} --fork --print-pid=3 3>{}",
                                                  (dir_ / "bus.conf").string(), (dir_ / "bus.pid").string())))
            error = *failed;
        else ok = true;
    }
    ~PrivateBus() {
        pid_t pid = 0;
        std::ifstream(dir_ / "bus.pid") >> pid;
        if (pid > 0) ::kill(pid, SIGTERM);
        // Gone once it has removed its socket, so that the test's folder can go (a second at most).
        for (int i = 0; pid > 0 && i < 100 && ::kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string address() const { return "unix:path=" + (dir_ / "bus.sock").string(); }

    bool ok = false;
    std::string error;

private:
    std::filesystem::path dir_;
};

class ResolvedHost {
public:
    // The user systemd-resolved drops to, in the host's own passwd only.
    static constexpr int kUid = 64953;

    // Its files go in a folder of its own that its user can reach (a test's folder is often
    // private to root, and the service must reach the bus's socket).
    // `settings`, when given, is a resolved.conf drop-in (under /run, private to this host).
    explicit ResolvedHost(std::string ns, const std::string& settings = {}) : ns_(std::move(ns)) {
        static int made = 0;
        dir_ = std::filesystem::temp_directory_path() / fmt::format("qv-rhost-{}-{}", ::getpid(), made++);
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        std::filesystem::permissions(dir_,
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                                     ec);
        auto program = resolved_program(&skip);
        if (!program) return;
        std::ofstream(dir_ / "bus.conf") << private_bus_config(dir_);
        std::ofstream(dir_ / "passwd")
            << file_text_of("/etc/passwd")
            << fmt::format("systemd-resolve:x:{0}:{0}::/:/usr/sbin/nologin\n", kUid);
        std::ofstream(dir_ / "group")
            << file_text_of("/etc/group") << fmt::format("systemd-resolve:x:{}:\n", kUid);
        std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.53\n";
        std::ofstream(dir_ / "resolved.conf") << "[Resolve]\n" << settings;
        const std::string d = dir_.string();
        const std::string script = fmt::format(
            "ip link set lo up && mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/resolve "
            "/run/systemd/resolved.conf.d && cp {1}/resolved.conf /run/systemd/resolved.conf.d/test.conf && "
            "chown {0}:{0} /run/systemd/resolve && mount --bind {1}/passwd /etc/passwd && "
            "mount --bind {1}/group /etc/group && mount --bind {1}/resolv.conf /etc/resolv.conf && "
            "dbus-daemon --config-file={1}/bus.conf --fork --print-pid=3 3>{1}/bus.pid && "
            "exec env DBUS_SYSTEM_BUS_ADDRESS=unix:path={1}/bus.sock SYSTEMD_LOG_LEVEL=debug {2}",
            kUid, d, *program);
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string log = d + "/resolved.log";
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), "unshare", "-m", "--propagation", "private",
                     "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find("Successfully acquired requested service name") != std::string::npos) {
                ok = true;
                return;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error = "systemd-resolved did not take its bus name: " + log();
    }
    ~ResolvedHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_t bus = 0;
        std::ifstream(dir_ / "bus.pid") >> bus;
        if (bus > 0) ::kill(bus, SIGTERM);
        // The bus removes its socket as it ends: the folder goes once it has (a second at most).
        for (int i = 0; bus > 0 && i < 100 && ::kill(bus, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ResolvedHost(const ResolvedHost&) = delete;
    ResolvedHost& operator=(const ResolvedHost&) = delete;

    std::string bus_address() const { return "unix:path=" + (dir_ / "bus.sock").string(); }
    // The file that names the stub, for a daemon's own /etc/resolv.conf.
    std::filesystem::path stub_resolv_conf() const { return dir_ / "resolv.conf"; }
    std::string log() const { return file_text_of(dir_ / "resolved.log"); }
    // `cmd` through the shell in this host (its network and mount namespace).
    std::optional<std::string> run(const std::string& cmd, std::string* output = nullptr) const {
        return run_command(fmt::format("nsenter -t {} -m -n sh -c '{}'", pid_, cmd), output);
    }
    // The manager's `DNS` property as busctl prints it ("a(iiay) 1 2 2 4 10 0 0 53").
    std::string dns_property() const {
        std::string out;
        run_command(
            fmt::format("DBUS_SYSTEM_BUS_ADDRESS={} busctl --system get-property org.freedesktop.resolve1 "
                        "/org/freedesktop/resolve1 org.freedesktop.resolve1.Manager DNS",
                        bus_address()),
            &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    bool ok = false;
    std::string skip;   // set when systemd-resolved cannot be had here: the test skips
    std::string error;  // set when it was had but did not start

private:
    std::string ns_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace qv::base::testing
