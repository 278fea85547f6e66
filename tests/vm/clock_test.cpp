// The home router's clock on a clock that is really wrong, with the real setter: the VM boots with
// its clock years back (tests/vm/run --rtc-base), the uplink takes a lease from busybox's udhcpd
// that names a time server, and a time server of the test's serves the host's time (handed in by
// the job folder). The LAN, served while the clock is still wrong, keeps its leases across the
// step. Only in the VM: the test refuses to run where the clock already reads 2026 or where no
// job folder is mounted, so that it never steps a host's clock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "netlink/support/netns.hpp"
#include "router/home_router.hpp"
#include "router/lan_server.hpp"
#include "router/sntp.hpp"

namespace qv::vm {
namespace {

namespace fs = std::filesystem;
using netlink::testing::Netns;
using netlink::testing::run;

constexpr double kYear2026 = 1767225600;
const fs::path kJob = "/run/qv-job";

double clock_seconds(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host's time as the job was started (tests/vm/run writes it just before the boot), plus the
// guest's time since its boot: the host's time now, give or take the firmware's second or two.
std::optional<double> host_time_at_boot() {
    std::ifstream in(kJob / "host-time");
    double t = 0;
    if (!(in >> t) || t < kYear2026) return std::nullopt;
    return t;
}

// An SNTP server at `address`:123 inside `ns`, on a thread of its own, answering with `at_boot`
// plus the guest's boot time.
class TimeServer {
public:
    TimeServer(const std::string& ns, const std::string& address, double at_boot) {
        thread_ = std::thread([this, ns, address, at_boot] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
            ::close(fd);
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_port = htons(123);
            ::inet_pton(AF_INET, address.c_str(), &me.sin_addr);
            if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
                ::close(s);
                return;
            }
            ready_ = true;
            while (!stop_) {
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                std::uint8_t in[512];
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                const auto n = ::recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n < 48) continue;
                const double t = at_boot + clock_seconds(CLOCK_BOOTTIME) + 2208988800.0;
                const auto secs = std::uint32_t(std::uint64_t(t));
                const auto frac = std::uint32_t((t - double(std::uint64_t(t))) * 4294967296.0);
                std::uint8_t out[48] = {0x24, 2, 6, 0xec};
                std::memcpy(out + 24, in + 40, 8);  // originate: the request's transmit time
                for (int at : {32, 40}) {
                    const std::uint32_t be[2] = {htonl(secs), htonl(frac)};
                    std::memcpy(out + at, be, 8);
                }
                ::sendto(s, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&peer), len);
                ++answers_;
            }
            ::close(s);
        });
        for (int i = 0; i < 50 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~TimeServer() {
        stop_ = true;
        thread_.join();
    }
    bool ready() const { return ready_; }
    int answers() const { return answers_; }

private:
    std::atomic<bool> stop_{false}, ready_{false};
    std::atomic<int> answers_{0};
    std::thread thread_;
};

// Standard error into a file while it lives, where the log's lines go; echoed afterwards.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path& file) : file_(file) {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            std::fputs(slurp(file_).c_str(), stderr);
        }
        return slurp(file_);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// The router's start-up in `rt` with the real clock and its setter, on a thread of its own that
// keeps it running until stop(); the log goes to a file meanwhile.
class Router {
public:
    Router(const Netns& rt, const fs::path& dir, bool with_lan)
        : capture_(dir / "router.log"), log_(dir / "router.log") {
        config_.uplink = "wan0";
        if (with_lan) config_.lan = router::HomeRouterConfig::Lan{"lan0", *IpPrefix::parse("10.74.1.1/24")};
        config_.state_dir = dir;
        config_.options.paths.resolv_conf = dir / "resolv.conf";
        // Nothing answers there: the fallback after the lease's server fails too.
        config_.options.public_time_host = "192.0.2.11";
        thread_ = std::thread([this, &rt, dir] {
            Netns::Inside inside(rt);
            // The links as sysfs shows them to this namespace: a sysfs mounted from inside it.
            const fs::path sys = dir / "sys";
            fs::create_directories(sys);
            if (::mount("sysfs", sys.c_str(), "sysfs", 0, nullptr) != 0) {
                finish(fmt::format("mounting sysfs on {}: {}", sys.string(), std::strerror(errno)));
                return;
            }
            config_.options.paths.sysfs_net = sys / "class" / "net";
            const auto start = std::chrono::steady_clock::now();
            asio::co_spawn(
                strand_,
                [this, start]() -> asio::awaitable<void> {
                    auto r = co_await router::home_router_start(config_, strand_);
                    took_ = std::chrono::steady_clock::now() - start;
                    if (r) running_ = std::move(*r);
                    finish(r ? std::string() : r.error().joined());
                },
                asio::detached);
            io_.run();
            ::umount2(sys.c_str(), MNT_DETACH);
        });
    }
    ~Router() { stop(); }

    // Whether the start returned within `within`; its error, if any, in error().
    bool started(std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_for(lock, within, [&] { return done_; });
    }
    const std::string& error() const { return error_; }
    std::chrono::duration<double> took() const { return took_; }
    std::string log() const { return slurp(log_); }

    std::string stop() {
        if (thread_.joinable()) {
            asio::post(strand_, [this] {
                if (running_) running_->stop();
                running_.reset();
                io_.stop();
            });
            thread_.join();
        }
        return capture_.restore();
    }

private:
    void finish(std::string error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        done_ = true;
        done_cv_.notify_all();
    }

    StderrToFile capture_;
    fs::path log_;
    router::HomeRouterConfig config_;
    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
    std::unique_ptr<router::HomeRouter> running_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::string error_;
    std::chrono::duration<double> took_{};
    std::thread thread_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VmClock, TheUplinksTimeServerStepsAClockYearsBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto host_at_boot = host_time_at_boot();
    if (!host_at_boot)
        GTEST_SKIP() << "no " << (kJob / "host-time") << ": runs in the VM only (tests/vm/run)";
    if (clock_seconds(CLOCK_REALTIME) >= kYear2026)
        GTEST_SKIP() << "the clock already reads 2026 or later: boot with tests/vm/run --rtc-base 2020-01-01";
    if (!run("command -v busybox").first) GTEST_SKIP() << "busybox is not installed";

    const fs::path dir = fs::temp_directory_path() / "qv-vm-clock";
    fs::remove_all(dir);
    fs::create_directories(dir);
    Netns srv, rt, host;
    ASSERT_TRUE(srv.ok) << srv.error;
    ASSERT_TRUE(rt.ok) << rt.error;
    ASSERT_TRUE(host.ok) << host.error;
    rt.ip("link del v0");
    host.ip("link del v0");
    srv.ip(fmt::format("link set v1 netns {}", rt.name));
    rt.ip("link set v1 name wan0");
    rt.ip("link set wan0 up");
    srv.ip("link set v0 name isp0");
    srv.ip("addr add 192.0.2.1/24 dev isp0");
    srv.ip("addr add 192.0.2.10/24 dev isp0");
    srv.ip("link set isp0 up");
    std::ofstream(dir / "udhcpd.conf") << "start 192.0.2.100\nend 192.0.2.150\ninterface isp0\n"
                                       << "lease_file " << (dir / "udhcpd.leases").string() << "\n"
                                       << "pidfile " << (dir / "udhcpd.pid").string() << "\n"
                                       << "opt router 192.0.2.1\nopt subnet 255.255.255.0\n"
                                          "opt dns 192.0.2.53\nopt ntpsrv 192.0.2.10\nopt lease 600\n";
    std::ofstream(dir / "udhcpd.leases").flush();
    const pid_t udhcpd = ::fork();
    if (udhcpd == 0) {
        const int fd = ::open((dir / "udhcpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execlp("ip", "ip", "netns", "exec", srv.name.c_str(), "busybox", "udhcpd", "-f",
                 (dir / "udhcpd.conf").c_str(), nullptr);
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{udhcpd};

    // The LAN: lan0 in rt, one host behind it, an nft that takes the ruleset without a kernel
    // table (the VM has no netfilter modules; the ruleset is the netns tests' matter).
    rt.ip(fmt::format("link add lan0 type veth peer name eth0 netns {}", host.name));
    host.ip("link set eth0 up");
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "nft") << "#!/bin/sh\ncat >/dev/null\n";
    fs::permissions(dir / "bin" / "nft", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir / "bin").string().append(":").append(path).c_str(), 1);
    std::ofstream(dir / "udhcpc.sh") << "#!/bin/sh\necho \"$1 ip=$ip\" >> " << (dir / "udhcpc.out").string()
                                     << "\n";
    fs::permissions(dir / "udhcpc.sh", fs::perms::owner_all);
    const auto ask = [&](const std::string& mac) {
        fs::remove(dir / "udhcpc.out");
        host.ip("link set eth0 address " + mac);
        run(fmt::format("ip netns exec {} busybox udhcpc -i eth0 -n -q -f -t 5 -T 3 -s {}", host.name,
                        (dir / "udhcpc.sh").string()));
        return slurp(dir / "udhcpc.out");
    };

    // No time server answers: the start-up waits its 10 s for the clock, warns and goes on; the
    // clock stays where it was and the LAN is served at that time.
    {
        Router r(rt, dir, true);
        ASSERT_TRUE(r.started(std::chrono::seconds(120))) << r.log();
        ASSERT_EQ(r.error(), "") << r.log();
        EXPECT_TRUE(has(r.log(), "uplink configured by DHCP interface=wan0"))
            << r.log() << slurp(dir / "udhcpd.log");
        EXPECT_TRUE(has(r.log(), "WARN quorvanetd: the clock is not set yet: TLS may fail until it is"))
            << r.log();
        EXPECT_GE(r.took().count(), 10.0) << r.log();
        EXPECT_FALSE(has(r.log(), "clock stepped")) << r.log();
        EXPECT_LT(clock_seconds(CLOCK_REALTIME), kYear2026);
        EXPECT_TRUE(has(ask("02:00:5e:10:00:01"), "bound ip=10.74.1.2")) << r.log();
        const auto before = slurp(dir / "lan-leases");
        EXPECT_LT(std::stod(before.substr(before.rfind(' ') + 1)), kYear2026) << before;

        // The time server comes: the clock task's next pass steps the clock years forward. The
        // lease granted before the step is still held: a new host gets the next address, and the
        // file's expiry moved with the clock.
        TimeServer server(srv.name, "192.0.2.10", *host_at_boot);
        ASSERT_TRUE(server.ready());
        const auto stepped = [&] { return has(r.log(), "clock stepped server=192.0.2.10:123"); };
        for (int i = 0; i < 600 && !stepped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(stepped()) << r.log();
        EXPECT_GE(clock_seconds(CLOCK_REALTIME), kYear2026);
        EXPECT_TRUE(has(ask("02:00:5e:10:00:02"), "bound ip=10.74.1.3"))
            << r.log() << slurp(dir / "lan-leases");
        const auto after = slurp(dir / "lan-leases");
        const auto first = after.find("02:00:5e:10:00:01 10.74.1.2 ");
        ASSERT_NE(first, std::string::npos) << after;
        const double expires = std::stod(after.substr(first + 28));
        EXPECT_NEAR(expires, clock_seconds(CLOCK_REALTIME) + router::kLanLeaseSeconds, 600.0) << after;
        EXPECT_TRUE(has(ask("02:00:5e:10:00:01"), "bound ip=10.74.1.2")) << r.log();
        r.stop();
    }
    ::setenv("PATH", path.c_str(), 1);
    // Back years, for the start that finds the time server at once.
    {
        timespec back{};
        back.tv_sec = 1577836800;  // 2020-01-01
        ASSERT_EQ(::clock_settime(CLOCK_REALTIME, &back), 0) << std::strerror(errno);
    }
    rt.ip("addr flush dev wan0");

    // The lease's time server answers with the host's time: the clock is stepped by the whole
    // difference, and the wait ends without its warning.
    TimeServer server(srv.name, "192.0.2.10", *host_at_boot);
    ASSERT_TRUE(server.ready());
    const double expected_s = *host_at_boot + clock_seconds(CLOCK_BOOTTIME) - clock_seconds(CLOCK_REALTIME);
    Router r(rt, dir, false);
    ASSERT_TRUE(r.started(std::chrono::seconds(120))) << r.log();
    ASSERT_EQ(r.error(), "") << r.log();
    const auto log = r.stop();
    EXPECT_GE(server.answers(), 1);
    const auto at = log.find("INFO quorvanet_router::clock: clock stepped server=192.0.2.10:123 offset_ms=");
    ASSERT_NE(at, std::string::npos) << log;
    const double offset_s = std::stod(log.substr(log.find("offset_ms=", at) + 10)) / 1000.0;
    EXPECT_NEAR(offset_s, expected_s, 2.0) << log;
    EXPECT_FALSE(has(log, "the clock is not set yet")) << log;
    EXPECT_LT(r.took().count(), 10.0) << log;
    const double now = clock_seconds(CLOCK_REALTIME);
    EXPECT_GE(now, kYear2026);
    EXPECT_NEAR(now, *host_at_boot + clock_seconds(CLOCK_BOOTTIME), 3.0);
    EXPECT_TRUE(router::clock_is_set(router::WallNanos(now * 1e9)));
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::vm
