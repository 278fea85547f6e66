#include "tun/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "proto/checksum.hpp"

namespace qv::tun {

namespace {

constexpr std::uint8_t needs_csum = 1;
constexpr std::uint8_t gso_none = 0, gso_tcpv4 = 1, gso_tcpv6 = 4, gso_ecn = 0x80;

std::uint16_t host16(const std::uint8_t* p) {
    static_assert(std::endian::native == std::endian::little,
                  "the legacy virtio-net header is little-endian here");
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

std::expected<std::size_t, OffloadError> segment_tcp(ByteView p, bool v6, std::uint16_t mss,
                                                     PacketSink& sink) {
    if (p.empty() || (p[0] >> 4) != (v6 ? 6 : 4) || mss == 0)
        return std::unexpected(OffloadError::bad_segment);
    const std::size_t l3 = v6 ? 40 : std::size_t{p[0] & 0x0fu} * 4;
    if (l3 < 20 || p.size() < l3 + 20) return std::unexpected(OffloadError::bad_segment);
    if ((v6 ? p[6] : p[9]) != 6) return std::unexpected(OffloadError::bad_segment);
    const std::size_t l4 = static_cast<std::size_t>(p[l3 + 12] >> 4) * 4;
    const std::size_t head = l3 + l4;
    if (l4 < 20 || p.size() < head) return std::unexpected(OffloadError::bad_segment);

    const std::size_t payload = p.size() - head;
    const std::size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
    const std::uint32_t seq = be32(&p[l3 + 4]);
    const std::uint16_t id = v6 ? 0 : be16(&p[4]);
    for (std::size_t i = 0, at = 0; i < count; ++i) {
        const std::size_t chunk = std::min<std::size_t>(mss, payload - at);
        const std::span<std::uint8_t> out = sink.packet(head + chunk);
        std::uint8_t* o = out.data();
        std::memcpy(o, p.data(), head);
        std::memcpy(o + head, p.data() + head + at, chunk);
        const std::size_t l4_len = l4 + chunk;
        std::uint64_t pseudo;
        if (v6) {
            put16(o + 4, static_cast<std::uint16_t>(l4_len));
            pseudo = proto::ones_sum({o + 8, 32}) + l4_len + 6;
        } else {
            put16(o + 2, static_cast<std::uint16_t>(head + chunk));
            put16(o + 4, static_cast<std::uint16_t>(id + i));
            put16(o + 10, 0);
            put16(o + 10, proto::fold(proto::ones_sum({o, l3})));
            pseudo = proto::ones_sum({o + 12, 8}) + l4_len + 6;
        }
        std::uint8_t* tcp = o + l3;
        put32(tcp + 4, static_cast<std::uint32_t>(seq + at));
        if (i + 1 != count) tcp[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH on the last only
        if (i != 0) tcp[13] &= static_cast<std::uint8_t>(~0x80);          // CWR on the first only
        put16(tcp + 16, 0);
        put16(tcp + 16, proto::fold(proto::ones_sum({tcp, l4_len}, pseudo)));
        at += chunk;
    }
    return count;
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

std::expected<std::size_t, OffloadError> offload_split(ByteView read, PacketSink& sink) {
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
    case gso_tcpv4: return segment_tcp(p, false, h.gso_size, sink);
    case gso_tcpv6: return segment_tcp(p, true, h.gso_size, sink);
    case gso_none: break;
    default: return std::unexpected(OffloadError::unknown_type);
    }
    if ((h.flags & needs_csum) &&
        (h.csum_start >= p.size() || std::size_t{h.csum_start} + h.csum_offset + 2 > p.size()))
        return std::unexpected(OffloadError::bad_checksum);
    const std::span<std::uint8_t> out = sink.packet(p.size());
    if (!p.empty()) std::memcpy(out.data(), p.data(), p.size());  // an empty one is the reader's to refuse
    if (h.flags & needs_csum) {
        // The field holds the pseudo-header's sum; the sum from csum_start on completes it.
        std::uint8_t* field = out.data() + h.csum_start + h.csum_offset;
        put16(field, proto::fold(proto::ones_sum({out.data() + h.csum_start, p.size() - h.csum_start})));
    }
    return 1;
}

}  // namespace qv::tun
