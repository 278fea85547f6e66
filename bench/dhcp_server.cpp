// The LAN's DHCP server on a /16 with 10,000 bound records: how many DISCOVERs of new clients
// (each scanning the pool for the lowest free address) and renewing REQUESTs of bound ones a
// second one core answers.

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "build_info.hpp"
#include "router/lan_server.hpp"

using namespace qv;
using namespace qv::router;

namespace {

Mac mac_of(std::uint32_t i) {
    return {2, 0, std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
}

std::vector<std::uint8_t> message(MessageType type, const Mac& mac, const IpAddr& ciaddr) {
    DhcpMessage m;
    m.xid = 1;
    m.set_mac(mac);
    m.ciaddr = ciaddr;
    m.put_type(type);
    return *dhcp_encode(m);
}

}  // namespace

int main() {
    bench::print_build_info();
    constexpr std::uint64_t now = 1'800'000'000;
    constexpr std::uint32_t bound = 10000;
    LeaseMap leases;
    const std::uint32_t base = IpAddr::parse("10.74.0.2")->v4_u32();
    for (std::uint32_t i = 0; i < bound; ++i)
        leases[mac_of(i)] = LanLease{now + 40000, IpAddr::v4(base + i), true};
    for (const char* kind : {"DISCOVER (new client)", "REQUEST (renewal)"}) {
        LanServer server(*IpPrefix::parse("10.74.0.1/16"), leases);
        const bool discover = kind[0] == 'D';
        constexpr int n = 20000;
        std::vector<std::vector<std::uint8_t>> msgs;
        std::mt19937 rng(3);
        for (int i = 0; i < n; ++i) {
            if (discover)
                msgs.push_back(
                    message(MessageType::discover, mac_of(0x01000000u + std::uint32_t(i)), IpAddr()));
            else {
                const auto k = rng() % bound;
                msgs.push_back(message(MessageType::request, mac_of(k), IpAddr::v4(base + k)));
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t answered = 0;
        // Offers are held for 60 s; the clock moves a second per 1000 messages, so the pool fills
        // and frees as under a flood.
        for (int i = 0; i < n; ++i)
            answered += server.dhcp_reply(msgs[std::size_t(i)], now + std::uint64_t(i) / 1000) ? 1 : 0;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-24s %9.0f messages/s (%zu of %d answered)\n", kind, n / s, answered, n);
    }
    return 0;
}
