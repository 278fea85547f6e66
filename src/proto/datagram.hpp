#pragma once
// The data plane's datagrams between nodes: a context (a QUIC variable-length integer) and a
// body. Context 0 carries one whole IP packet, 1 a fragment of one, 2 nothing (a probe); any
// other context is unknown and ignored by receivers. Writers always use the 1-byte context.
//
//   fragment: 0x01 | packet id (u32, big-endian) | index (u8) | count (u8, 2..4) | piece (>= 1)
//
// Readers bound everything by the datagram's own length and never copy: the parsed kinds are
// views into the received buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "proto/buffer.hpp"

namespace qv::proto {

inline constexpr std::uint8_t context_packet = 0;
inline constexpr std::uint8_t context_fragment = 1;
inline constexpr std::uint8_t context_empty = 2;
// Context byte, packet id, index, count.
inline constexpr std::size_t fragment_header_size = 7;
inline constexpr std::uint8_t max_fragments = 4;

enum class DatagramError : std::uint8_t {
    empty,           // no byte at all
    context_cut,     // the context's variable-length integer runs past the end
    fragment_cut,    // a fragment without its 6 header bytes and one piece byte
    fragment_count,  // a fragment count other than 2, 3 or 4
    fragment_index,  // a fragment index not below its count
};
std::string_view datagram_error_text(DatagramError e);

// A whole IP packet (possibly empty: the receiver refuses that as malformed).
struct Packet {
    ByteView bytes;
};
struct Fragment {
    std::uint32_t packet_id = 0;
    std::uint8_t index = 0;
    std::uint8_t count = 0;
    ByteView piece;
};
struct Empty {};
struct Unknown {
    std::uint64_t context = 0;
    ByteView body;
};
using DatagramBody = std::variant<Packet, Fragment, Empty, Unknown>;

// Reads a datagram without taking it: the views point into `datagram`.
std::expected<DatagramBody, DatagramError> datagram_read(ByteView datagram);

// A received datagram with its parsed body, whose views point into `buffer`.
struct Datagram {
    PacketBuffer buffer;  // released for Empty
    DatagramBody body;
};
// Takes the buffer; a malformed datagram is released at once.
std::expected<Datagram, DatagramError> datagram_parse(PacketBuffer datagram);

// A buffer for a packet read from the overlay interface: the context byte 0 at offset 0, then
// room for `mtu` packet bytes. resize() it to 1 + the bytes read; the whole buffer is then the
// datagram that goes out.
PacketBuffer packet_datagram_allocate(std::size_t mtu);
// The probe: the single byte 0x02.
PacketBuffer empty_datagram();

// How a packet of `packet_len` bytes is cut for datagrams of at most `limit` bytes: `count`
// pieces of `piece` bytes, the last one taking the rest. None when the limit is below 8, the
// packet below 2 bytes, or more than 4 pieces would be needed.
struct FragmentPlan {
    std::uint8_t count = 0;
    std::size_t piece = 0;
};
std::optional<FragmentPlan> fragment_plan(std::size_t packet_len, std::size_t limit);

// Up to 4 fragment datagrams, in index order, held in place (no list allocation).
class Fragments {
public:
    std::size_t size() const { return count_; }
    const PacketBuffer* begin() const { return items_.data(); }
    const PacketBuffer* end() const { return items_.data() + count_; }
    PacketBuffer* begin() { return items_.data(); }
    PacketBuffer* end() { return items_.data() + count_; }
    const PacketBuffer& operator[](std::size_t i) const { return items_[i]; }
    void push(PacketBuffer b) { items_[count_++] = std::move(b); }

private:
    std::array<PacketBuffer, max_fragments> items_;
    std::uint8_t count_ = 0;
};

// Cuts `packet` (without any context byte) into 2 to 4 fragment datagrams of at most `limit`
// bytes, each in a buffer of exactly its size; none as fragment_plan says.
std::optional<Fragments> fragment_datagram(ByteView packet, std::uint32_t packet_id, std::size_t limit);
// One fragment datagram: its 7 header bytes, then `piece`.
PacketBuffer fragment_next(ByteView piece, std::uint32_t packet_id, std::uint8_t index, std::uint8_t count);

// The largest packet that goes whole into a datagram of at most `limit` bytes, behind its
// context byte, as an ICMP "too big" error reports it: limit - 1, within 0..65535.
std::uint16_t whole_packet_mtu(std::size_t limit);

}  // namespace qv::proto
