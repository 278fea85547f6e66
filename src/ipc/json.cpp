/*
 * Reads JSON text into Value trees, writes them back, and words the errors for input of the wrong
 * shape. Reader moves one position, at_, through the text: value() looks at the next character,
 * then hands over to number(), string_body() or the array and object loops, which call value()
 * again for what they hold. The step functions rely on that order, several of them expecting the
 * opening character to be eaten already. A failure is returned at once with its line and column.
 */
#include "ipc/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::ipc::json {

// Each maker sets the kind and the one field that belongs to it; the other fields keep their
// defaults, so kind must be looked at before a field is read.
Value Value::boolean(bool v) {
    Value x;
    x.kind = Kind::boolean;
    x.b = v;
    return x;
}
Value Value::uint(std::uint64_t v) {
    Value x;
    x.kind = Kind::uint;
    x.u = v;
    return x;
}
// The parser makes this kind for negative integers only; zero and above become uint.
Value Value::sint(std::int64_t v) {
    Value x;
    x.kind = Kind::sint;
    x.i = v;
    return x;
}
Value Value::real(double v) {
    Value x;
    x.kind = Kind::real;
    x.d = v;
    return x;
}
Value Value::string(std::string v) {
    Value x;
    x.kind = Kind::string;
    x.s = std::move(v);
    return x;
}
Value Value::array(std::vector<Value> v) {
    Value x;
    x.kind = Kind::array;
    x.items = std::move(v);
    return x;
}
// Members keep the order given, and a repeated key stays as a second member.
Value Value::object(std::vector<Member> v) {
    Value x;
    x.kind = Kind::object;
    x.members = std::move(v);
    return x;
}

// Writes the shortest digits that read back as the same double. A finite result has a point or an
// exponent, so the parser takes it as a real again and not as an integer.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The sign is settled here and the digits come from fabs, so negative zero comes out as
    // `-0.0`.
    std::string out = std::signbit(v) ? "-" : "";
    if (v == 0) return out + "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    // Keeps the bare digits: 1234.5 arrives as `1.2345e+03` and leaves `12345` with exponent 3.
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars takes a minus but not a plus, so the plus is stepped over.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // where the decimal point falls, counted in digits
    const int k = kk - length;
    // All digits stand before the point. 1200 has digits `12`, kk 4 and k 2, so two zeros are
    // added: `1200.0`. From kk 17 on, as for 1e16, the exponent form is used.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: `12345` with kk 4 is cut into `1234` and `5`.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions get -kk zeros after the point: 0.001 has kk -2 and gives `0.001`.
        // 0.00001, with kk -4, is still written out, while 0.000001 becomes `1e-6`.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// Names a found value for an error message. Scalars show their content, while arrays and objects
// give only their shape, so a message does not grow with the size of a container.
std::string unexpected(const Value& v) {
    switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return fmt::format("boolean `{}`", v.b);
    case Value::Kind::uint: return fmt::format("integer `{}`", v.u);
    case Value::Kind::sint: return fmt::format("integer `{}`", v.i);
    case Value::Kind::real: return fmt::format("floating point `{}`", float_text(v.d));
    case Value::Kind::string: return "string " + quote_text(v.s);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
    }
    // Reached only by a kind outside the enum.
    return "map";
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(found), expected);
}
std::string invalid_value(const Value& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(found), expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string elements_in_sequence(std::size_t n) {
    return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}
// Two names read `a` or `b`; any other count is listed after "one of", even a single name.
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
    std::string expected;
    if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i)
            expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

Error Reader::at(std::string_view message, std::size_t index) const {
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    return Error(fmt::format("{} at line {} column {}", message, line, index - start));
}

// Skips the four JSON whitespace characters and leaves at_ on the character it returns; the caller
// eats that one itself. No value means the text has ended.
std::optional<char> Reader::peek_ws() {
    while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++at_;
    }
    return std::nullopt;
}

// value() calls itself once per nested array or object, so this limit bounds the stack that
// hostile or broken nesting can use. The depth rises before the test, so the level that reaches
// kDepthLimit is already refused.
Status Reader::enter() {
    if (++depth_ >= kDepthLimit) return std::unexpected(peek_fault("recursion limit exceeded"));
    return {};
}

// Matches what follows the first letter of null, true or false. It does not look beyond the word:
// in `nullx` the `x` is left for the next step to reject.
Status Reader::ident(std::string_view rest) {
    for (char want : rest) {
        if (at_ >= text_.size()) return std::unexpected(fault("EOF while parsing a value"));
        if (text_[at_++] != want) return std::unexpected(fault("expected ident"));
    }
    return {};
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<Value> Reader::number(bool positive) {
    // For a negative number the minus is already eaten; stepping back one keeps it in the text
    // given to strtod.
    const std::size_t start = positive ? at_ : at_ - 1;
    if (at_ >= text_.size()) return std::unexpected(fault("invalid number"));
    const char first = text_[at_++];
    std::uint64_t sig = 0;
    bool overflow = false, integer = true;
    if (first == '0') {
        // A leading zero must stand alone, so `01` is refused while `0` and `0.5` pass.
        if (at_ < text_.size() && is_digit(text_[at_])) return std::unexpected(peek_fault("invalid number"));
    } else if (first >= '1' && first <= '9') {
        sig = static_cast<std::uint64_t>(first - '0');
        while (at_ < text_.size() && is_digit(text_[at_])) {
            const auto d = static_cast<std::uint64_t>(text_[at_++] - '0');
            // Asks whether sig * 10 + d would pass the 64-bit limit without computing it. With sig
            // at 1844674407370955161, a 5 still fits and a 6 does not. The flag stays set, so the
            // wrapped sig is never used.
            if (sig > (UINT64_MAX - d) / 10) overflow = true;
            sig = sig * 10 + d;
        }
    } else {
        return std::unexpected(fault("invalid number"));
    }
    if (at_ < text_.size() && text_[at_] == '.') {
        integer = false;
        ++at_;
        // At least one digit must follow the point, and likewise the exponent letter below.
        if (at_ >= text_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
        if (!is_digit(text_[at_])) return std::unexpected(peek_fault("invalid number"));
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        integer = false;
        ++at_;
        if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
        if (at_ >= text_.size()) return std::unexpected(fault("EOF while parsing a value"));
        if (!is_digit(text_[at_++])) return std::unexpected(fault("invalid number"));
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (integer && !overflow) {
        if (positive) return Value::uint(sig);
        // Negative integers fit down to -2^63. That value is named directly, because its magnitude
        // has no positive int64 to negate.
        if (sig != 0 && sig <= (std::uint64_t{1} << 63))
            return Value::sint(sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig));
        // An int64 has no negative zero, so `-0` is kept as a real.
        if (sig == 0) return Value::real(-0.0);
    }
    // Fractions, exponents and integers too large for 64 bits end here and may lose precision. A
    // magnitude beyond double is an error, as with `1e999`, while one too small simply rounds
    // towards zero.
    const std::string digits(text_.substr(start, at_ - start));
    const double v = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) return std::unexpected(fault("number out of range"));
    return Value::real(v);
}

Result<std::uint16_t> Reader::hex4() {
    if (at_ + 4 > text_.size()) {
        // With fewer than four characters left, the position moves to the end, so the error points
        // there.
        at_ = text_.size();
        return std::unexpected(fault("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[at_ + static_cast<std::size_t>(i)];
        int d = 0;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            ok = false;
        }
        // Each digit shifts the earlier ones up by four bits: `00e9` ends as 14 * 16 + 9 = 233.
        n = static_cast<std::uint16_t>(n * 16 + d);
    }
    at_ += 4;  // the four are taken together, and a fault points after them
    if (!ok) return std::unexpected(fault("invalid escape"));
    return n;
}

// Handles what follows a backslash that string_body() has already eaten, and appends the decoded
// character to out as UTF-8.
Status Reader::escape(std::string& out) {
    if (at_ >= text_.size()) return std::unexpected(fault("EOF while parsing a string"));
    switch (text_[at_++]) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(fault("invalid escape"));
    }
    QV_TRY(const std::uint16_t n1, hex4());
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(fault("lone leading surrogate in hex escape"));
    // Outside the surrogate range, one escape is a whole character.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        utf8_append(out, n1);
        return {};
    }
    for (char want : {'\\', 'u'}) {
        if (at_ >= text_.size()) return std::unexpected(fault("EOF while parsing a string"));
        if (text_[at_++] != want) return std::unexpected(fault("unexpected end of hex escape"));
    }
    QV_TRY(const std::uint16_t n2, hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(fault("lone leading surrogate in hex escape"));
    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    utf8_append(out, 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00));
    return {};
}

// Starts after the opening quote and eats the closing one. Plain bytes are copied in runs between
// escapes instead of one at a time.
Result<std::string> Reader::string_body() {
    std::string out;
    std::size_t run = at_;  // raw bytes since the last escape, checked as UTF-8 at the end
    bool raw_ok = true;
    for (;;) {
        if (at_ >= text_.size()) return std::unexpected(fault("EOF while parsing a string"));
        const char c = text_[at_];
        if (c == '"' || c == '\\') {
            const std::string_view raw = text_.substr(run, at_ - run);
            // A bad run is only remembered here, so a syntax error further on in the string is
            // reported ahead of it.
            raw_ok = raw_ok && is_utf8(raw);
            out += raw;
            ++at_;
            if (c == '"') break;
            QV_TRY_VOID(escape(out));
            run = at_;
            continue;
        }
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            ++at_;
            return std::unexpected(fault("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        ++at_;
    }
    if (!raw_ok) return std::unexpected(fault("invalid unicode code point"));
    return out;
}

// An empty optional means the object has ended; the `}` is left for end_object() to eat. Pass
// first as true only for the first key, since later ones must be preceded by a comma.
Result<std::optional<std::string>> Reader::next_key(bool first) {
    auto c = peek_ws();
    if (c == '}') return std::optional<std::string>();
    if (!c) return std::unexpected(peek_fault("EOF while parsing an object"));
    if (!first) {
        if (*c != ',') return std::unexpected(peek_fault("expected `,` or `}`"));
        eat();
        c = peek_ws();
    }
    if (!c) return std::unexpected(peek_fault("EOF while parsing a value"));
    // A `}` straight after a comma; an empty object has returned above.
    if (*c == '}') return std::unexpected(peek_fault("trailing comma"));
    if (*c != '"') return std::unexpected(peek_fault("key must be a string"));
    eat();
    QV_TRY(auto key, string_body());
    return std::optional<std::string>(std::move(key));
}

Status Reader::colon() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_fault("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_fault("expected `:`"));
    eat();
    return {};
}

// True leaves at_ on the element's first character, ready for value(). False leaves the `]` for
// end_array().
Result<bool> Reader::next_element(bool first) {
    auto c = peek_ws();
    if (c == ']') return false;
    if (!c) return std::unexpected(peek_fault("EOF while parsing a list"));
    if (!first) {
        if (*c != ',') return std::unexpected(peek_fault("expected `,` or `]`"));
        eat();
        c = peek_ws();
    }
    if (!c) return std::unexpected(peek_fault("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(peek_fault("trailing comma"));
    return true;
}

// In value() the loop stops only at `}`, so this just eats it; the errors are for a caller that
// stops asking for keys earlier.
Status Reader::end_object() {
    const auto c = peek_ws();
    if (c == '}') {
        eat();
        return {};
    }
    if (!c) return std::unexpected(peek_fault("EOF while parsing an object"));
    return std::unexpected(peek_fault(*c == ',' ? "trailing comma" : "trailing characters"));
}

Status Reader::end_array() {
    const auto c = peek_ws();
    if (c == ']') {
        eat();
        return {};
    }
    if (!c) return std::unexpected(peek_fault("EOF while parsing a list"));
    return std::unexpected(peek_fault("trailing characters"));
}

Status Reader::end() {
    if (peek_ws()) return std::unexpected(peek_fault("trailing characters"));
    return {};
}

// Reads one value and leaves at_ just after it. What follows is not checked here: parse() calls
// end() for that, and the array and object loops look for their comma or bracket.
Result<Value> Reader::value() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_fault("EOF while parsing a value"));
    switch (*c) {
    case 'n':
        eat();
        QV_TRY_VOID(ident("ull"));
        return Value::null();
    case 't':
        eat();
        QV_TRY_VOID(ident("rue"));
        return Value::boolean(true);
    case 'f':
        eat();
        QV_TRY_VOID(ident("alse"));
        return Value::boolean(false);
    case '-': eat(); return number(false);
    case '"': {
        eat();
        QV_TRY(auto s, string_body());
        return Value::string(std::move(s));
    }
    case '[': {
        QV_TRY_VOID(enter());
        eat();
        std::vector<Value> items;
        // first is true for a single round, so every later element has to be preceded by a comma.
        for (bool first = true;; first = false) {
            QV_TRY(const bool more, next_element(first));
            if (!more) break;
            QV_TRY(auto v, value());
            items.push_back(std::move(v));
        }
        QV_TRY_VOID(end_array());
        leave();
        return Value::array(std::move(items));
    }
    case '{': {
        QV_TRY_VOID(enter());
        eat();
        std::vector<Value::Member> members;
        for (bool first = true;; first = false) {
            QV_TRY(auto key, next_key(first));
            if (!key) break;
            QV_TRY_VOID(colon());
            QV_TRY(auto v, value());
            // Keys are not compared, so duplicates all arrive, in the order of the text.
            members.emplace_back(std::move(*key), std::move(v));
        }
        QV_TRY_VOID(end_object());
        leave();
        return Value::object(std::move(members));
    }
    default:
        if (is_digit(*c)) return number(true);
        return std::unexpected(peek_fault("expected value"));
    }
}

// Builds the error for a value of the wrong type at the current place. An array or object is named
// from its bracket alone, without reading its contents. A scalar is parsed so that the message can
// show it, and if it is malformed, its syntax error is returned instead.
Error Reader::invalid_type_here(std::string_view expected) {
    const auto c = peek_ws();
    if (c == '[' || c == '{') {
        Value shape;
        shape.kind = *c == '[' ? Value::Kind::array : Value::Kind::object;
        return fault(invalid_type(shape, expected));
    }
    auto v = value();
    if (!v) return std::move(v).error();
    return fault(invalid_type(*v, expected));
}

Result<Value> parse(std::string_view text) {
    Reader r(text);
    QV_TRY(auto v, r.value());
    // Only whitespace may follow the value, so `1 2` fails.
    QV_TRY_VOID(r.end());
    return v;
}

// Copies unescaped stretches whole: run marks where the pending stretch starts, and each escape
// flushes it first. Bytes from 0x80 up pass through unchanged, with no UTF-8 check.
void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        default:
            // Continues the for loop, not just the switch, so an ordinary byte stays in the
            // pending run.
            if (c >= 0x20) continue;
        }
        out.append(s.substr(run, i - run));
        if (esc) {
            out += esc;
        } else {
            out += fmt::format("\\u{:04x}", c);
        }
        run = i + 1;
    }
    out.append(s.substr(run));
    out += '"';
}

void write_u64(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_null(std::string& out) { out += "null"; }
// A JSON text has no NaN or infinities: those are written as null.
void write_real(std::string& out, double v) { out += std::isfinite(v) ? float_text(v) : "null"; }

// Appends compact JSON, with no spaces and with members in stored order. It calls itself for
// nested values and has no depth limit of its own.
void write_value(std::string& out, const Value& v) {
    switch (v.kind) {
    case Value::Kind::null: write_null(out); return;
    case Value::Kind::boolean: write_bool(out, v.b); return;
    case Value::Kind::uint: write_u64(out, v.u); return;
    case Value::Kind::sint: out += fmt::format("{}", v.i); return;
    case Value::Kind::real: write_real(out, v.d); return;
    case Value::Kind::string: write_string(out, v.s); return;
    case Value::Kind::array:
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ',';
            write_value(out, v.items[i]);
        }
        out += ']';
        return;
    case Value::Kind::object:
        out += '{';
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            if (i) out += ',';
            write_string(out, v.members[i].first);
            out += ':';
            write_value(out, v.members[i].second);
        }
        out += '}';
        return;
    }
}

}  // namespace qv::ipc::json
