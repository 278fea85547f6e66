// The floor of any userspace overlay on this machine: a TUN device forwarded to a UDP peer and
// back, one packet per system call, with no encryption, no framing and no batching. What it
// adds to the bare link's round trip is the cost of leaving the kernel (two wake-ups a way);
// an overlay that adds little more than that has little left to win on latency.
//
//   bench_tun_udp_floor NAME LOCAL_IP LOCAL_PORT PEER_IP PEER_PORT
//
// Creates the TUN device NAME (addresses are the caller's), prints "ready", and forwards until
// killed: a thread reads the device and sends each packet to the peer, another receives from
// the peer and writes each datagram to the device.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in address(const char* ip, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", ip);
        std::exit(2);
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s NAME LOCAL_IP LOCAL_PORT PEER_IP PEER_PORT\n", argv[0]);
        return 2;
    }
    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) fail("opening /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", argv[1]);
    if (ioctl(tun, TUNSETIFF, &ifr) < 0) fail("creating the TUN device");

    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) fail("opening the UDP socket");
    const sockaddr_in local = address(argv[2], argv[3]);
    const sockaddr_in peer = address(argv[4], argv[5]);
    if (bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) fail("binding");
    if (connect(udp, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) fail("connecting");

    std::printf("ready\n");
    std::fflush(stdout);

    // Errors on the way (a peer not up yet: ECONNREFUSED) lose that packet, as a link would.
    std::thread out([tun, udp] {
        std::array<std::uint8_t, 65536> buf;
        for (;;) {
            const ssize_t n = read(tun, buf.data(), buf.size());
            if (n < 0 && errno != EINTR) fail("reading the TUN device");
            if (n > 0) (void)send(udp, buf.data(), static_cast<std::size_t>(n), 0);
        }
    });
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
        const ssize_t n = recv(udp, buf.data(), buf.size(), 0);
        if (n < 0 && errno != EINTR && errno != ECONNREFUSED) fail("receiving");
        if (n > 0) (void)write(tun, buf.data(), static_cast<std::size_t>(n));
    }
}
