/*
 * Turns one read from the device, a virtio-net header and a packet, into packets that are complete
 * on their own. start() checks the lengths and positions that the later steps index by and keeps
 * them; next_size() and cut() rely on them and walk the payload by a running index. So start()
 * must have succeeded first, and the read must still be in place. offload_split() runs this
 * sequence to its end against a sink.
 */
#include "tun/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "proto/checksum.hpp"

namespace qv::tun {

namespace {

constexpr std::uint8_t needs_csum = 1;
constexpr std::uint8_t gso_none = 0, gso_tcpv4 = 1, gso_tcpv6 = 4, gso_ecn = 0x80;

// Put together from single bytes, so the pointer needs no alignment: dc 05 gives 0x05dc, 1500.
std::uint16_t host16(const std::uint8_t* p) {
    static_assert(std::endian::native == std::endian::little,
                  "the legacy virtio-net header is little-endian here");
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

std::string_view offload_error_text(OffloadError e) {
    switch (e) {
    case OffloadError::short_read: return "the read is shorter than its virtio-net header";
    case OffloadError::bad_checksum: return "the checksum to complete lies outside the packet";
    case OffloadError::bad_segment: return "the segmented packet is not TCP with a header and a segment size";
    case OffloadError::unknown_type: return "the segmentation type is not one the device offered";
    }
    return "the read is malformed";
}

std::expected<std::size_t, OffloadError> OffloadCut::start(ByteView read) {
    // Cleared before any check, so an error leaves nothing to cut even if an earlier read was
    // abandoned halfway.
    count_ = next_ = 0;
    if (read.size() < vnet_header_size) return std::unexpected(OffloadError::short_read);
    VnetHeader h;
    h.flags = read[0];
    h.gso_type = read[1];
    h.hdr_len = host16(&read[2]);
    h.gso_size = host16(&read[4]);
    h.csum_start = host16(&read[6]);
    h.csum_offset = host16(&read[8]);
    const ByteView p = read.subspan(vnet_header_size);
    switch (h.gso_type & ~gso_ecn) {
    case gso_tcpv4: v6_ = false; break;
    case gso_tcpv6: v6_ = true; break;
    case gso_none: {
        needs_csum_ = (h.flags & needs_csum) != 0;
        // Both checksum bytes must fit: in a 60-byte packet with csum_start 20, an offset of 38
        // passes and 39 fails.
        if (needs_csum_ &&
            (h.csum_start >= p.size() || std::size_t{h.csum_start} + h.csum_offset + 2 > p.size()))
            return std::unexpected(OffloadError::bad_checksum);
        p_ = p;
        segmented_ = false;
        csum_start_ = h.csum_start;
        csum_offset_ = h.csum_offset;
        count_ = 1;
        return count_;
    }
    default: return std::unexpected(OffloadError::unknown_type);
    }
    if (p.empty() || (p[0] >> 4) != (v6_ ? 6 : 4) || h.gso_size == 0)
        return std::unexpected(OffloadError::bad_segment);
    // The IPv4 length counts 32-bit words, options included. IPv6 is taken as its fixed 40 bytes,
    // so a packet with an extension header fails the protocol test below.
    const std::size_t l3 = v6_ ? 40 : std::size_t{p[0] & 0x0fu} * 4;
    if (l3 < 20 || p.size() < l3 + 20) return std::unexpected(OffloadError::bad_segment);
    if ((v6_ ? p[6] : p[9]) != 6) return std::unexpected(OffloadError::bad_segment);
    const std::size_t l4 = static_cast<std::size_t>(p[l3 + 12] >> 4) * 4;
    if (l4 < 20 || p.size() < l3 + l4) return std::unexpected(OffloadError::bad_segment);
    p_ = p;
    segmented_ = true;
    l3_ = l3;
    l4_ = l4;
    mss_ = h.gso_size;
    seq_ = load_be32(&p[l3 + 4]);
    id_ = v6_ ? 0 : load_be16(&p[4]);
    const std::size_t payload = p.size() - l3 - l4;
    // Rounded up: 3000 bytes at 1400 a segment make three packets, of 1400, 1400 and 200. Headers
    // without payload still make one.
    count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
    return count_;
}

std::size_t OffloadCut::next_size() const {
    if (!segmented_) return p_.size();
    const std::size_t head = l3_ + l4_;
    return head + std::min(mss_, p_.size() - head - next_ * mss_);
}

std::size_t OffloadCut::cut(std::span<std::uint8_t> out) {
    const std::size_t len = next_size();
    std::uint8_t* o = out.data();
    if (!segmented_) {
        ++next_;
        if (!needs_csum_) {
            if (!p_.empty()) std::memcpy(o, p_.data(), len);  // an empty one is the reader's to refuse
            return len;
        }
        // The field holds the pseudo-header's sum; the sum from csum_start on completes it.
        std::memcpy(o, p_.data(), csum_start_);
        const std::uint64_t sum = proto::ones_sum_copy(o + csum_start_, p_.subspan(csum_start_));
        store_be16(o + csum_start_ + csum_offset_, proto::fold(sum));
        return len;
    }
    // Advanced here, so below i is this packet's index and next_ equals count_ on the last one.
    const std::size_t i = next_++;
    const std::size_t head = l3_ + l4_, at = i * mss_, chunk = len - head;
    std::memcpy(o, p_.data(), head);
    // The payload is summed as it is copied; the TCP header, rewritten below, is summed after.
    // It is a whole number of 32-bit words, so the two sums add.
    const std::uint64_t payload_sum = proto::ones_sum_copy(o + head, p_.subspan(head + at, chunk));
    const std::size_t l4_len = l4_ + chunk;
    std::uint64_t pseudo;
    if (v6_) {
        // The IPv6 length leaves out the fixed header, while the IPv4 one below counts it.
        store_be16(o + 4, static_cast<std::uint16_t>(l4_len));
        // The pseudo-header: both addresses, the TCP length and protocol number 6.
        pseudo = proto::ones_sum({o + 8, 32}) + l4_len + 6;
    } else {
        store_be16(o + 2, static_cast<std::uint16_t>(len));
        // Each segment is a datagram with an ID of its own, wrapping at 16 bits: after 0xffff
        // comes 0.
        store_be16(o + 4, static_cast<std::uint16_t>(id_ + i));
        // The field must be zero while the header is summed, or the super-packet's old checksum
        // would be counted in.
        store_be16(o + 10, 0);
        store_be16(o + 10, proto::fold(proto::ones_sum({o, l3_})));
        pseudo = proto::ones_sum({o + 12, 8}) + l4_len + 6;
    }
    std::uint8_t* tcp = o + l3_;
    // Moved on by the payload already sent: at 1400 a segment, the third starts at seq_ + 2800,
    // modulo 2^32.
    store_be32(tcp + 4, static_cast<std::uint32_t>(seq_ + at));
    if (next_ != count_) tcp[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH on the last only
    if (i != 0) tcp[13] &= static_cast<std::uint8_t>(~0x80);           // CWR on the first only
    store_be16(tcp + 16, 0);
    store_be16(tcp + 16, proto::fold(proto::ones_sum({tcp, l4_}, pseudo + payload_sum)));
    return len;
}

std::expected<std::size_t, OffloadError> offload_split(ByteView read, PacketSink& sink) {
    OffloadCut c;
    auto n = c.start(read);
    if (!n) return n;
    while (c.left() > 0) c.cut(sink.packet(c.next_size()));
    return n;
}

}  // namespace qv::tun
