// Cost per packet of the data plane's pure steps, on one core: the packet buffer, the datagram
// reader, the outbound and inbound checks against a table of 200 peers with routes, cutting a
// 1500-byte packet for 1200-byte datagrams and joining it again, and an ICMP error reply.
// Linked with the daemon's allocator, as the daemon runs them.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build_info.hpp"
#include "dataplane/icmp.hpp"
#include "dataplane/packet.hpp"
#include "dataplane/reassembly.hpp"
#include "proto/datagram.hpp"

using namespace qv;
using namespace qv::dataplane;

namespace {

std::size_t sink = 0;

// Keeps a value alive so that the measured work is not optimised away.
void keep(std::size_t v) {
    sink += v;
    // The empty assembly emits no instruction, but it takes sink as an input and declares memory
    // changed. The compiler therefore has to produce the value on each call and cannot carry
    // memory contents across it.
    asm volatile("" : : "r"(sink) : "memory");
}

// Calls f for a tenth of n untimed, then n times timed, with the index starting from 0 both times.
// At 100 ns a packet it prints 10 Mpps and 102.4 Gbit/s. The Gbit/s figure assumes 1280 bytes
// whatever size f really handles.
template <class F>
void measure(const char* what, int n, F&& f) {
    for (int i = 0; i < n / 10; ++i) f(i);  // warm up
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f(i);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double ns = s * 1e9 / n;
    std::printf("%-44s %8.1f ns/packet  %7.2f Mpps  (%6.1f Gbit/s at 1280 bytes)\n", what, ns, 1e3 / ns,
                1280.0 * 8 / ns);
}

// Builds a packet with a 20-byte IPv4 header: don't-fragment set, TTL 64, protocol TCP. Length and
// addresses are big-endian, so 1280 is stored as 05 00. The writes reach byte 19, so len has to be
// at least 20.
Bytes v4(std::size_t len, std::uint32_t src, std::uint32_t dst) {
    Bytes p(len, 0x33);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(len >> 8);
    p[3] = static_cast<std::uint8_t>(len);
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = 6;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    }
    return p;
}

}  // namespace

int main() {
    qv::bench::print_build_info();
    constexpr int n = 2'000'000;
    const std::uint16_t mtu = 1280;

    measure("buffer: allocate 1 + MTU, share, release", n, [&](int) {
        auto b = proto::packet_datagram_allocate(mtu);
        // A second handle to the same packet. Both go out of scope at the end of the call, so the
        // release is part of the figure.
        proto::PacketBuffer queued = b;
        keep(queued.size());
    });

    auto datagram = proto::packet_datagram_allocate(mtu);
    // The packet starts at offset 1. Byte 0 stays as the allocation left it, and the parse below
    // has to yield a proto::Packet, or std::get would throw.
    std::memset(datagram.data() + 1, 0x45, mtu);
    measure("datagram_parse of a whole packet", n, [&](int) {
        auto d = proto::datagram_parse(datagram);
        keep(std::get<proto::Packet>(d->body).bytes.size());
    });

    LocalNode local;
    local.id.fill(0x80);
    local.ipv6 = *IpAddr::parse("fd00::1");
    local.ipv4 = IpPrefix(IpAddr::v4(0x0a490001u), 16);
    std::vector<Peer> peers(200);
    for (std::uint32_t i = 0; i < peers.size(); ++i) {
        peers[i].name = "peer" + std::to_string(i);
        peers[i].id.fill(0);
        // The index in the first four bytes makes the ids distinct.
        std::memcpy(peers[i].id.data(), &i, sizeof i);
        peers[i].ipv4 = IpAddr::v4(0x0a490100u + i);
        if (i % 10 == 0) peers[i].routes = {IpPrefix(IpAddr::v4(0xc0a80000u + (i << 8)), 24)};
    }
    auto settings = peer_table_build(control::NetworkId{}, local, std::move(peers));
    auto view = view_new(std::move(*settings));
    const std::uint16_t ports[] = {7842, 7843};
    std::vector<Bytes> out_packets, in_packets;
    // Steps of 7 modulo 200 spread the 64 packets over 64 different peers, so the lookups do not
    // keep hitting one entry.
    for (std::uint32_t i = 0; i < 64; ++i) {
        out_packets.push_back(v4(1280, 0x0a490001u, 0x0a490100u + (i * 7) % 200));
        in_packets.push_back(v4(1280, 0x0a490100u + (i * 7) % 200, 0x0a490001u));
    }
    measure("outbound checks (header, source, loop, peer)", n,
            [&](int i) { keep(outbound_classify(*view, out_packets[i % 64], ports).peer); });
    measure("inbound checks (header, spoofing, destination)", n, [&](int i) {
        const std::size_t peer = (static_cast<std::size_t>(i % 64) * 7) % 200;
        keep(static_cast<std::size_t>(inbound_classify(*view, in_packets[i % 64], peer, false).kind));
    });
    const Bytes routed = v4(1280, 0x0a490001u, 0xc0a80a05u);
    measure("outbound checks, destination through a route", n,
            [&](int) { keep(outbound_classify(*view, routed, ports).peer); });

    const Bytes big = v4(1500, 0x0a490001u, 0x0a490105u);
    Stats stats;
    Reassembly table(1500);
    for (bool kept : {false, true}) {
        measure(kept ? "fragment 1500 for 1200, join, pieces kept"
                     : "fragment 1500 for 1200, join, pieces copied",
                n / 4, [&](int i) {
                    // The index serves as the fragment id. The warm-up and the timed loop reuse
                    // the same ids, but each call feeds all pieces of its own id before the next
                    // begins.
                    auto frags = proto::fragment_datagram(big, static_cast<std::uint32_t>(i), 1200);
                    for (const auto& f : *frags) {
                        auto body = proto::datagram_read(f.view());
                        // In the kept case the piece's own buffer goes along with the fragment,
                        // otherwise an empty one does. This argument is the only difference
                        // between the two runs.
                        auto p = table.add(std::get<proto::Fragment>(*body), {}, stats,
                                           kept ? f : proto::PacketBuffer());
                        if (p) keep(p->size());
                    }
                });
    }

    const Bytes offending = v4(1280, 0x0a490001u, 0x0a490999u);
    measure("ICMP host unreachable reply", n / 4, [&](int) {
        auto reply = icmp_error_reply(offending, IcmpError::host_unreachable());
        keep(reply ? reply->size() : 0);
    });
    // The timed loop counts a missing reply as 0 bytes, so one more call checks that the figure
    // measured real replies.
    if (!icmp_error_reply(offending, IcmpError::host_unreachable()))
        std::puts("the ICMP case built no reply");
    // Reads sink once more, so its final value affects the exit code, which is 0 unless the sum
    // happens to equal this constant.
    return sink == 0xdeadbeef;
}
