/*
 * Reads, writes and compares IP addresses and prefixes. An address is a family and up to 16 bytes
 * in network order, of which IPv4 uses the first four. The parsers write into those bytes as they
 * go and may fail halfway, so their callers drop the address on false. The writers take a pointer
 * into a buffer and return the position after their last character, which lets a prefix append its
 * length to an address. Prefix tests go byte by byte through one mask helper.
 */
#include "base/ip.hpp"

#include <algorithm>
#include <cstring>

#include "base/endian.hpp"

namespace qv {
namespace {

// hex_digit() as a table: the IPv6 reader looks up every character of sets of 100,000 prefixes.
constexpr std::array<std::int8_t, 256> hex_table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<std::int8_t>(10 + c);
        t['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}();

// The cast keeps a character above 127 from becoming a negative index where char is signed.
int hex_value(char c) { return hex_table[static_cast<unsigned char>(c)]; }

// Reads a dotted-quad IPv4 address that fills `text` exactly: four decimal numbers 0..255,
// each without leading zeros.
bool parse_v4(std::string_view text, std::uint8_t* out) {
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i == text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t start = i;
        unsigned value = 0;
        // Stops after three digits, so `value` is at most 999 and a fourth digit fails as a
        // missing dot or as leftover text.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out[part] = static_cast<std::uint8_t>(value);
    }
    return i == text.size();
}

// RFC 4291 section 2.2 text forms: eight groups of 1 to 4 hexadecimal digits, at most one "::"
// standing for one or more zero groups, and optionally a dotted IPv4 tail as the last 32 bits.
bool parse_v6(std::string_view text, std::uint8_t* out) {
    std::uint16_t groups[8] = {};
    int count = 0;  // groups read
    int gap = -1;   // index where "::" stands
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (n < 2) return false;
    if (text[0] == ':') {
        if (text[1] != ':') return false;
        gap = 0;
        i = 2;
        if (i == n) {
            std::memset(out, 0, 16);
            return true;
        }
    }
    while (true) {
        if (count == 8) return false;
        // One group, or the IPv4 tail.
        std::size_t start = i;
        unsigned value = 0;
        // Takes up to five digits, one more than allowed, so that "12345" is refused for its
        // length below. The first number of a dotted tail is read here as hexadecimal too, then
        // read afresh from `start`.
        while (i < n && i - start < 5) {
            int d = hex_value(text[i]);
            if (d < 0) break;
            value = value << 4 | static_cast<unsigned>(d);
            ++i;
        }
        if (i < n && text[i] == '.') {
            // The tail fills two groups, so at most six may stand before it.
            if (count > 6) return false;
            std::uint8_t v4[4];
            if (!parse_v4(text.substr(start), v4)) return false;
            groups[count++] = load_be16(&v4[0]);
            groups[count++] = load_be16(&v4[2]);
            i = n;
            break;
        }
        std::size_t digits = i - start;
        if (digits == 0 || digits > 4) return false;
        groups[count++] = static_cast<std::uint16_t>(value);
        if (i == n) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < n && text[i] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++i;
            if (i == n) break;
        } else if (i == n) {
            return false;  // a single trailing ':'
        }
    }
    if (gap < 0) {
        if (count != 8) return false;
    } else {
        if (count > 7) return false;  // "::" stands for at least one group
        // Groups after the gap slide to the end and zeros fill the space. For "1::2:3", count is 3
        // and gap is 1, so tail is 2: groups 1 and 2 move to 6 and 7, and groups 1 to 5 become
        // zero. The two ranges can overlap, hence the backward move.
        int tail = count - gap;
        std::move_backward(groups + gap, groups + count, groups + 8);
        std::fill(groups + gap, groups + 8 - tail, std::uint16_t{0});
    }
    for (int g = 0; g < 8; ++g) store_be16(&out[2 * g], groups[g]);
    return true;
}

char* write_decimal(char* p, unsigned v) {
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

char* write_v4(char* p, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        p = write_decimal(p, b[i]);
    }
    return p;
}

char* write_group(char* p, unsigned g) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (g >> shift) & 0xf;
        // Zeros are skipped until the first nonzero digit; the last digit is written regardless,
        // so a zero group gives "0".
        if (d != 0 || started || shift == 0) {
            *p++ = digits[d];
            started = true;
        }
    }
    return p;
}

// RFC 5952 section 4: lower case, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::". Only IPv4-mapped addresses (::ffff:0:0/96) get the dotted
// tail; glibc also dots ::a.b.c.d, which would change the text of ordinary addresses.
char* write_v6(char* p, const std::uint8_t* b) {
    unsigned groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = load_be16(&b[2 * g]);
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                  groups[5] == 0xffff;
    if (mapped) {
        std::memcpy(p, "::ffff:", 7);
        return write_v4(p + 7, b + 12);
    }
    // Starting at 1 keeps a lone zero group from qualifying, and the strict comparison below lets
    // the first of equal runs win.
    int best = -1, best_len = 1;
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int start = g;
        while (g < 8 && groups[g] == 0) ++g;
        if (g - start > best_len) {
            best = start;
            best_len = g - start;
        }
    }
    for (int g = 0; g < 8; ++g) {
        if (g == best) {
            *p++ = ':';
            // The group before a run has already written its colon, so one more makes "::"; a run
            // at the start has none before it and needs both.
            if (g == 0) *p++ = ':';
            g += best_len - 1;
            continue;
        }
        p = write_group(p, groups[g]);
        if (g < 7) *p++ = ':';
    }
    return p;
}

// The mask for one byte of a prefix of `len` bits. For /20, bytes 0 and 1 give 0xff, byte 2 has 20
// - 16 = 4 bits left and gives 0xf0, and later bytes give 0.
std::uint8_t mask_byte(unsigned len, unsigned byte_index) {
    unsigned first_bit = byte_index * 8;
    if (len >= first_bit + 8) return 0xff;
    if (len <= first_bit) return 0;
    return static_cast<std::uint8_t>(0xff << (8 - (len - first_bit)));
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
    IpAddr a;
    std::copy(b.begin(), b.end(), a.bytes_.begin());
    return a;
}

IpAddr IpAddr::v4(std::uint32_t host_order) {
    return v4({static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
               static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
    IpAddr a;
    a.family_ = Family::v6;
    a.bytes_ = b;
    return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    IpAddr a;
    if (text.find(':') == std::string_view::npos) {
        if (!parse_v4(text, a.bytes_.data())) return std::nullopt;
        return a;
    }
    a.family_ = Family::v6;
    if (!parse_v6(text, a.bytes_.data())) return std::nullopt;
    return a;
}

std::array<std::uint8_t, 4> IpAddr::v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

std::uint32_t IpAddr::v4_u32() const { return load_be32(bytes_.data()); }

// The returned view points into `out`, so it is good only as long as that buffer; no terminating
// zero is written.
std::string_view IpAddr::write_text(std::span<char, text_max> out) const {
    char* end = is_v4() ? write_v4(out.data(), bytes_.data()) : write_v6(out.data(), bytes_.data());
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

std::string IpAddr::to_string() const {
    std::array<char, text_max> buf;
    return std::string(write_text(buf));
}

// Caps the length at the address's width, so /64 on an IPv4 address becomes /32; parse() refuses
// such text instead.
IpPrefix::IpPrefix(IpAddr addr, std::uint8_t len)
    : addr_(addr), len_(std::min<unsigned>(len, addr.width())) {}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = IpAddr::parse(text.substr(0, slash));
    if (!addr) return std::nullopt;
    std::string_view digits = text.substr(slash + 1);
    // Three digits suffice for 128 and keep `len` below 1000. The width test must come before the
    // cast to eight bits, where 256 would turn into 0.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned len = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        len = len * 10 + static_cast<unsigned>(c - '0');
    }
    if (len > addr->width()) return std::nullopt;
    return IpPrefix(*addr, static_cast<std::uint8_t>(len));
}

bool IpPrefix::has_host_bits() const {
    for (unsigned i = 0; i < addr_.size(); ++i)
        if (addr_.data()[i] & ~mask_byte(len_, i)) return true;
    return false;
}

IpPrefix IpPrefix::masked() const {
    std::array<std::uint8_t, 16> b{};
    for (unsigned i = 0; i < addr_.size(); ++i) b[i] = addr_.data()[i] & mask_byte(len_, i);
    IpAddr a = addr_.is_v4() ? IpAddr::v4({b[0], b[1], b[2], b[3]}) : IpAddr::v6(b);
    return IpPrefix(a, len_);
}

// Both sides are masked, so host bits in this prefix do not matter. With length 0 the first mask
// is already zero, and any address of the same family is inside.
bool IpPrefix::contains(const IpAddr& a) const {
    if (a.family() != family()) return false;
    for (unsigned i = 0; i < a.size(); ++i) {
        std::uint8_t m = mask_byte(len_, i);
        if (m == 0) break;
        if ((a.data()[i] & m) != (addr_.data()[i] & m)) return false;
    }
    return true;
}

bool IpPrefix::contains(const IpPrefix& p) const { return p.len_ >= len_ && contains(p.addr_); }

// Two prefixes are either nested or disjoint, so testing each one's address against the other
// finds any overlap.
bool IpPrefix::overlaps(const IpPrefix& p) const { return contains(p.addr_) || p.contains(addr_); }

std::string_view IpPrefix::write_text(std::span<char, text_max> out) const {
    const std::size_t n = addr_.write_text(out.first<IpAddr::text_max>()).size();
    char* p = out.data() + n;
    *p++ = '/';
    char* end = write_decimal(p, len_);
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

std::string IpPrefix::to_string() const {
    std::array<char, text_max> buf;
    return std::string(write_text(buf));
}

}  // namespace qv
