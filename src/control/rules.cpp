/*
 * Decides which IP ranges contain, cover or overlap one another, which addresses are public,
 * private-use or assignable, and which strings may serve as names. Range tests compare leading
 * bits through same_leading_bits, while fill_host_bits gives the two ends of a prefix where an
 * actual address is needed. The covering tests add the special-use tables, the pool check combines
 * the private-use table with the customer bounds, and the overlay tests apply the same primitives
 * to one network's ranges. The tables are built on first use and only read afterwards.
 */
#include "control/rules.hpp"

#include <algorithm>
#include <array>

namespace qv::control {
namespace {

using V6 = std::array<std::uint8_t, 16>;

// The address with every bit from `len` on set to `ones`.
IpAddr fill_host_bits(const IpAddr& a, unsigned len, bool ones) {
    if (a.is_v4()) {
        const std::uint32_t host = len >= 32 ? 0 : (0xffffffffu >> len);
        const std::uint32_t v = a.v4_u32();
        return IpAddr::v4(ones ? (v | host) : (v & ~host));
    }
    V6 b = a.v6_bytes();
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned first = i * 8;
        if (first + 8 <= len) continue;
        // Reached only for bytes that hold host bits, so the shift lies between 1 and 7. With
        // length 10, byte 0 is skipped, byte 1 gets 0xff >> 2 = 0x3f and each later byte gets
        // 0xff.
        const std::uint8_t host = first >= len ? 0xff : static_cast<std::uint8_t>(0xff >> (len - first));
        b[i] = ones ? (b[i] | host) : (b[i] & ~host);
    }
    return IpAddr::v6(b);
}

// The first `len` bits of a and b agree (both of one family).
bool same_leading_bits(const IpAddr& a, const IpAddr& b, unsigned len) {
    const std::uint8_t* x = a.data();
    const std::uint8_t* y = b.data();
    const unsigned whole = len / 8;
    if (!std::equal(x, x + whole, y)) return false;
    const unsigned rest = len % 8;
    // Must return before x[whole] is read: at full length, whole is 4 or 16 and would index one
    // past the address.
    if (rest == 0) return true;
    // Length 10 leaves rest = 2 and mask 0xc0, so just the top two bits of the second byte count.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return ((x[whole] ^ y[whole]) & mask) == 0;
}

IpPrefix v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t len) {
    return IpPrefix(IpAddr::v4(std::array<std::uint8_t, 4>{a, b, c, d}), len);
}
IpPrefix v6(V6 b, std::uint8_t len) { return IpPrefix(IpAddr::v6(b), len); }

const std::array<IpPrefix, 10>& special_v4() {
    static const std::array<IpPrefix, 10> r{
        v4(0, 0, 0, 0, 8),      v4(10, 0, 0, 0, 8),    v4(100, 64, 0, 0, 10), v4(127, 0, 0, 0, 8),
        v4(169, 254, 0, 0, 16), v4(172, 16, 0, 0, 12), v4(192, 0, 0, 0, 24),  v4(192, 168, 0, 0, 16),
        v4(198, 18, 0, 0, 15),  v4(224, 0, 0, 0, 3),
    };
    return r;
}

const std::array<IpPrefix, 7>& special_v6() {
    static const std::array<IpPrefix, 7> r{
        v6(V6{}, 127),                                         // ::/127
        v6(V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96),  // ::ffff:0:0/96
        v6(V6{0, 0x64, 0xff, 0x9b, 0, 1}, 48),                 // 64:ff9b:1::/48
        v6(V6{0x01, 0x00}, 64),                                // 100::/64
        v6(V6{0xfc}, 7),                                       // fc00::/7
        v6(V6{0xfe, 0x80}, 10),                                // fe80::/10
        v6(V6{0xff}, 8),                                       // ff00::/8
    };
    return r;
}

const std::array<IpPrefix, 4>& private_use() {
    static const std::array<IpPrefix, 4> r{v4(10, 0, 0, 0, 8), v4(172, 16, 0, 0, 12), v4(192, 168, 0, 0, 16),
                                           v4(100, 64, 0, 0, 10)};
    return r;
}

// ::ffff:a.b.c.d as a.b.c.d; anything else unchanged.
IpAddr unmap(const IpAddr& x) {
    if (!x.is_v6()) return x;
    const V6& b = x.v6_bytes();
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(mapped.begin(), mapped.end(), b.begin())) return x;
    return IpAddr::v4(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]});
}

// An absent range holds nothing, so callers can join the optional ranges with || without testing
// them first.
bool contains_opt(const std::optional<IpPrefix>& r, const IpPrefix& p) { return r && prefix_contains(*r, p); }
bool contains_opt(const std::optional<IpPrefix>& r, const IpAddr& x) {
    return r && prefix_range_contains(*r, x);
}

}  // namespace

bool is_dns_label(std::string_view t) {
    // The empty test has to come first, because front() and back() are undefined on an empty view.
    if (t.empty() || t.size() > 63 || t.front() == '-' || t.back() == '-') return false;
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// is_dns_label refuses upper case, so one comparison with the lower-case word is enough.
bool is_set_name(std::string_view t) { return is_dns_label(t) && t != "uplink"; }

IpAddr prefix_network_address(const IpPrefix& p) { return fill_host_bits(p.addr(), p.len(), false); }
IpAddr prefix_last_address(const IpPrefix& p) { return fill_host_bits(p.addr(), p.len(), true); }

bool prefix_range_contains(const IpPrefix& p, const IpAddr& x) {
    // The family test guards the byte comparison, which would run past a 4-byte address under an
    // IPv6 length.
    return p.family() == x.family() && same_leading_bits(p.addr(), x, p.len());
}

bool prefix_contains(const IpPrefix& a, const IpPrefix& b) {
    return a.family() == b.family() && b.len() >= a.len() && same_leading_bits(a.addr(), b.addr(), a.len());
}

bool ip_is_public(const IpAddr& a) {
    // Yields true when none of the ranges holds the address.
    auto in = [&](const auto& ranges) {
        return std::none_of(ranges.begin(), ranges.end(),
                            [&](const IpPrefix& r) { return prefix_range_contains(r, a); });
    };
    return a.is_v4() ? in(special_v4()) : in(special_v6());
}

std::span<const IpPrefix> special_ranges(Family f) {
    // The arrays have static storage, so the returned span stays valid after the call.
    if (f == Family::v4) return special_v4();
    return special_v6();
}

bool prefix_covers(const IpPrefix& a, const IpPrefix& b) {
    if (!prefix_contains(a, b)) return false;
    if (a.len() > 0 || b.len() == 0) return true;
    return ip_is_public(prefix_network_address(b)) && ip_is_public(prefix_last_address(b));
}

bool prefix_covers_address(const IpPrefix& p, const IpAddr& x) {
    return prefix_range_contains(p, x) && (p.len() > 0 || ip_is_public(x));
}

bool ipv4_nets_overlap(const IpPrefix& a, const IpPrefix& b) {
    return prefix_range_contains(a, prefix_network_address(b)) ||
           prefix_range_contains(b, prefix_network_address(a));
}

bool ipv4_is_private_use(const IpPrefix& pool) {
    const auto& r = private_use();
    return std::any_of(r.begin(), r.end(),
                       [&](const IpPrefix& range) { return prefix_contains(range, pool); });
}

bool ipv4_is_member_host(const IpPrefix& pool, const IpAddr& a) {
    if (!prefix_range_contains(pool, a) || !a.is_v4()) return false;
    if (pool.len() >= 31) return true;
    return a != prefix_network_address(pool) && a != prefix_last_address(pool);
}

IpAddr ipv4_routers_address(const IpPrefix& pool) {
    return IpAddr::v4(prefix_network_address(pool).v4_u32() + 1u);  // wraps like the 32-bit arithmetic it is
}

bool ipv4_is_customer_host(const IpPrefix& pool, const IpAddr& a) {
    if (!pool.addr().is_v4() || !a.is_v4()) return false;
    const std::uint32_t net = prefix_network_address(pool).v4_u32();
    const std::uint32_t last = prefix_last_address(pool).v4_u32();
    const std::uint32_t lo = net >= 0xfffffffdu ? 0xffffffffu : net + 2;
    const std::uint32_t hi = last == 0 ? 0 : last - 1;
    const std::uint32_t x = a.v4_u32();
    return lo <= x && x <= hi;
}

std::expected<void, DefinitionError> ipv4_pool_check(const IpAddr& address, std::uint8_t len) {
    // The error's length is cut to the address width so that a prefix can be built from it: an
    // IPv4 address with length 40 is reported as a /32.
    if (!address.is_v4() || len > 32) {
        // Not an IPv4 address with an IPv4 length: no pool of a private-use range can hold it.
        const std::uint8_t l = std::min<std::uint8_t>(len, static_cast<std::uint8_t>(address.width()));
        return std::unexpected(
            DefinitionError::PublicPool{IpPrefix(prefix_network_address(IpPrefix(address, l)), l)});
    }
    const IpPrefix pool(prefix_network_address(IpPrefix(address, len)), len);
    if (!ipv4_is_private_use(pool)) return std::unexpected(DefinitionError::PublicPool{pool});
    if (address == ipv4_routers_address(pool))
        return std::unexpected(DefinitionError::RoutersAddress{address});
    if (!ipv4_is_customer_host(pool, address))
        return std::unexpected(DefinitionError::NotInPool{address, pool});
    return {};
}

bool overlay_ranges_contain_prefix(const OverlayRanges& r, const IpPrefix& p) {
    if (p.family() == Family::v6) return prefix_contains(r.ipv6, p);
    // The prefix must fit wholly in one of the two ranges; one that spans both is contained in
    // neither.
    return contains_opt(r.ipv4, p) || contains_opt(r.customers, p);
}

bool overlay_ranges_contain_address(const OverlayRanges& r, const IpAddr& x) {
    const IpAddr a = unmap(x);
    if (a.is_v4()) return contains_opt(r.ipv4, a) || contains_opt(r.customers, a);
    return prefix_range_contains(r.ipv6, a);
}

bool overlay_ranges_overlap(const OverlayRanges& r, const IpPrefix& p) {
    if (p.family() == Family::v6) {
        return prefix_range_contains(p, prefix_network_address(r.ipv6)) ||
               prefix_range_contains(r.ipv6, prefix_network_address(p));
    }
    return (r.ipv4 && ipv4_nets_overlap(*r.ipv4, p)) || (r.customers && ipv4_nets_overlap(*r.customers, p));
}

}  // namespace qv::control
