#pragma once
// Routing-netlink messages as values: the netlink header's type and flags, the family header
// (ifinfomsg, ifaddrmsg, rtmsg, fib_rule_hdr) as bytes, and the attributes in order. Encoding
// writes sequence number and port id 0: each socket carries one request at a time, so its answer
// is the next thing read. Decoding bounds every length by the bytes at hand.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qv::netlink {

// Flag sets of the requests.
inline constexpr std::uint16_t kCreateExclusive = 0x605;  // REQUEST | ACK | EXCL | CREATE
inline constexpr std::uint16_t kReplaceOrCreate = 0x505;  // REQUEST | ACK | REPLACE | CREATE
inline constexpr std::uint16_t kChange = 0x005;           // REQUEST | ACK
inline constexpr std::uint16_t kDump = 0x301;             // REQUEST | ROOT | MATCH
// An attribute's type without the nested and byte-order bits.
inline constexpr std::uint16_t kAttributeTypeMask = 0x3fff;

struct Attribute {
    std::uint16_t type = 0;  // without the nested and byte-order bits
    std::vector<std::uint8_t> value;

    std::optional<std::uint32_t> u32() const;
    std::string_view text() const;  // up to the first zero byte
    // The attributes nested inside this one.
    Result<std::vector<Attribute>> nested() const;

    friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Message {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::vector<std::uint8_t> header;  // the family header
    std::vector<Attribute> attributes;

    template <class T>
    static Message with(std::uint16_t type, std::uint16_t flags, const T& family_header) {
        Message m{type, flags, {}, {}};
        m.header.resize(sizeof(T));
        std::memcpy(m.header.data(), &family_header, sizeof(T));
        return m;
    }
    // The family header as T; missing bytes read as zero.
    template <class T>
    T header_as() const {
        T t{};
        std::memcpy(&t, header.data(), std::min(sizeof(T), header.size()));
        return t;
    }

    Message& put(std::uint16_t type, std::span<const std::uint8_t> value);
    Message& put(std::uint16_t type, const void* data, std::size_t size);
    Message& put_u8(std::uint16_t type, std::uint8_t v) { return put(type, &v, 1); }
    Message& put_u16(std::uint16_t type, std::uint16_t v) { return put(type, &v, 2); }
    Message& put_u32(std::uint16_t type, std::uint32_t v) { return put(type, &v, 4); }
    Message& put_string(std::uint16_t type, std::string_view s);  // with its terminating zero
    Message& put_nested(std::uint16_t type, const std::vector<Attribute>& inner);

    const Attribute* find(std::uint16_t type) const;
    std::optional<std::uint32_t> u32(std::uint16_t type) const;

    friend bool operator==(const Message&, const Message&) = default;
};

// An attribute holding others (NLA_F_NESTED set on the wire).
Attribute nest(std::uint16_t type, const std::vector<Attribute>& inner);
Attribute attribute_u32(std::uint16_t type, std::uint32_t v);
Attribute attribute_string(std::uint16_t type, std::string_view s);

std::vector<std::uint8_t> encode(const Message& m);

// The size of the family header that message type `type` carries before its attributes.
std::size_t family_header_size(std::uint16_t type);

struct Decoded {
    Message message;
    std::size_t length = 0;  // the header's length field, unaligned
};
// The message at the front of `bytes`. A length field beyond the bytes, or one too short for
// the headers, is "a truncated netlink message".
Result<Decoded> decode(std::span<const std::uint8_t> bytes);
Result<std::vector<Attribute>> decode_attributes(std::span<const std::uint8_t> bytes);

// A message where it lies in the bytes read, as decode finds it but without copying: a dump of
// a large table is read message by message without making each one a value. Valid while the
// bytes are.
struct MessageView {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::span<const std::uint8_t> header;      // the family header
    std::span<const std::uint8_t> attributes;  // the attributes' bytes, not yet checked
    std::size_t length = 0;                    // the header's length field, unaligned
};
Result<MessageView> decode_view(std::span<const std::uint8_t> bytes);
// The value of each of `bytes`' attributes, by type (without the nested and byte-order bits),
// in order; a cut attribute is "a truncated netlink attribute", as decode_attributes says.
template <class Each>
Status for_each_attribute(std::span<const std::uint8_t> bytes, Each&& each) {
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        std::uint16_t len, type;
        std::memcpy(&len, bytes.data() + at, 2);
        std::memcpy(&type, bytes.data() + at + 2, 2);
        if (len < 4 || at + len > bytes.size()) return fail("a truncated netlink attribute");
        each(static_cast<std::uint16_t>(type & kAttributeTypeMask), bytes.subspan(at + 4, len - 4u));
        at += (std::size_t{len} + 3) & ~std::size_t{3};
    }
    return {};
}

// NLMSG_ERROR carries the negative error number; an acknowledgement is 0.
Result<int> error_code(const Message& m);

}  // namespace qv::netlink
