#include "tun/coalesce.hpp"

#include <cstring>

#include "base/endian.hpp"
#include "proto/checksum.hpp"

namespace qv::tun {

namespace {

constexpr std::uint8_t tcp_ack = 0x10, tcp_psh = 0x08;
constexpr std::size_t max_super = 65535;
// Segments per run: bounds the pieces of one writev well below IOV_MAX.
constexpr std::size_t max_run = 64;

void put_host16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A TCP segment that may join a run: its layout, read once.
struct Segment {
    bool v6 = false;
    std::size_t l3 = 0, head = 0, payload = 0;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;
};

std::uint64_t pseudo_sum(ByteView p, const Segment& s, std::size_t tcp_len) {
    return (s.v6 ? proto::ones_sum(p.subspan(8, 32)) : proto::ones_sum(p.subspan(12, 8))) + tcp_len + 6;
}

// A plain or PSH-ended ACK with payload, a whole unfragmented packet with valid checksums.
bool read_segment(ByteView p, Segment& s) {
    if (p.size() < 40) return false;
    if ((p[0] >> 4) == 4) {
        if (p[0] != 0x45 || p[9] != 6 || load_be16(&p[2]) != p.size()) return false;
        if ((p[6] & 0x3f) != 0x00 || p[7] != 0 || !(p[6] & 0x40)) return false;  // DF only, no fragment
        if (proto::fold(proto::ones_sum(p.first(20))) != 0) return false;
        s.v6 = false;
        s.l3 = 20;
    } else if ((p[0] >> 4) == 6) {
        if (p.size() < 60 || p[6] != 6 || load_be16(&p[4]) + 40u != p.size()) return false;
        s.v6 = true;
        s.l3 = 40;
    } else {
        return false;
    }
    const std::size_t l4 = static_cast<std::size_t>(p[s.l3 + 12] >> 4) * 4;
    s.head = s.l3 + l4;
    if (l4 < 20 || p.size() <= s.head) return false;
    s.payload = p.size() - s.head;
    s.flags = p[s.l3 + 13];
    if (s.flags != tcp_ack && s.flags != (tcp_ack | tcp_psh)) return false;
    s.seq = load_be32(&p[s.l3 + 4]);
    const std::size_t tcp_len = p.size() - s.l3;
    return proto::fold(proto::ones_sum(p.subspan(s.l3), pseudo_sum(p, s, tcp_len))) == 0;
}

// Same flow and same headers but for what differs between the segments of one send.
bool same_headers(ByteView a, const Segment& sa, ByteView b, const Segment& sb) {
    if (sa.v6 != sb.v6 || sa.head != sb.head) return false;
    if (sa.v6) {
        // Version, class and flow label; next header and hop limit; both addresses.
        if (std::memcmp(a.data(), b.data(), 4) != 0 || std::memcmp(&a[6], &b[6], 34) != 0) return false;
    } else {
        // Type of service; flags; time to live and protocol; both addresses (not the id).
        if (a[1] != b[1] || a[6] != b[6] || std::memcmp(&a[8], &b[8], 2) != 0 ||
            std::memcmp(&a[12], &b[12], 8) != 0)
            return false;
    }
    const std::uint8_t* ta = &a[sa.l3];
    const std::uint8_t* tb = &b[sb.l3];
    // Ports; acknowledgement, offset, window, urgent pointer and options; not seq, flags or checksum.
    return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
           std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, sa.head - sa.l3 - 18) == 0;
}

void finish(CoalescedWrite& w, std::span<const ByteView> packets, const Segment& first,
            std::size_t total_payload, bool psh) {
    if (w.count == 1) return;  // as it is
    const ByteView p = packets[w.first];
    std::memcpy(w.head.data(), p.data(), first.head);
    w.head_len = first.head;
    std::uint8_t* h = w.head.data();
    const std::size_t total = first.head + total_payload;
    const std::size_t tcp_len = total - first.l3;
    if (first.v6) {
        store_be16(h + 4, static_cast<std::uint16_t>(total - 40));
    } else {
        store_be16(h + 2, static_cast<std::uint16_t>(total));
        store_be16(h + 10, 0);
        store_be16(h + 10, proto::fold(proto::ones_sum({h, 20})));
    }
    if (psh) h[first.l3 + 13] |= tcp_psh;
    // The kernel completes the checksum of each segment it cuts; it starts from the
    // pseudo-header's sum over the whole TCP length, uncomplemented.
    const std::uint16_t partial =
        static_cast<std::uint16_t>(~proto::fold(pseudo_sum({h, total}, first, tcp_len)));
    store_be16(h + first.l3 + 16, partial);
    w.vnet[0] = 1;  // the checksum is to be completed
    w.vnet[1] = first.v6 ? 4 : 1;
    put_host16(&w.vnet[2], static_cast<std::uint16_t>(first.head));
    put_host16(&w.vnet[4], static_cast<std::uint16_t>(first.payload));
    put_host16(&w.vnet[6], static_cast<std::uint16_t>(first.l3));
    put_host16(&w.vnet[8], 16);
}

}  // namespace

void coalesce_writes(std::span<const ByteView> packets, std::vector<CoalescedWrite>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < packets.size()) {
        CoalescedWrite w;
        w.first = i;
        w.count = 1;
        Segment first;
        if (!read_segment(packets[i], first) || first.flags != tcp_ack) {
            out.push_back(w);
            ++i;
            continue;
        }
        Segment last = first;
        std::size_t total_payload = first.payload;
        bool psh = false;
        while (i + w.count < packets.size() && w.count < max_run && !psh && last.payload == first.payload) {
            const ByteView b = packets[i + w.count];
            Segment s;
            if (!read_segment(b, s) || s.payload > first.payload || s.seq != last.seq + last.payload ||
                first.head + total_payload + s.payload > max_super || !same_headers(packets[i], first, b, s))
                break;
            psh = s.flags & tcp_psh;
            total_payload += s.payload;
            last = s;
            ++w.count;
        }
        finish(w, packets, first, total_payload, psh);
        out.push_back(w);
        i += w.count;
    }
}

void write_pieces(const CoalescedWrite& w, std::span<const ByteView> packets, std::vector<WritePiece>& out) {
    out.clear();
    out.push_back({w.vnet.data(), w.vnet.size()});
    if (w.head_len == 0) {
        out.push_back({packets[w.first].data(), packets[w.first].size()});
        return;
    }
    out.push_back({w.head.data(), w.head_len});
    for (std::size_t k = 0; k < w.count; ++k) {
        const ByteView p = packets[w.first + k];
        out.push_back({p.data() + w.head_len, p.size() - w.head_len});
    }
}

}  // namespace qv::tun
