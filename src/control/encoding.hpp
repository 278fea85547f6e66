#pragma once
// The compact binary encoding of control records: fields in declaration order, unsigned
// integers as LEB128 varints, 32-byte arrays raw, optional values behind a 0/1 byte, lists and
// strings behind their length, enumerations by variant index. Writers produce the one canonical
// form; the decoder is lenient about over-long varints, and the record layer refuses any body
// that is not the canonical encoding of what was read.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip.hpp"
#include "control/types.hpp"

namespace qv::control {

class DecodeError {
public:
    enum class Kind : std::uint8_t { end, varint, boolean, utf8, option, refused };

    constexpr explicit DecodeError(Kind kind) : kind_(kind) {}
    constexpr Kind kind() const { return kind_; }
    std::string_view text() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    Kind kind_;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Appends the canonical encoding of fields to a byte buffer. Cannot fail.
class Encoder {
public:
    explicit Encoder(Bytes& out) : out_(out) {}

    Encoder& varint(std::uint64_t v);
    Encoder& u8(std::uint8_t v);
    Encoder& boolean(bool v) { return u8(v ? 1 : 0); }
    Encoder& array32(const std::array<std::uint8_t, 32>& a);
    Encoder& raw(ByteView b);                              // no length
    Encoder& bytes(ByteView b);                            // length, then the bytes
    Encoder& string(std::string_view s);                   // length, then the UTF-8 bytes
    Encoder& index(std::uint32_t i) { return varint(i); }  // enumeration index
    Encoder& count(std::size_t n) { return varint(n); }    // list length
    Encoder& presence(bool present) { return u8(present ? 1 : 0); }
    Encoder& ipv4(const IpAddr& a);           // 4 bytes; the address must be IPv4
    Encoder& ipv4_prefix(const IpPrefix& p);  // address, then length byte
    Encoder& ip_prefix(const IpPrefix& p);    // family index, address, length byte
    Encoder& destination(const Destination& d);
    Encoder& optional_ipv4(const std::optional<IpAddr>& a);
    Encoder& optional_ipv4_prefix(const std::optional<IpPrefix>& p);
    Encoder& strings(const std::vector<std::string>& list);
    Encoder& ip_prefixes(const std::vector<IpPrefix>& list);
    Encoder& destinations(const std::vector<Destination>& list);

    Bytes& out() { return out_; }

private:
    Bytes& out_;
};

// Reads fields from the front of a byte view; each call consumes what it read. After a failure
// the position is unspecified: callers stop at the first error.
class Decoder {
public:
    explicit Decoder(ByteView in) : in_(in) {}

    Decoded<std::uint64_t> u64();  // 64-bit varint
    Decoded<std::uint32_t> u32();  // 32-bit varint (enumeration indexes)
    Decoded<std::uint16_t> u16();  // 16-bit varint (the block format)
    Decoded<std::uint8_t> u8();
    Decoded<bool> boolean();
    Decoded<std::array<std::uint8_t, 32>> array32();
    Decoded<NodeId> public_key();  // 32 bytes that must decode as an Ed25519 point
    Decoded<ByteView> raw(std::size_t n);
    Decoded<ByteView> bytes();                             // length-prefixed, a view into the input
    Decoded<std::string> string();                         // length-prefixed, valid UTF-8
    Decoded<std::uint32_t> index(std::uint32_t variants);  // refused when >= variants
    Decoded<bool> presence();                              // the optional value's 0/1 byte
    Decoded<IpAddr> ipv4();
    Decoded<IpPrefix> ipv4_prefix();
    Decoded<IpPrefix> ip_prefix();
    Decoded<Destination> destination();
    Decoded<std::optional<IpAddr>> optional_ipv4();
    Decoded<std::optional<IpPrefix>> optional_ipv4_prefix();
    Decoded<std::vector<std::string>> strings();
    Decoded<std::vector<IpPrefix>> ip_prefixes();
    Decoded<std::vector<Destination>> destinations();

    // Reads a list: its count, then `count` elements with `element(*this)`. The count is not
    // trusted for preallocation beyond what the remaining input could hold.
    template <class T, class F>
    Decoded<std::vector<T>> list(F&& element, std::size_t min_element_size = 1) {
        auto n = u64();
        if (!n) return std::unexpected(n.error());
        std::vector<T> out;
        out.reserve(reserve_hint(*n, min_element_size, sizeof(T)));
        for (std::uint64_t i = 0; i < *n; ++i) {
            auto e = element(*this);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
        return out;
    }

    std::size_t remaining() const { return in_.size(); }
    ByteView rest() const { return in_; }

    // How many elements to reserve for a declared count: none when the count cannot fit in the
    // input left, and never more than about 1 MiB worth.
    std::size_t reserve_hint(std::uint64_t count, std::size_t min_element_size,
                             std::size_t element_bytes) const;

private:
    Decoded<std::uint64_t> varint(int width);
    ByteView in_;
};

}  // namespace qv::control
