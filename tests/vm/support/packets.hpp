#pragma once
// Reading what a TUN device sends: the first IPv4 UDP datagram to an address and port, among the
// other packets (router solicitations, reports) a device sends once it is up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qv::vm::support {

inline sockaddr_in v4(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

struct Datagram {
    std::string source;  // dotted
    std::string payload;
};

// Waits for readiness at most 20 s in all: long enough for a loaded emulated machine, and a
// missing packet fails the test instead of hanging it.
inline std::optional<Datagram> read_udp(int tun, const sockaddr_in& to) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::array<std::uint8_t, 65536> buf;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{tun, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(tun, buf.data(), buf.size());
        if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
        iphdr ip;
        std::memcpy(&ip, buf.data(), sizeof ip);
        const std::size_t header = ip.ihl * 4u;
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || header < sizeof ip ||
            static_cast<std::size_t>(n) < header + sizeof(udphdr))
            continue;
        udphdr udp;
        std::memcpy(&udp, buf.data() + header, sizeof udp);
        if (ip.daddr != to.sin_addr.s_addr || udp.dest != to.sin_port) continue;
        char source[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &ip.saddr, source, sizeof source);
        const std::size_t start = header + sizeof udp;
        return Datagram{source, std::string(reinterpret_cast<const char*>(buf.data() + start),
                                            static_cast<std::size_t>(n) - start)};
    }
    return std::nullopt;
}

}  // namespace qv::vm::support
