/*
 * Makes a copy of a text with addresses and home folders replaced. redact_addresses walks the text
 * once, gathers runs of address characters and passes those that touch no word to redact_run,
 * which tries the run as an address and then as IPv4 with a port; redact_address picks the
 * placeholder or decides to keep the address. redact_homes is separate: a plain search for each
 * folder with a check of the characters on both sides. A run that does not parse is copied
 * unchanged.
 */
#include "cli/redact.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace qv::cli {
namespace {

constexpr std::string_view kPrivate4 = "<private IPv4>";
constexpr std::string_view kCgnat4 = "<CGNAT IPv4>";
constexpr std::string_view kLinkLocal4 = "<link-local IPv4>";
constexpr std::string_view kPublic4 = "<public IPv4>";
constexpr std::string_view kPrivate6 = "<private IPv6>";
constexpr std::string_view kLinkLocal6 = "<link-local IPv6>";
constexpr std::string_view kPublic6 = "<public IPv6>";

std::string_view kind_of_v4(std::array<std::uint8_t, 4> b) {
    if (b[0] == 10) return kPrivate4;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return kPrivate4;
    if (b[0] == 192 && b[1] == 168) return kPrivate4;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return kCgnat4;
    if (b[0] == 169 && b[1] == 254) return kLinkLocal4;
    return kPublic4;
}

bool kept(const IpAddr& a) {
    static const std::vector<IpAddr> resolvers = [] {
        std::vector<IpAddr> out;
        // Each literal's parse result is dereferenced unchecked, so an entry added here must be
        // one that IpAddr::parse accepts.
        for (std::string_view t :
             {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "149.112.112.112",
              "2606:4700:4700::1111", "2606:4700:4700::1001", "2001:4860:4860::8888", "2001:4860:4860::8844",
              "2620:fe::fe", "2620:fe::9", "0.0.0.0", "::", "::1"})
            out.push_back(*IpAddr::parse(t));
        return out;
    }();
    // IPv4 loopback is the whole of 127/8, so the first byte decides; IPv6 has the single ::1,
    // which is in the list.
    if (a.is_v4() && a.v4_bytes()[0] == 127) return true;
    for (const IpAddr& r : resolvers)
        if (r == a) return true;
    return false;
}

// Letters and digits of every script, and "_": what an address must not touch to be one.
bool is_word(char32_t c) {
    // Made once and kept for the life of the process. If the locale cannot be had, letters outside
    // ASCII count as no word.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (c == U'_') return true;
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return utf8 != locale_t(0) && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// Brackets and "%" are not in the set, so they end a run: "[fe80::1%eth0]:80" is tried as
// "fe80::1" and becomes "[<link-local IPv6>%eth0]:80".
bool is_address_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

// The code point at the start of `s`; a byte of no sequence counts as U+FFFD, which is no word.
char32_t front(std::string_view s) {
    auto u = utf8_front(s);
    return u ? u->code_point : kReplacementChar;
}

// The last code point of `s`, none when it is empty.
std::optional<char32_t> back(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // Steps back over at most three continuation bytes, as a UTF-8 sequence has at most four
    // bytes. The sequence found must end exactly where `s` ends, otherwise the last byte is a
    // stray one.
    std::size_t at = s.size() - 1;
    while (at > 0 && s.size() - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    auto u = utf8_front(s.substr(at));
    return u && at + u->size == s.size() ? u->code_point : kReplacementChar;
}

bool is_port(std::string_view digits) {
    if (digits.empty()) return false;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long row of digits cannot overflow `value`.
        if (value > 65535) return false;
    }
    return true;
}

// A run of address characters that stands alone: its address replaced, or the run itself.
std::string redact_run(std::string_view run) {
    std::size_t core_end = run.size();
    while (core_end > 0 && (run[core_end - 1] == '.' || run[core_end - 1] == ':')) --core_end;
    std::string core(run.substr(0, core_end));
    std::string_view tail = run.substr(core_end);
    // fd00:: is an address written with its final "::".
    if (tail.starts_with("::") && IpAddr::parse(core + "::")) {
        core += "::";
        tail.remove_prefix(2);
    }
    // The whole core is tried before a port is split off, so "fd00::1:80" is one IPv6 address and
    // its last group is not taken for a port.
    if (auto a = IpAddr::parse(core)) {
        auto placeholder = redact_address(*a);
        if (!placeholder) return std::string(run);
        return std::string(*placeholder) + std::string(tail);
    }
    const std::size_t colon = core.rfind(':');
    if (colon == std::string::npos) return std::string(run);
    const std::string_view before = std::string_view(core).substr(0, colon);
    const std::string_view port = std::string_view(core).substr(colon + 1);
    auto a = before.find(':') == std::string_view::npos ? IpAddr::parse(before) : std::nullopt;
    if (!a || !is_port(port)) return std::string(run);
    auto placeholder = redact_address(*a);
    if (!placeholder) return std::string(run);
    return std::string(*placeholder) + ":" + std::string(port) + std::string(tail);
}

// In "/mnt/home/a" the "t" before "/home/a" shows that the match is only the tail of a longer
// path.
bool may_stand_before_home(std::optional<char32_t> c) {
    return !c || (!is_word(*c) && *c != U'-' && *c != U'.' && *c != U'/');
}

// A "/" is welcome on this side, since "/home/a/x" lies inside "/home/a"; "/home/ab", "/home/a-b"
// and "/home/a.b" are other folders.
bool may_stand_after_home(std::string_view rest) {
    if (rest.empty()) return true;
    const char32_t c = front(rest);
    return c == U'/' || (!is_word(c) && c != U'-' && c != U'.');
}

}  // namespace

std::optional<std::string_view> redact_address(const IpAddr& a) {
    if (kept(a)) return std::nullopt;
    if (a.is_v4()) return kind_of_v4(a.v4_bytes());
    const auto& b = a.v6_bytes();
    bool mapped = b[10] == 0xff && b[11] == 0xff;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    if (mapped) return kind_of_v4({b[12], b[13], b[14], b[15]});
    // The masks stand for fc00::/7, which takes in both fc and fd, and fe80::/10, which reaches up
    // to febf.
    if ((b[0] & 0xfe) == 0xfc) return kPrivate6;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return kLinkLocal6;
    return kPublic6;
}

std::string redact_addresses(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::optional<char32_t> prev;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_address_char(text[i]) && (!prev || !is_word(*prev))) {
            std::size_t j = i;
            while (j < text.size() && is_address_char(text[j])) ++j;
            const std::string_view run = text.substr(i, j - i);
            // The run is passed over whole when a word character follows, so no shorter piece of
            // it is tried as an address.
            if (j < text.size() && is_word(front(text.substr(j)))) out += run;
            else out += redact_run(run);
            prev = static_cast<char32_t>(run.back());
            i = j;
            continue;
        }
        auto u = utf8_front(text.substr(i));
        // A byte that starts no valid sequence is copied as it is and steps the scan on by one, so
        // the loop cannot stall.
        const std::size_t size = u ? u->size : 1;
        out += text.substr(i, size);
        prev = u ? u->code_point : kReplacementChar;
        i += size;
    }
    return out;
}

std::string redact_homes(std::string_view text, const std::vector<std::string>& homes) {
    std::string current(text);
    // Each folder is searched in the result of the one before. A folder of only slashes is trimmed
    // to nothing and must be skipped: an empty needle matches everywhere and `pos` would never
    // advance.
    for (std::string_view home : homes) {
        while (!home.empty() && home.back() == '/') home.remove_suffix(1);
        if (home.empty()) continue;
        std::string out;
        std::size_t pos = 0;
        for (std::size_t at = current.find(home); at != std::string::npos; at = current.find(home, pos)) {
            out.append(current, pos, at - pos);
            const std::string_view after = std::string_view(current).substr(at + home.size());
            // `out` ends with whatever precedes the match, so its last code point is the neighbour
            // on the left.
            if (may_stand_before_home(back(out)) && may_stand_after_home(after)) out += '~';
            else out += home;
            pos = at + home.size();
        }
        out.append(current, pos);
        current = std::move(out);
    }
    return current;
}

}  // namespace qv::cli
