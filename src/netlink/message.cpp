/*
 * Turns Message values into the bytes of a netlink datagram and back. encode lays down the netlink
 * header, the family header and the attributes, each part padded to a multiple of 4 bytes;
 * decode_view checks the lengths and points into the bytes, and decode builds on it by copying the
 * parts out and splitting the attributes. Numbers move by memcpy in the host's byte order, which
 * is what netlink uses and which asks for no alignment of the buffer.
 */
#include "netlink/message.hpp"

#include <linux/netlink.h>

#include <algorithm>

namespace qv::netlink {

namespace {

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The length written covers the 4-byte attribute header and the value but not the padding, which
// resize fills with zeros: a value of 5 bytes says 9 and takes up 12.
void append_attribute(std::vector<std::uint8_t>& out, std::uint16_t type,
                      std::span<const std::uint8_t> value) {
    const auto len = static_cast<std::uint16_t>(4 + value.size());
    const std::size_t at = out.size();
    out.resize(at + align4(len));
    std::memcpy(out.data() + at, &len, 2);
    std::memcpy(out.data() + at + 2, &type, 2);
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!value.empty()) std::memcpy(out.data() + at + 4, value.data(), value.size());
}

std::vector<std::uint8_t> encode_attributes(const std::vector<Attribute>& attrs) {
    std::vector<std::uint8_t> out;
    for (const Attribute& a : attrs) append_attribute(out, a.type, a.value);
    return out;
}

}  // namespace

std::optional<std::uint32_t> Attribute::u32() const {
    // Any other size is no number: a 2-byte value is not widened.
    if (value.size() != 4) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, value.data(), 4);
    return v;
}

// The view points into `value`, so it holds only as long as the attribute does; with no zero byte
// it spans the whole value.
std::string_view Attribute::text() const {
    const auto* p = reinterpret_cast<const char*>(value.data());
    const auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
    return {p, static_cast<std::size_t>(end - value.begin())};
}

Result<std::vector<Attribute>> Attribute::nested() const { return decode_attributes(value); }

Message& Message::put(std::uint16_t t, std::span<const std::uint8_t> v) {
    attributes.push_back(Attribute{t, {v.begin(), v.end()}});
    return *this;
}

Message& Message::put(std::uint16_t t, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return put(t, std::span<const std::uint8_t>(p, size));
}

Message& Message::put_string(std::uint16_t t, std::string_view s) {
    attributes.push_back(attribute_string(t, s));
    return *this;
}

Message& Message::put_nested(std::uint16_t t, const std::vector<Attribute>& inner) {
    attributes.push_back(nest(t, inner));
    return *this;
}

// The first attribute of the type wins when put was called twice with it. The pointer goes stale
// with the next put, which may move the vector.
const Attribute* Message::find(std::uint16_t t) const {
    for (const Attribute& a : attributes)
        if (a.type == t) return &a;
    return nullptr;
}

std::optional<std::uint32_t> Message::u32(std::uint16_t t) const {
    const Attribute* a = find(t);
    return a ? a->u32() : std::nullopt;
}

Attribute nest(std::uint16_t type, const std::vector<Attribute>& inner) {
    // The flag is only written on the wire; the value keeps the bare type.
    return Attribute{type, encode_attributes(inner)};
}

Attribute attribute_u32(std::uint16_t type, std::uint32_t v) {
    Attribute a{type, std::vector<std::uint8_t>(4)};
    std::memcpy(a.value.data(), &v, 4);
    return a;
}

Attribute attribute_string(std::uint16_t type, std::string_view s) {
    Attribute a{type, {s.begin(), s.end()}};
    a.value.push_back(0);
    return a;
}

std::vector<std::uint8_t> encode(const Message& m) {
    // Room for the netlink header comes first and is filled last, since only then the total length
    // is known. An rtmsg of 12 bytes without attributes makes 28.
    std::vector<std::uint8_t> out(sizeof(nlmsghdr));
    out.insert(out.end(), m.header.begin(), m.header.end());
    out.resize(align4(out.size()));
    const auto body = encode_attributes(m.attributes);
    out.insert(out.end(), body.begin(), body.end());
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(out.size());
    h.nlmsg_type = m.type;
    h.nlmsg_flags = m.flags;
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

std::size_t family_header_size(std::uint16_t type) {
    switch (type) {
    case NLMSG_ERROR: return 4 + sizeof(nlmsghdr);  // the code, then the request's header
    case NLMSG_DONE: return 0;                      // an optional code, read as attributes-free body
    case 16:
    case 17:
    case 18:
    case 19: return 16;  // links: ifinfomsg
    case 20:
    case 21:
    case 22: return 8;  // addresses: ifaddrmsg
    case 24:
    case 25:
    case 26: return 12;  // routes: rtmsg
    case 32:
    case 33:
    case 34: return 12;  // rules: fib_rule_hdr
    default: return 0;
    }
}

Result<std::vector<Attribute>> decode_attributes(std::span<const std::uint8_t> bytes) {
    std::vector<Attribute> out;
    auto r = for_each_attribute(bytes, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
        out.push_back(Attribute{type, {value.begin(), value.end()}});
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

Result<MessageView> decode_view(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof(nlmsghdr)) return fail("a truncated netlink message");
    nlmsghdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    MessageView v;
    v.length = h.nlmsg_len;
    v.type = h.nlmsg_type;
    v.flags = h.nlmsg_flags;
    if (h.nlmsg_len == 0) return v;  // the caller names this case itself
    // Checked before the subspan below, whose size would wrap around for a length under 16.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size())
        return fail("a truncated netlink message");
    const auto body = bytes.subspan(sizeof(nlmsghdr), h.nlmsg_len - sizeof(nlmsghdr));
    // Control messages have no attributes: whatever follows the netlink header is handed over as
    // the family header.
    if (h.nlmsg_type == NLMSG_DONE || (h.nlmsg_type < NLMSG_MIN_TYPE && h.nlmsg_type != NLMSG_ERROR)) {
        v.header = body;
        return v;
    }
    // An error needs its 4-byte code only, not the 20 bytes family_header_size names, so a reply
    // with a shortened echo still reads.
    const std::size_t fixed = h.nlmsg_type == NLMSG_ERROR ? 4 : family_header_size(h.nlmsg_type);
    if (body.size() < fixed) return fail("a truncated netlink message");
    v.header = body.first(fixed);
    if (h.nlmsg_type == NLMSG_ERROR) return v;  // the echoed request is not looked at
    // Attributes start at the next multiple of 4 after the family header; where the body ends
    // before that, there are none.
    v.attributes = body.subspan(align4(fixed) <= body.size() ? align4(fixed) : body.size());
    return v;
}

Result<Decoded> decode(std::span<const std::uint8_t> bytes) {
    auto v = decode_view(bytes);
    if (!v) return std::unexpected(v.error());
    Decoded d;
    d.length = v->length;
    d.message.type = v->type;
    d.message.flags = v->flags;
    d.message.header.assign(v->header.begin(), v->header.end());
    if (!v->attributes.empty()) {
        auto attrs = decode_attributes(v->attributes);
        if (!attrs) return std::unexpected(attrs.error());
        d.message.attributes = std::move(*attrs);
    }
    return d;
}

Result<int> error_code(const Message& m) {
    if (m.header.size() < 4) return fail("a truncated netlink message");
    int code;
    std::memcpy(&code, m.header.data(), 4);
    return code;
}

}  // namespace qv::netlink
