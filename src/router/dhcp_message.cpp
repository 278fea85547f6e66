/*
 * Turns DHCPv4 datagrams into `DhcpMessage` values and back. Decoding checks the fixed part and
 * the cookie, then walks code, length and value up to the end option; encoding writes the same
 * layout and pads it. The typed readers go through `find`, so the first of a repeated option
 * counts, while the `put` calls append without replacing and return the message for chaining.
 * Option lengths and address families are judged in `dhcp_encode`, not when a value is put.
 */
#include "router/dhcp_message.hpp"

#include <algorithm>
#include <cstring>

namespace qv::router {

namespace {

constexpr std::array<std::uint8_t, 4> kCookie = {99, 130, 83, 99};
constexpr std::size_t kMinimumEncoded = 300;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
IpAddr addr_at(const std::uint8_t* p) { return IpAddr::v4({p[0], p[1], p[2], p[3]}); }
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

}  // namespace

// A length of 24 shifts the all-ones word left by 8 and gives 0xffffff00. The two ends are
// answered apart, because 0 would shift a 32-bit value by 32, which is undefined, and above 32 the
// unsigned subtraction would wrap.
std::uint32_t prefix_mask(unsigned len) {
    if (len == 0) return 0;
    if (len >= 32) return 0xffffffffu;
    return ~std::uint32_t(0) << (32 - len);
}

Mac DhcpMessage::mac() const {
    Mac m{};
    // Takes the first six of the sixteen bytes, whatever `hlen` says.
    std::copy_n(chaddr.begin(), m.size(), m.begin());
    return m;
}

void DhcpMessage::set_mac(const Mac& m) {
    // Clears the ten bytes behind the address too, so nothing of an earlier value is sent or makes
    // equal messages compare unequal.
    chaddr.fill(0);
    std::copy(m.begin(), m.end(), chaddr.begin());
    hlen = 6;
}

const DhcpOption* DhcpMessage::find(std::uint8_t code) const {
    for (const auto& o : options)
        if (o.code == code) return &o;
    return nullptr;
}

std::optional<MessageType> DhcpMessage::type() const {
    const auto* o = find(option::kMessageType);
    if (!o || o->value.size() != 1) return std::nullopt;
    // The byte is not held against the enumerators: a 200 comes out as a `MessageType` without a
    // name, so callers need a default case.
    return MessageType(o->value[0]);
}

std::optional<IpAddr> DhcpMessage::address(std::uint8_t code) const {
    const auto* o = find(code);
    if (!o || o->value.size() != 4) return std::nullopt;
    return addr_at(o->value.data());
}

std::optional<std::uint32_t> DhcpMessage::u32(std::uint8_t code) const {
    const auto* o = find(code);
    if (!o || o->value.size() != 4) return std::nullopt;
    return be32(o->value.data());
}

std::vector<IpAddr> DhcpMessage::addresses(std::uint8_t code) const {
    std::vector<IpAddr> out;
    const auto* o = find(code);
    if (!o) return out;
    // With 10 bytes the loop reads at 0 and 4 and stops at 8, since 8 + 4 is past the end.
    for (std::size_t at = 0; at + 4 <= o->value.size(); at += 4) out.push_back(addr_at(o->value.data() + at));
    return out;
}

DhcpMessage& DhcpMessage::put(std::uint8_t code, std::vector<std::uint8_t> value) {
    options.push_back({code, std::move(value)});
    return *this;
}
DhcpMessage& DhcpMessage::put_type(MessageType t) { return put(option::kMessageType, {std::uint8_t(t)}); }
DhcpMessage& DhcpMessage::put_address(std::uint8_t code, const IpAddr& a) {
    auto b = a.v4_bytes();
    return put(code, {b.begin(), b.end()});
}
DhcpMessage& DhcpMessage::put_addresses(std::uint8_t code, const std::vector<IpAddr>& list) {
    std::vector<std::uint8_t> v;
    for (const auto& a : list) {
        auto b = a.v4_bytes();
        v.insert(v.end(), b.begin(), b.end());
    }
    return put(code, std::move(v));
}
DhcpMessage& DhcpMessage::put_u32(std::uint8_t code, std::uint32_t v) {
    std::vector<std::uint8_t> b;
    put32(b, v);
    return put(code, std::move(b));
}

Result<DhcpMessage> dhcp_decode(std::span<const std::uint8_t> bytes) {
    // The cut comes before parsing, so an option crossing byte 1500, or an end option behind it,
    // makes the message fail below.
    if (bytes.size() > kDatagramLimit) bytes = bytes.first(kDatagramLimit);
    // Covers every fixed offset read from here on, the cookie's last byte at 239 included.
    if (bytes.size() < kHeaderSize)
        return fail("a DHCP message of {} bytes is shorter than its fixed part", bytes.size());
    const std::uint8_t* p = bytes.data();
    DhcpMessage m;
    m.op = p[0];
    m.htype = p[1];
    m.hlen = p[2];
    m.hops = p[3];
    m.xid = be32(p + 4);
    m.secs = std::uint16_t(p[8] << 8 | p[9]);
    m.flags = std::uint16_t(p[10] << 8 | p[11]);
    m.ciaddr = addr_at(p + 12);
    m.yiaddr = addr_at(p + 16);
    m.siaddr = addr_at(p + 20);
    m.giaddr = addr_at(p + 24);
    // Bytes 28 to 43; the sname and file fields behind them, up to 235, are skipped.
    std::memcpy(m.chaddr.data(), p + 28, m.chaddr.size());
    if (!std::equal(kCookie.begin(), kCookie.end(), p + kFixedSize))
        return fail("a DHCP message without the magic cookie");
    std::size_t at = kHeaderSize;
    bool ended = false;
    while (at < bytes.size()) {
        const std::uint8_t code = p[at++];
        if (code == option::kPad) continue;
        if (code == option::kEnd) {
            ended = true;
            break;
        }
        if (at >= bytes.size()) return fail("DHCP option {} has no length", code);
        const std::size_t len = p[at++];
        // `at` is at most the size here, so the subtraction cannot wrap. In 250 bytes with the
        // length byte at 246, `at` is 247 and 3 bytes remain: a length of 4 is refused.
        if (len > bytes.size() - at) return fail("DHCP option {} runs past the end of the message", code);
        if (code == option::kOverload) return fail("DHCP option overload is not read here");
        m.options.push_back({code, std::vector<std::uint8_t>(p + at, p + at + len)});
        at += len;
    }
    // Leaving the loop by running out of bytes is an error, while bytes behind an end option are
    // ignored.
    if (!ended) return fail("a DHCP message without an end option");
    return m;
}

Result<std::vector<std::uint8_t>> dhcp_encode(const DhcpMessage& m) {
    for (const auto* a : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr})
        if (!a->is_v4()) return fail("a DHCP message carries IPv4 addresses only");
    std::vector<std::uint8_t> out;
    out.reserve(kMinimumEncoded);
    out.push_back(m.op);
    out.push_back(m.htype);
    out.push_back(m.hlen);
    out.push_back(m.hops);
    put32(out, m.xid);
    out.push_back(std::uint8_t(m.secs >> 8));
    out.push_back(std::uint8_t(m.secs));
    out.push_back(std::uint8_t(m.flags >> 8));
    out.push_back(std::uint8_t(m.flags));
    for (const auto* a : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr}) put32(out, a->v4_u32());
    out.insert(out.end(), m.chaddr.begin(), m.chaddr.end());
    // 44 bytes are written by now, so this adds 192 zeros and puts the cookie at offset 236.
    out.resize(kFixedSize, 0);  // sname and file stay empty
    out.insert(out.end(), kCookie.begin(), kCookie.end());
    for (const auto& o : m.options) {
        // These two codes stand on the wire without a length byte; written with one, a reader
        // would take the length and value for further options or stop early.
        if (o.code == option::kPad || o.code == option::kEnd)
            return fail("DHCP option {} is not an option with a value", o.code);
        // The length goes out as one byte, and 256 would be cast to 0.
        if (o.value.size() > 255)
            return fail("DHCP option {} of {} bytes is too long", o.code, o.value.size());
        out.push_back(o.code);
        out.push_back(std::uint8_t(o.value.size()));
        out.insert(out.end(), o.value.begin(), o.value.end());
    }
    out.push_back(option::kEnd);
    // The zeros follow the end option, where `dhcp_decode` has already stopped. A message with
    // only its type option takes 240 + 3 + 1 = 244 bytes and gets 56 of them.
    if (out.size() < kMinimumEncoded) out.resize(kMinimumEncoded, 0);
    if (out.size() > kDatagramLimit) return fail("a DHCP message of {} bytes is too long", out.size());
    return out;
}

}  // namespace qv::router
