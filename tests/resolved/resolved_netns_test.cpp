// Against Debian's systemd-resolved run by hand in a namespace with a private bus: a root caller
// points a link at a server for every name, and the service's `DNS` property then holds it; an
// unprivileged caller is refused, and the error says the daemon must run as root.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/support/resolved_host.hpp"
#include "resolved/resolved.hpp"

namespace qv::resolved {
namespace {

namespace fs = std::filesystem;
using base::testing::ResolvedHost;
using base::testing::run_command;

class Lab {
public:
    Lab() {
        ns = fmt::format("qvres-{}", ::getpid());
        dir = fs::temp_directory_path() / ns;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        if (auto failed = run_command("ip netns add " + ns)) error = *failed;
        // A link for the settings: a veth pair (this kernel has no dummy devices).
        else if (auto failed = run_command(fmt::format(
                     "ip -n {0} link add r0 type veth peer name r1 && ip -n {0} link set r0 up && "
                     "ip -n {0} link set r1 up",
                     ns)))
            error = *failed;
    }
    ~Lab() {
        run_command("ip netns del " + ns);
        std::error_code ec;  // the bus may still be removing its socket
        fs::remove_all(dir, ec);
    }
    std::uint32_t index(const std::string& link) const {
        std::string out;
        run_command(fmt::format("ip netns exec {} cat /sys/class/net/{}/ifindex", ns, link), &out);
        return static_cast<std::uint32_t>(std::stoul(out));
    }
    std::string ns;
    fs::path dir;
    std::string error;
};

TEST(ResolvedReal, RootSetsTheLinkAndOthersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a network namespace";
    Lab lab;
    ASSERT_TRUE(lab.error.empty()) << lab.error;
    ResolvedHost host(lab.ns);
    if (!host.skip.empty()) GTEST_SKIP() << "no systemd-resolved to run: " << host.skip;
    ASSERT_TRUE(host.ok) << host.error;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", host.bus_address().c_str(), 1);
    const std::uint32_t index = lab.index("r0");

    // Another user's call is refused by the service itself.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
        const Status s =
            resolved_set_link_dns({*IpAddr::parse("10.99.0.53")}, index, host.stub_resolv_conf());
        const std::string text = s ? "ok" : s.error().joined();
        if (::write(pipe_fds[1], text.data(), text.size()) < 0) _exit(4);
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string refused;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        refused.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(refused.starts_with(
        "systemd-resolved refused (the daemon must run as root): org.freedesktop.DBus.Error.AccessDenied"))
        << refused;
    EXPECT_EQ(host.dns_property(), "a(iiay) 0");

    const Status s = resolved_set_link_dns({*IpAddr::parse("10.99.0.53")}, index, host.stub_resolv_conf());
    ASSERT_TRUE(s) << s.error().joined();
    EXPECT_EQ(host.dns_property(), fmt::format("a(iiay) 1 {} 2 4 10 99 0 53", index));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace qv::resolved
