/*
 * Writes and reads the fields of control records, with a decoder method mirroring each composite
 * encoder method. The encoder appends to a buffer it does not own and returns itself, so calls
 * chain in field order. The decoder keeps a view of the unread input and shortens it from the
 * front; larger readers are built from raw, u8 and varint and hand the first error upward. Both
 * sides must agree on order and widths, since fields carry no tags.
 */
#include "control/encoding.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/varint.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {

std::string_view DecodeError::text() const {
    switch (kind_) {
    case Kind::end: return "Hit the end of buffer, expected more data";
    case Kind::varint: return "A varint did not terminate within its width";
    case Kind::boolean: return "Found a bool that wasn't 0 or 1";
    case Kind::utf8: return "Tried to parse invalid utf-8";
    case Kind::option: return "Found an Option marker that wasn't 0 or 1";
    case Kind::refused: return "A value was refused by its type's rules";
    }
    // Reached only for a value outside the enumeration. The switch has no default, so compilers
    // can warn when a new kind lacks its text.
    return "A value was refused by its type's rules";
}

// ---- Encoder ----

Encoder& Encoder::varint(std::uint64_t v) {
    // Seven bits go into each byte, lowest first, with the top bit set while more follow: 300
    // becomes AC 02.
    write_varint(out_, v);
    return *this;
}
Encoder& Encoder::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}
Encoder& Encoder::array32(const std::array<std::uint8_t, 32>& a) {
    out_.insert(out_.end(), a.begin(), a.end());
    return *this;
}
Encoder& Encoder::raw(ByteView b) {
    append(out_, b);
    return *this;
}
// The text "abc" becomes 03 61 62 63, and an empty one a single 00.
Encoder& Encoder::bytes(ByteView b) {
    varint(b.size());
    return raw(b);
}
Encoder& Encoder::string(std::string_view s) { return bytes(as_bytes(s)); }
Encoder& Encoder::ipv4(const IpAddr& a) { return raw(ByteView(a.data(), 4)); }
Encoder& Encoder::ipv4_prefix(const IpPrefix& p) { return ipv4(p.addr()).u8(p.len()); }
Encoder& Encoder::ip_prefix(const IpPrefix& p) {
    index(p.addr().is_v4() ? 0 : 1);
    raw(ByteView(p.addr().data(), p.addr().size()));
    return u8(p.len());
}
// Relies on index 0 meaning a prefix and 1 a set name, which is how Decoder::destination reads
// them back.
Encoder& Encoder::destination(const Destination& d) {
    index(static_cast<std::uint32_t>(d.index()));
    return d.is_prefix() ? ip_prefix(d.as_prefix()) : string(d.set_name());
}
// An absent value is one zero byte with no padding after it.
Encoder& Encoder::optional_ipv4(const std::optional<IpAddr>& a) {
    presence(a.has_value());
    return a ? ipv4(*a) : *this;
}
Encoder& Encoder::optional_ipv4_prefix(const std::optional<IpPrefix>& p) {
    presence(p.has_value());
    return p ? ipv4_prefix(*p) : *this;
}
Encoder& Encoder::strings(const std::vector<std::string>& list) {
    count(list.size());
    for (const auto& s : list) string(s);
    return *this;
}
Encoder& Encoder::ip_prefixes(const std::vector<IpPrefix>& list) {
    count(list.size());
    for (const auto& p : list) ip_prefix(p);
    return *this;
}
Encoder& Encoder::destinations(const std::vector<Destination>& list) {
    count(list.size());
    for (const auto& d : list) destination(d);
    return *this;
}

// ---- Decoder ----

namespace {
constexpr DecodeError end_error{DecodeError::Kind::end};
constexpr DecodeError refused_error{DecodeError::Kind::refused};
}  // namespace

std::size_t Decoder::reserve_hint(std::uint64_t count, std::size_t min_element_size,
                                  std::size_t element_bytes) const {
    if (min_element_size == 0) min_element_size = 1;
    // With 100 bytes left and elements of at least 6, a count of 17 exceeds 100 / 6 = 16 and gets
    // no reservation. It is not an error here: the list loop meets the end of input by itself.
    if (count > in_.size() / min_element_size) return 0;
    // For 32-byte elements the cap is 32768; a longer list still decodes, the vector just grows on
    // the way.
    std::size_t cap = (std::size_t{1} << 20) / std::max<std::size_t>(element_bytes, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

Decoded<std::uint64_t> Decoder::varint(int width) {
    VarintWidth w = width == 16 ? VarintWidth::w16 : width == 32 ? VarintWidth::w32 : VarintWidth::w64;
    auto r = read_varint(in_, w);
    if (!r)
        return std::unexpected(
            DecodeError(r.error() == VarintError::end ? DecodeError::Kind::end : DecodeError::Kind::varint));
    return *r;
}
Decoded<std::uint64_t> Decoder::u64() { return varint(64); }
Decoded<std::uint32_t> Decoder::u32() {
    auto r = varint(32);
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(*r);
}
Decoded<std::uint16_t> Decoder::u16() {
    auto r = varint(16);
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint16_t>(*r);
}
Decoded<std::uint8_t> Decoder::u8() {
    if (in_.empty()) return std::unexpected(end_error);
    std::uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
}
Decoded<bool> Decoder::boolean() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    // Only 0 and 1 pass, so each truth value has a single byte form.
    if (*b > 1) return std::unexpected(DecodeError(DecodeError::Kind::boolean));
    return *b == 1;
}
Decoded<bool> Decoder::presence() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(DecodeError(DecodeError::Kind::option));
    return *b == 1;
}
Decoded<ByteView> Decoder::raw(std::size_t n) {
    // This check must come first, as first and subspan are undefined past the end. The view
    // returned points into the caller's input and must not outlive it.
    if (in_.size() < n) return std::unexpected(end_error);
    ByteView r = in_.first(n);
    in_ = in_.subspan(n);
    return r;
}
Decoded<std::array<std::uint8_t, 32>> Decoder::array32() {
    auto r = raw(32);
    if (!r) return std::unexpected(r.error());
    std::array<std::uint8_t, 32> a;
    std::copy(r->begin(), r->end(), a.begin());
    return a;
}
Decoded<NodeId> Decoder::public_key() {
    auto a = array32();
    if (!a) return a;
    // Bytes that are no curve point are refused, not reported as missing input; all 32 have been
    // consumed by then.
    if (!crypto::is_point(*a)) return std::unexpected(refused_error);
    return a;
}
Decoded<ByteView> Decoder::bytes() {
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    // Compared while still 64 bits wide. Cast first, a length of 4294967297 would turn into 1
    // where size_t has 32 bits.
    if (*n > in_.size()) return std::unexpected(end_error);
    return raw(static_cast<std::size_t>(*n));
}
Decoded<std::string> Decoder::string() {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    std::string_view s = as_chars(*b);
    if (!is_utf8(s)) return std::unexpected(DecodeError(DecodeError::Kind::utf8));
    return std::string(s);
}
Decoded<std::uint32_t> Decoder::index(std::uint32_t variants) {
    auto i = u32();
    if (!i) return i;
    // Callers can switch on the result knowing it is below variants; index(2) yields 0 or 1.
    if (*i >= variants) return std::unexpected(refused_error);
    return i;
}
Decoded<IpAddr> Decoder::ipv4() {
    auto r = raw(4);
    if (!r) return std::unexpected(r.error());
    return IpAddr::v4(std::array<std::uint8_t, 4>{(*r)[0], (*r)[1], (*r)[2], (*r)[3]});
}
Decoded<IpPrefix> Decoder::ipv4_prefix() {
    auto a = ipv4();
    if (!a) return std::unexpected(a.error());
    auto len = u8();
    if (!len) return std::unexpected(len.error());
    // 32 itself is valid, a single address. Only the length is tested here, not the host bits.
    if (*len > 32) return std::unexpected(refused_error);
    return IpPrefix(*a, *len);
}
Decoded<IpPrefix> Decoder::ip_prefix() {
    auto family = index(2);
    if (!family) return std::unexpected(family.error());
    // After the family index, the IPv4 layout equals that of ipv4_prefix.
    if (*family == 0) return ipv4_prefix();
    auto r = raw(16);
    if (!r) return std::unexpected(r.error());
    std::array<std::uint8_t, 16> b;
    std::copy(r->begin(), r->end(), b.begin());
    auto len = u8();
    if (!len) return std::unexpected(len.error());
    if (*len > 128) return std::unexpected(refused_error);
    return IpPrefix(IpAddr::v6(b), *len);
}
Decoded<Destination> Decoder::destination() {
    auto i = index(2);
    if (!i) return std::unexpected(i.error());
    if (*i == 0) {
        auto p = ip_prefix();
        if (!p) return std::unexpected(p.error());
        return Destination::prefix(*p);
    }
    auto s = string();
    if (!s) return std::unexpected(s.error());
    // The name has been checked as UTF-8 only, not against the rules for set names.
    return Destination::set(std::move(*s));
}
Decoded<std::optional<IpAddr>> Decoder::optional_ipv4() {
    auto present = presence();
    if (!present) return std::unexpected(present.error());
    // Absence is a success holding an empty optional; failure is the outer unexpected.
    if (!*present) return std::optional<IpAddr>();
    auto a = ipv4();
    if (!a) return std::unexpected(a.error());
    return std::optional<IpAddr>(*a);
}
Decoded<std::optional<IpPrefix>> Decoder::optional_ipv4_prefix() {
    auto present = presence();
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<IpPrefix>();
    auto p = ipv4_prefix();
    if (!p) return std::unexpected(p.error());
    return std::optional<IpPrefix>(*p);
}
Decoded<std::vector<std::string>> Decoder::strings() {
    // The smallest string is its zero length byte alone.
    return list<std::string>([](Decoder& d) { return d.string(); }, 1);
}
Decoded<std::vector<IpPrefix>> Decoder::ip_prefixes() {
    // Six is the shortest prefix, IPv4: index, four address bytes, length.
    return list<IpPrefix>([](Decoder& d) { return d.ip_prefix(); }, 6);
}
Decoded<std::vector<Destination>> Decoder::destinations() {
    // Two is the index plus the length byte of an empty set name.
    return list<Destination>([](Decoder& d) { return d.destination(); }, 2);
}

}  // namespace qv::control
