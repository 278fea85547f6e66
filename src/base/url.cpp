/*
 * Turns text into a normalised absolute URL. Url::parse trims and splits the text from both ends
 * inward: scheme, then fragment and query, then authority, then path, and last joins the encoded
 * parts into href_, which equality compares. Hosts go through parse_host, which picks the IPv6
 * parser, an opaque encoding, or the chain of percent-decoding, domain_to_ascii and, for numeric
 * endings, parse_ipv4. The helpers share no state; each returns its text or a reason, and the
 * first failure ends the parse.
 */
#include "base/url.hpp"

#include <array>
#include <vector>

#include "base/text.hpp"

namespace qv {
namespace {

using Fail = std::unexpected<std::string>;

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Decides much of the parse: for these schemes a backslash counts as a slash, the host is read as
// a domain or IPv4 address, and the path is never empty.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets of the Standard, each a superset of the one before.
enum class Set { c0, fragment, query, special_query, path, userinfo };

// No set contains '%', so escapes already in the text pass through unchanged and are not encoded
// twice. The path set builds on query, not on special_query, so an apostrophe is encoded in a
// special URL's query but stays as it is in a path.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7e) return true;
    if (set == Set::c0) return false;
    if (set == Set::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == Set::query) return query;
    if (set == Set::special_query) return query || c == '\'';
    bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == Set::path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// Works byte by byte and appends to `out`, so a multi-byte UTF-8 character becomes several
// escapes: "é" gives "%C3%A9". The loop variable must be unsigned, or bytes from 0x80 up would be
// negative and format wrongly.
void encode_into(std::string& out, std::string_view in, Set set) {
    for (unsigned char c : in) {
        if (in_set(c, set)) out += fmt::format("%{:02X}", c);
        else out += char(c);
    }
}

// A '%' without two hex digits after it is kept literally and is no error here; in a host,
// forbidden_domain rejects it later.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// RFC 3492 Punycode.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

// Sets the bias for the next number from the size of the last delta, so that its digit thresholds
// suit deltas of that size. Encoder and decoder must call it with the same arguments at the same
// points, or their digits stop matching. `points` must not be zero; both callers pass a count that
// includes the new code point.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char digit_char(std::uint32_t d) { return char(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Returns the label without the "xn--" prefix, or nullopt when delta would overflow. The ASCII
// characters come first, then a '-', then a number for each other code point in rising order of
// value. For "bücher" that is "bcher-" and one delta of 745, written as "kva".
std::optional<std::string> punycode_encode(const std::u32string& in) {
    std::string out;
    for (char32_t c : in)
        if (c < 0x80) out += char(c);
    // `h` counts the code points already written and `b` the ASCII ones among them; h == b
    // therefore marks the first delta, which adapt damps more strongly.
    std::uint32_t h = std::uint32_t(out.size()), b = h;
    if (b > 0) out += '-';
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (h < in.size()) {
        // Finds the smallest code point not yet handled. One exists while h < in.size(), so m
        // never keeps its starting value.
        std::uint32_t m = 0xffffffff;
        for (char32_t c : in)
            if (c >= n && c < m) m = c;
        // Checked in 64 bits before the 32-bit sum below can wrap. For "bücher" the step is (252 -
        // 128) * 6 = 744, and the "b" before the "ü" adds one more.
        if (std::uint64_t(m - n) * (h + 1) + delta > 0xffffffffULL) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : in) {
            // Every smaller code point passed is one more insertion position skipped; a delta that
            // wraps to zero has overflowed.
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    // The threshold for this digit, held between 1 and 26. A digit below its
                    // threshold ends the number, which is how the decoder knows where to stop
                    // without a separator.
                    std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                    if (q < t) break;
                    out += digit_char(t + (q - t) % (kBase - t));
                    q = (q - t) / (kBase - t);
                }
                out += digit_char(q);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        // Steps past the end of this round, so that the next one counts from the following code
        // point value.
        ++delta;
        ++n;
    }
    return out;
}

// Reverses punycode_encode on the text after "xn--". It returns nullopt for a byte that is no
// digit, a number cut short, an overflow or a value that is not a Unicode scalar.
std::optional<std::u32string> punycode_decode(std::string_view in) {
    std::u32string out;
    // The last '-' is the separator, as the ASCII part may hold hyphens of its own. With no
    // hyphen, or only one at the very start, there is no ASCII part and decoding starts at
    // position 0, where a '-' fails as a digit.
    std::size_t basic = in.rfind('-');
    if (basic == std::string_view::npos) basic = 0;
    for (std::size_t i = 0; i < basic; ++i) {
        if ((unsigned char)in[i] >= 0x80) return std::nullopt;
        out += char32_t(in[i]);
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    for (std::size_t pos = basic > 0 ? basic + 1 : 0; pos < in.size();) {
        std::uint32_t old = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (pos >= in.size()) return std::nullopt;
            char c = lower(in[pos++]);
            std::uint32_t d = (c >= 'a' && c <= 'z') ? c - 'a' : is_digit(c) ? c - '0' + 26 : kBase;
            if (d >= kBase) return std::nullopt;
            // Both this test and the one on `w` divide before the multiplication, so neither `i`
            // nor `w` can wrap.
            if (d > (0xffffffff - i) / w) return std::nullopt;
            i += d * w;
            std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
            if (d < t) break;
            if (w > 0xffffffff / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        std::uint32_t len = std::uint32_t(out.size()) + 1;
        bias = adapt(i - old, len, old == 0);
        // `i` counts through code point values and positions together: the quotient by the new
        // length moves the value on, the remainder is the place to insert. For "bcher-kva", i =
        // 745 and len = 6 give 128 + 124 = 252, "ü", at position 1.
        if (i / len > 0xffffffff - n) return std::nullopt;
        n += i / len;
        i %= len;
        if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
        out.insert(out.begin() + i, char32_t(n));
        // The next delta counts from the place after the inserted character, matching the encoder.
        ++i;
    }
    return out;
}

bool forbidden_host(unsigned char c) {
    switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}
// Stricter than forbidden_host, because it is applied after percent-decoding: a '%' still present
// then is either malformed or was itself escaped.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// Domain to ASCII: lower-case, Punycode for labels that are not ASCII, "xn--" labels checked.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    // The text must be valid UTF-8 as a whole. The percent-decoded bytes arrive here, so an
    // escaped invalid sequence fails too.
    auto cps = utf8_decode(domain);
    if (!cps) return Fail(std::string(kInvalidIdn));
    std::string out;
    std::u32string label;
    // Converts the collected label, appends it to `out` and clears it for the next one. An empty
    // label counts as ASCII and adds nothing, so consecutive dots pass through.
    auto flush = [&]() -> bool {
        bool ascii = true;
        for (char32_t c : label)
            if (c >= 0x80) ascii = false;
        if (ascii) {
            std::string l;
            for (char32_t c : label) l += lower(char(c));
            if (l.size() >= 4 && l.compare(0, 4, "xn--") == 0) {
                // A Punycode label must decode to something that is not plain ASCII, holds no
                // control characters and encodes back to the same text.
                auto decoded = punycode_decode(std::string_view(l).substr(4));
                if (!decoded || decoded->empty()) return false;
                bool wide = false;
                for (char32_t c : *decoded) {
                    if (c >= 0x80 && c < 0xa0) return false;
                    wide = wide || c >= 0x80;
                }
                // Encoding again and comparing rejects labels that decode but are not the spelling
                // punycode_encode would produce, so one name cannot have several accepted "xn--"
                // forms.
                if (!wide || punycode_encode(*decoded) != l.substr(4)) return false;
            }
            out += l;
        } else {
            std::u32string lowered;
            for (char32_t c : label) lowered += (c < 0x80) ? char32_t(lower(char(c))) : c;
            auto enc = punycode_encode(lowered);
            if (!enc) return false;
            out += "xn--" + *enc;
        }
        label.clear();
        return true;
    };
    for (char32_t c : *cps) {
        // The ideographic and full-width full stops separate labels as "." does.
        if (c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61) {
            if (!flush()) return Fail(std::string(kInvalidIdn));
            out += '.';
        } else if (c == 0xad || c == 0x200b || c == 0x200c || c == 0x200d || c == 0xfeff) {
            continue;  // mapped to nothing
        } else {
            label += c;
        }
    }
    if (!flush()) return Fail(std::string(kInvalidIdn));
    // Reached by an empty host and by one made only of characters that are mapped to nothing, such
    // as a lone soft hyphen.
    if (out.empty()) return Fail(std::string(kInvalidIdn));
    return out;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" gets here, as a lone "0" is too short for either prefix, and it counts as
    // zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        // The cap has 40 bits, above the largest limit of 2^32 in parse_ipv4, and leaves room for
        // v * 16 + 15 in 64 bits however many digits follow.
        v = v * radix + d;
        if (v > 0xffffffffffULL) v = 0xffffffffffULL;  // saturate: anything this big fails anyway
    }
    return v;
}

// Decides whether a host must be an IPv4 address, by its last label alone; one trailing dot is
// ignored. The caller then reports a parse_ipv4 failure and does not fall back to a domain.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last fills all the bytes the others leave. An empty part in
// the middle fails through ipv4_number.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Fail(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return Fail(std::string(kInvalidIpv4));
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return Fail(std::string(kInvalidIpv4));
    if (nums.back() >= (1ULL << (8 * (5 - nums.size())))) return Fail(std::string(kInvalidIpv4));
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The Standard's IPv6 parser, serialised with the longest run of zero pieces compressed.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto fail = [] { return Fail(std::string(kInvalidIpv6)); };
    if (p < in.size() && in[p] == ':') {
        if (p + 1 >= in.size() || in[p + 1] != ':') return fail();
        p += 2;
        // A leading "::" uses up one piece, which stays zero, so "::" stands for at least one zero
        // group.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return fail();
        if (in[p] == ':') {
            if (compress != -1) return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + hex_value(in[p]);
            ++p;
            ++length;
        }
        if (p < in.size() && in[p] == '.') {
            if (length == 0) return fail();
            // The digits just read as hex belong to a dotted IPv4 tail, so the position goes back
            // to read them again as decimal. The tail fills two pieces, hence the limit of 6.
            p -= length;
            if (piece > 6) return fail();
            int seen = 0;
            while (p < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (in[p] == '.' && seen < 4) ++p;
                    else return fail();
                }
                if (p >= in.size() || !is_digit(in[p])) return fail();
                while (p < in.size() && is_digit(in[p])) {
                    int n = in[p] - '0';
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return fail();
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return fail();
                    ++p;
                }
                // Two decimal bytes share one piece, the first moving to the high half; the piece
                // therefore advances only after the second and the fourth.
                a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail();
            break;
        }
        if (p < in.size() && in[p] == ':') {
            ++p;
            // A single colon must be followed by something. For "1::" the second colon is still
            // there, and the top of the loop takes it as the compression.
            if (p >= in.size()) return fail();
        } else if (p < in.size()) {
            return fail();
        }
        a[piece++] = std::uint16_t(value);
    }
    if (compress != -1) {
        // Moves the groups read after "::" to the end, last one first, leaving zeros in the gap.
        // For "::1", compress is 1 and piece is 2, so one swap takes a[1] to a[7].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    // Starting at length 1 means a single zero group is never compressed, and the strict
    // comparison keeps the first of equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A group before the run has already written one colon, so only one more is needed; at
            // the very start both are.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Returns the serialised host. `special` selects between a domain or IPv4 address and an opaque
// host, which is only checked and encoded, keeping its case and its escapes.
std::expected<std::string, std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return Fail(std::string(kInvalidIpv6));
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        for (unsigned char c : in)
            if (forbidden_host(c)) return Fail(std::string(kInvalidDomainChar));
        std::string out;
        encode_into(out, in, Set::c0);
        return out;
    }
    // Decoding comes first, then conversion, then the character and number checks, so that escaped
    // spellings meet the same rules: "ex%61mple.com" becomes "example.com", and an escaped "/" is
    // refused.
    std::string domain = percent_decode(in);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return Fail(std::string(kInvalidDomainChar));
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// The escaped spellings must be matched here, because path segments are never decoded; without
// them "%2e%2e" would stay in the path as an ordinary segment.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
           s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

}  // namespace

std::optional<std::uint16_t> url_default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
    return port_ ? port_ : url_default_port(scheme_);
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    while (!text.empty() && (unsigned char)text.front() <= 0x20) text.remove_prefix(1);
    while (!text.empty() && (unsigned char)text.back() <= 0x20) text.remove_suffix(1);
    // Tabs and newlines are removed before any splitting, so one inside the scheme or between the
    // slashes has no effect on the result.
    std::string in;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    std::size_t colon = 0;
    if (in.empty() || !is_alpha(in[0])) return Fail(std::string(kRelativeWithoutBase));
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':') return Fail(std::string(kRelativeWithoutBase));
    for (std::size_t i = 0; i < colon; ++i) url.scheme_ += lower(in[i]);
    const bool special = special_scheme(url.scheme_);
    const bool file = url.scheme_ == "file";
    std::string_view rest = std::string_view(in).substr(colon + 1);

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Split off the fragment and the query first: neither can hold the other's delimiter
    // before it.
    std::optional<std::string> fragment, query;
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        fragment.emplace();
        encode_into(*fragment, rest.substr(h + 1), Set::fragment);
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query.emplace();
        encode_into(*query, rest.substr(q + 1), special ? Set::special_query : Set::query);
        rest = rest.substr(0, q);
    }

    std::string userinfo;
    bool has_authority = false;
    if (special && !file) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        if (file) {
            // A file URL has a host and no user info or port.
            auto host =
                authority.empty() ? std::expected<std::string, std::string>("") : parse_host(authority, true);
            if (!host) return Fail(host.error());
            url.host_ = *host == "localhost" ? "" : *host;
        } else {
            // The last '@' ends the user info, so earlier ones belong to it and are encoded as
            // "%40". Within it the first ':' separates the password, and later colons are encoded.
            if (auto at = authority.rfind('@'); at != std::string_view::npos) {
                std::string_view info = authority.substr(0, at);
                authority = authority.substr(at + 1);
                auto c = info.find(':');
                std::string user, pass;
                encode_into(user, info.substr(0, c), Set::userinfo);
                if (c != std::string_view::npos) encode_into(pass, info.substr(c + 1), Set::userinfo);
                // An empty password loses its colon and wholly empty user info its '@': "u:@h"
                // gives "u@h", and ":@h" gives "h".
                if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
                if (authority.empty()) return Fail(std::string(special ? kEmptyHost : kInvalidDomainChar));
            }
            std::string_view host_text = authority, port_text;
            bool has_port = false;
            bool in_brackets = false;
            // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits at the colon
            // after the bracket.
            for (std::size_t i = 0; i < authority.size(); ++i) {
                if (authority[i] == '[') in_brackets = true;
                if (authority[i] == ']') in_brackets = false;
                if (authority[i] == ':' && !in_brackets) {
                    host_text = authority.substr(0, i);
                    port_text = authority.substr(i + 1);
                    has_port = true;
                    break;
                }
            }
            if (host_text.empty()) {
                if (special) return Fail(std::string(kEmptyHost));
                if (has_port || !userinfo.empty()) return Fail(std::string(kEmptyHost));
                url.host_ = "";
            } else {
                auto host = parse_host(host_text, special);
                if (!host) return Fail(host.error());
                url.host_ = *host;
            }
            // A colon with nothing after it names no port. The range is tested after each digit,
            // so a long run of digits cannot overflow.
            if (has_port && !port_text.empty()) {
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return Fail(std::string(kInvalidPort));
                    port = port * 10 + (c - '0');
                    if (port > 65535) return Fail(std::string(kInvalidPort));
                }
                if (url_default_port(url.scheme_) != std::uint16_t(port)) url.port_ = std::uint16_t(port);
            }
        }
    } else if (file) {
        url.host_ = "";
    }

    // The path: a list of segments, or an opaque path for a non-special URL with neither an
    // authority nor a leading slash.
    std::string path;
    if (!special && !has_authority && (rest.empty() || rest.front() != '/')) {
        encode_into(path, rest, Set::c0);
    } else if (!special && rest.empty()) {
        // "scheme://host" without a path keeps an empty one.
    } else {
        if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        std::vector<std::string> segments;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= rest.size(); ++i) {
            if (i < rest.size() && !is_slash(rest[i])) continue;
            std::string_view seg = rest.substr(start, i - start);
            bool last = i == rest.size();
            if (double_dot(seg)) {
                // Going above the root is ignored, not an error.
                if (!segments.empty()) segments.pop_back();
                // A final dot segment leaves an empty segment, so that the path keeps its closing
                // slash: "/a/b/.." becomes "/a/".
                if (last) segments.emplace_back();
            } else if (single_dot(seg)) {
                if (last) segments.emplace_back();
            } else {
                std::string s;
                encode_into(s, seg, Set::path);
                segments.push_back(std::move(s));
            }
            start = i + 1;
        }
        for (auto& s : segments) path += "/" + s;
    }

    std::string href = url.scheme_ + ":";
    if (url.host_) {
        href += "//" + userinfo + *url.host_;
        if (url.port_) href += fmt::format(":{}", *url.port_);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        href += "/.";
    }
    href += path;
    if (query) href += "?" + *query;
    if (fragment) href += "#" + *fragment;
    url.href_ = std::move(href);
    return url;
}

}  // namespace qv
