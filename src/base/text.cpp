/*
 * Decodes, checks, trims and escapes UTF-8 text. utf8_front is the one decoder: the other readers
 * call it in a loop and drop the bytes it reports, so they agree on what is well formed. They
 * differ in what they do with a bad byte: is_utf8 and utf8_decode refuse the text, trimming stops
 * there, and the display functions put U+FFFD and go on one byte later. Output built from code
 * points goes through utf8_append.
 */
#include "base/text.hpp"

#include "base/file.hpp"

namespace qv {

std::optional<Utf8Char> utf8_front(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return Utf8Char{c, 1};
    // The lead byte gives the length and the range of the second byte; the narrower ranges
    // after E0, ED, F0 and F4 refuse over-long forms, surrogates and code points above U+10FFFF.
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 could only start over-long forms of ASCII, so two-byte leads begin at C2; 80 to BF
    // are continuation bytes and cannot lead.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c == 0xE0) len = 3, lo = 0xA0, cp = c & 0x0F;
    else if (c >= 0xE1 && c <= 0xEC) len = 3, cp = c & 0x0F;
    else if (c == 0xED) len = 3, hi = 0x9F, cp = c & 0x0F;
    else if (c >= 0xEE && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c == 0xF0) len = 4, lo = 0x90, cp = c & 0x07;
    else if (c >= 0xF1 && c <= 0xF3) len = 4, cp = c & 0x07;
    else if (c == 0xF4) len = 4, hi = 0x8F, cp = c & 0x07;
    else return std::nullopt;
    // The length test comes first, so that b(1) and the loop below stay inside `s`.
    if (s.size() < len || b(1) < lo || b(1) > hi) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    return Utf8Char{cp, len};
}

bool is_utf8(std::string_view s) {
    while (!s.empty()) {
        // ASCII runs are the common case and need no decoding.
        if (static_cast<unsigned char>(s.front()) < 0x80) {
            s.remove_prefix(1);
            continue;
        }
        auto c = utf8_front(s);
        if (!c) return false;
        s.remove_prefix(c->size);
    }
    return true;
}

std::size_t utf8_count(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        const auto c = utf8_front(s);
        // A bad byte counts as one character and is skipped alone: a sequence cut to E2 82 counts
        // 2.
        s.remove_prefix(c ? c->size : 1);
        ++n;
    }
    return n;
}

std::optional<std::u32string> utf8_decode(std::string_view s) {
    std::u32string out;
    while (!s.empty()) {
        auto c = utf8_front(s);
        // All or nothing: one bad byte discards what was decoded so far.
        if (!c) return std::nullopt;
        out += c->code_point;
        s.remove_prefix(c->size);
    }
    return out;
}

// Takes the smallest form that fits, and expects a valid code point, as it checks none: U+00E9
// becomes C3 A9.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view t) {
    while (!t.empty()) {
        auto c = utf8_front(t);
        if (!c || !is_unicode_space(c->code_point)) break;
        t.remove_prefix(c->size);
    }
    // The last character starts at most 4 bytes from the end, at a byte that is no continuation.
    while (!t.empty()) {
        std::size_t n = 1;
        while (n < 4 && n < t.size() && (static_cast<unsigned char>(t[t.size() - n]) & 0xC0) == 0x80) ++n;
        // Going back over continuation bytes finds the start of the last character: U+3000 (E3 80
        // 80) gives n = 3. The decoded size must equal n, or a stray continuation byte after a
        // space would be cut off with it: 20 80 gives n = 2 but decodes to one byte, so trimming
        // stops.
        auto c = utf8_front(t.substr(t.size() - n));
        if (!c || c->size != n || !is_unicode_space(c->code_point)) break;
        t.remove_suffix(n);
    }
    return t;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        if (auto c = utf8_front(s)) {
            out.append(s.substr(0, c->size));
            s.remove_prefix(c->size);
        } else {
            utf8_append(out, kReplacementChar);
            s.remove_prefix(1);
        }
    }
    return out;
}

namespace {

// The range from U+0080 matters as well as ASCII: U+009B, for one, can start a terminal sequence
// just as ESC [ does.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Copies harmless characters as their original bytes and sends the rest to escape_char. keep_lines
// spares line feeds only; tabs are decided by `tabs`.
std::string escape(std::string_view text, Tabs tabs, bool keep_lines) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto c = utf8_front(text);
        if (!c) {
            utf8_append(out, kReplacementChar);
            text.remove_prefix(1);
            continue;
        }
        if (!is_control(c->code_point) || (keep_lines && c->code_point == '\n'))
            out.append(text.substr(0, c->size));
        else out += escape_char(c->code_point, tabs);
        text.remove_prefix(c->size);
    }
    return out;
}

}  // namespace

std::string escape_char(char32_t c, Tabs tabs) {
    if (!is_control(c)) {
        std::string out;
        utf8_append(out, c);
        return out;
    }
    switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return tabs == Tabs::keep ? "\t" : "\\t";
    default: return fmt::format("\\u{{{:x}}}", std::uint32_t(c));
    }
}

std::string escape_controls(std::string_view text, Tabs tabs) { return escape(text, tabs, false); }
std::string escape_controls_but_lines(std::string_view text) { return escape(text, Tabs::keep, true); }

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = utf8_front(text);
        const char32_t cp = c ? c->code_point : kReplacementChar;
        if (cp == '"') out += "\\\"";
        else if (cp == '\\') out += "\\\\";
        else if (cp == 0) out += "\\0";
        else out += escape_char(cp, Tabs::escape);
        text.remove_prefix(c ? c->size : 1);
    }
    return out + '"';
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(texts[i]);
    }
    return out + "]";
}

std::string path_text(const std::filesystem::path& path) { return escape_controls(path.native()); }

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
    QV_TRY(auto text, read_file(path, limit));
    // Nothing is repaired here: a single ill-formed byte, or a sequence cut at the end, refuses
    // the whole file.
    if (!is_utf8(text))
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path_text(path))));
    return text;
}

}  // namespace qv
