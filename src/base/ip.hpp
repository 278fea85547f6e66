#pragma once
// IP addresses and prefixes of either family. IPv6 text is RFC 5952 (lower case, longest run of
// two or more zero groups as "::", the first of equal runs); only IPv4-mapped addresses
// (::ffff:a.b.c.d) get the dotted tail. Ordering: every IPv4 value before every IPv6 value, then
// by address bytes, then by prefix length.

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv {

enum class Family : std::uint8_t { v4 = 0, v6 = 1 };

class IpAddr {
public:
    IpAddr() = default;  // 0.0.0.0
    static IpAddr v4(std::array<std::uint8_t, 4> b);
    static IpAddr v4(std::uint32_t host_order);
    static IpAddr v6(const std::array<std::uint8_t, 16>& b);
    // Dotted-quad IPv4 (no leading zeros, no shorthand) or any RFC 4291 IPv6 text.
    static std::optional<IpAddr> parse(std::string_view text);

    Family family() const { return family_; }
    bool is_v4() const { return family_ == Family::v4; }
    bool is_v6() const { return family_ == Family::v6; }
    unsigned width() const { return is_v4() ? 32 : 128; }
    // The address bytes in network order: 4 for IPv4, 16 for IPv6.
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return is_v4() ? 4 : 16; }
    std::array<std::uint8_t, 4> v4_bytes() const;
    const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }
    std::uint32_t v4_u32() const;  // host order; IPv4 only
    bool bit(unsigned i) const { return (bytes_[i / 8] >> (7 - i % 8)) & 1; }

    // The longest text: eight groups of four digits and seven colons.
    static constexpr std::size_t text_max = 39;
    // Writes to_string()'s text into `out` without allocating; the view is into `out`.
    std::string_view write_text(std::span<char, text_max> out) const;
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    // Family, then the bytes as two big-endian words: what comparing member by member gives,
    // without a call per compare. Tables of prefixes are sorted by this.
    friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
        if (a.family_ != b.family_) return a.family_ <=> b.family_;
        for (std::size_t at = 0; at < 16; at += 8) {
            const std::uint64_t x = a.word(at), y = b.word(at);
            if (x != y) return x <=> y;
        }
        return std::strong_ordering::equal;
    }

private:
    std::uint64_t word(std::size_t at) const {
        std::uint64_t w;
        std::memcpy(&w, bytes_.data() + at, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
        return w;
    }

    Family family_ = Family::v4;            // compared first: IPv4 sorts before IPv6
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first 4, the rest stay zero
};

class IpPrefix {
public:
    IpPrefix() = default;
    // Keeps host bits as given; see masked() and has_host_bits(). `len` must be <= addr.width().
    IpPrefix(IpAddr addr, std::uint8_t len);
    // "addr/len" with len in range for the family. Host bits are accepted (callers with stricter
    // rules check has_host_bits()). A bare address is not a prefix here.
    static std::optional<IpPrefix> parse(std::string_view text);

    const IpAddr& addr() const { return addr_; }
    std::uint8_t len() const { return len_; }
    Family family() const { return addr_.family(); }
    bool has_host_bits() const;
    IpPrefix masked() const;
    bool contains(const IpAddr& a) const;
    bool contains(const IpPrefix& p) const;  // p lies wholly inside this prefix
    bool overlaps(const IpPrefix& p) const;

    static constexpr std::size_t text_max = IpAddr::text_max + 4;  // "/128"
    // Writes to_string()'s text into `out` without allocating; the view is into `out`.
    std::string_view write_text(std::span<char, text_max> out) const;
    std::string to_string() const;  // "addr/len"

    friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
    friend std::strong_ordering operator<=>(const IpPrefix&, const IpPrefix&) = default;

private:
    IpAddr addr_;
    std::uint8_t len_ = 0;
};

}  // namespace qv

template <>
struct fmt::formatter<qv::IpAddr> : fmt::formatter<std::string_view> {
    auto format(const qv::IpAddr& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<qv::IpPrefix> : fmt::formatter<std::string_view> {
    auto format(const qv::IpPrefix& p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
    }
};
