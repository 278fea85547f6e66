/*
 * Reads, builds and cuts the datagrams exchanged between nodes. On receipt, datagram_parse() takes
 * the buffer and lets datagram_read() split it into a context and a checked body of views. On
 * sending, fragment_datagram() asks fragment_plan() for the cut and fragment_next() for each
 * piece, while a whole packet is read straight into a buffer from packet_datagram_allocate().
 */
#include "proto/datagram.hpp"

#include <cstring>

#include "base/endian.hpp"

namespace qv::proto {

std::string_view datagram_error_text(DatagramError e) {
    switch (e) {
    case DatagramError::empty: return "the datagram is empty";
    case DatagramError::context_cut: return "the datagram ends inside its context";
    case DatagramError::fragment_cut: return "the fragment is shorter than its 6-byte header and one byte";
    case DatagramError::fragment_count: return "the fragment count is not 2, 3 or 4";
    case DatagramError::fragment_index: return "the fragment index is not below its count";
    }
    return "the datagram is malformed";
}

std::expected<DatagramBody, DatagramError> datagram_read(ByteView d) {
    if (d.empty()) return std::unexpected(DatagramError::empty);
    // The top two bits of the first byte give the length of the context: 1, 2, 4 or 8 bytes. The
    // longer forms are accepted too, so 40 01 reads as context 1, just like 01.
    const std::size_t len = std::size_t{1} << (d[0] >> 6);
    if (d.size() < len) return std::unexpected(DatagramError::context_cut);
    std::uint64_t context = d[0] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) context = context << 8 | d[i];
    const ByteView body = d.subspan(len);
    switch (context) {
    case context_packet: return Packet{body};
    case context_fragment: {
        // The constant counts the context byte, which body no longer has, so these 7 bytes are the
        // 6 of the header and at least one of the piece.
        if (body.size() < fragment_header_size) return std::unexpected(DatagramError::fragment_cut);
        Fragment f;
        f.packet_id = load_be32(body.data());
        f.index = body[4];
        f.count = body[5];
        if (f.count < 2 || f.count > max_fragments) return std::unexpected(DatagramError::fragment_count);
        if (f.index >= f.count) return std::unexpected(DatagramError::fragment_index);
        f.piece = body.subspan(6);
        return f;
    }
    case context_empty: return Empty{};
    default: return Unknown{context, body};
    }
}

std::expected<Datagram, DatagramError> datagram_parse(PacketBuffer datagram) {
    auto body = datagram_read(datagram.view());
    if (!body) return std::unexpected(body.error());
    if (std::holds_alternative<Empty>(*body)) return Datagram{PacketBuffer(), Empty{}};
    // The views in body were made before this move and stay valid only because the buffer's bytes
    // keep their place when it moves.
    return Datagram{std::move(datagram), *body};
}

PacketBuffer packet_datagram_allocate(std::size_t mtu) {
    return PacketBuffer::make(1 + mtu, [](std::span<std::uint8_t> b) { b[0] = context_packet; });
}

PacketBuffer empty_datagram() {
    return PacketBuffer::make(1, [](std::span<std::uint8_t> b) { b[0] = context_empty; });
}

std::optional<FragmentPlan> fragment_plan(std::size_t packet_len, std::size_t limit) {
    // A limit of at least 8 leaves room at 1 or more, so the division below cannot be by zero.
    if (limit < fragment_header_size + 1 || packet_len < 2) return std::nullopt;
    const std::size_t room = limit - fragment_header_size;
    // Rounds up: 3000 bytes with a limit of 1207 have room for 1200 each, so n is 3 and w is 1000.
    std::size_t n = (packet_len + room - 1) / room;
    if (n > max_fragments) return std::nullopt;
    // A packet that would fit in one fragment is still cut in two, since readers refuse a count of
    // 1.
    if (n < 2) n = 2;
    const std::size_t w = (packet_len + n - 1) / n;
    // With w = ceil(L / n) and n = ceil(L / room) the last piece is never empty; kept as a
    // guard so that no plan could make an empty or negative piece.
    if ((n - 1) * w >= packet_len) return std::nullopt;
    return FragmentPlan{static_cast<std::uint8_t>(n), w};
}

PacketBuffer fragment_next(ByteView piece, std::uint32_t id, std::uint8_t index, std::uint8_t count) {
    return PacketBuffer::make(fragment_header_size + piece.size(), [&](std::span<std::uint8_t> out) {
        std::uint8_t* p = out.data();
        p[0] = context_fragment;
        store_be32(p + 1, id);
        p[5] = index;
        p[6] = count;
        // memcpy must not be given a null pointer, even for zero bytes.
        if (!piece.empty()) std::memcpy(p + fragment_header_size, piece.data(), piece.size());
    });
}

std::optional<Fragments> fragment_datagram(ByteView packet, std::uint32_t id, std::size_t limit) {
    const auto plan = fragment_plan(packet.size(), limit);
    if (!plan) return std::nullopt;
    Fragments out;
    std::size_t at = 0;
    for (std::uint8_t i = 0; i < plan->count; ++i) {
        const std::size_t n = i + 1 == plan->count ? packet.size() - at : plan->piece;
        out.push(fragment_next(packet.subspan(at, n), id, i, plan->count));
        at += n;
    }
    return out;
}

std::uint16_t whole_packet_mtu(std::size_t limit) {
    // Without this, limit - 1 would wrap around and report 65535.
    if (limit == 0) return 0;
    return limit - 1 > 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(limit - 1);
}

}  // namespace qv::proto
