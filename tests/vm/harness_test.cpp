// The VM's kernel does what the VRF code relies on, shown with `ip` and plain sockets only: a VRF
// device owns its table, a TUN enslaved to it routes by that table, and a socket bound to the
// VRF sends through it. Runs inside the VM (tests/vm/run), as root, in namespaces of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "netlink/support/netns.hpp"
#include "vm/support/packets.hpp"

namespace qv::vm {
namespace {

using netlink::testing::Netns;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A TUN device without packet information, made in the calling thread's namespace.
int open_tun(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(VmVrf, DatagramFromASocketBoundToTheVrfLeavesThroughItsTun) {
    QV_NETLINK_NETNS(ns);
    Netns::Inside in(ns);
    const int tun = open_tun("qvtun7");
    ASSERT_GE(tun, 0) << "/dev/net/tun: " << std::strerror(errno);
    ns.ip("link add qvvrf7 type vrf table 7");
    ns.ip("link set qvvrf7 up");
    ns.ip("link set qvtun7 master qvvrf7");
    ns.ip("addr add 10.77.0.1/24 dev qvtun7");
    ns.ip("link set qvtun7 up");
    ns.ip("route add 10.78.0.0/16 dev qvtun7 table 7");

    EXPECT_TRUE(has(ns.ip("-d link show qvvrf7"), "vrf table 7")) << ns.ip("-d link show qvvrf7");
    EXPECT_TRUE(has(ns.ip("link show qvtun7"), "master qvvrf7")) << ns.ip("link show qvtun7");
    EXPECT_TRUE(has(ns.ip("route show table 7"), "10.78.0.0/16 dev qvtun7")) << ns.ip("route show table 7");
    EXPECT_FALSE(has(ns.ip("route show table main"), "10.78.0.0/16")) << ns.ip("route show table main");

    const sockaddr_in to = support::v4("10.78.0.5", 4007);
    const std::string payload = "through the vrf";

    // Outside the VRF the main table has no route there.
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain, 0);
    EXPECT_LT(::sendto(plain, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              0);
    EXPECT_EQ(errno, ENETUNREACH);
    ::close(plain);

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "qvvrf7", 6), 0) << std::strerror(errno);
    ASSERT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);

    const auto got = support::read_udp(tun, to);
    ASSERT_TRUE(got) << "no UDP datagram to 10.78.0.5:4007 came out of qvtun7";
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(got->source, "10.77.0.1");
    ::close(s);
    ::close(tun);
}

// Shows that the harness reports a failing test as a failure; run by hand only, as
//   tests/vm/run build/tests/vm-fail build/test_vm_guest --
//     --gtest_also_run_disabled_tests --gtest_filter=VmHarness.DISABLED_FailsOnPurpose
// (one line).
TEST(VmHarness, DISABLED_FailsOnPurpose) { FAIL() << "this test fails on purpose"; }

}  // namespace
}  // namespace qv::vm
