#pragma once
// The local API's JSON: a strict reader (RFC 8259, bounded depth, UTF-8 checked) whose faults read
// as the messages both programs show ("EOF while parsing a value at line 1 column 0"), a held
// value tree that keeps member order and duplicates, and a compact writer. No library gives these
// exact messages and positions, so the reader is ours.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qv::ipc::json {

// Arrays and objects, the outermost one included: level 128 is refused.
inline constexpr int kDepthLimit = 128;

// A value held whole: numbers keep their three kinds (an integer without sign that fits 64 bits is
// `uint`, a negative one that fits is `sint`, every other number `real`), objects keep their
// members in the order of the text, duplicates included.
struct Value {
    enum class Kind : std::uint8_t { null, boolean, uint, sint, real, string, array, object };
    using Member = std::pair<std::string, Value>;

    Kind kind = Kind::null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
    std::vector<Value> items;
    std::vector<Member> members;

    static Value null() { return {}; }
    static Value boolean(bool v);
    static Value uint(std::uint64_t v);
    static Value sint(std::int64_t v);
    static Value real(double v);
    static Value string(std::string v);
    static Value array(std::vector<Value> v);
    static Value object(std::vector<Member> v);

    friend bool operator==(const Value&, const Value&) = default;
};

// What a value found in the wrong place is called in "invalid type: {}, expected {}":
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string unexpected(const Value& v);
// The shortest text that reads back as `v`: decimal with ".0" when whole, for magnitudes from
// 1e-5 to below 1e16; exponent form beyond ("1e20", "1.8446744073709552e19", "1e-7").
std::string float_text(double v);

// The messages of type, value and length faults.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string elements_in_sequence(std::size_t n);  // "1 element in sequence", "2 elements in sequence"
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names);

// A streaming reader over one text. Every fault it reports carries " at line {} column {}": the
// line is 1 plus the line feeds before the point, the column the bytes from that line's start to
// it. The point is just after the last byte consumed, or just after a byte looked at and refused.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips white space and returns the next byte without consuming it.
    std::optional<char> peek_ws();
    void eat() { ++at_; }

    // One whole value from here, held.
    Result<Value> value();
    // A string whose opening quote has been consumed.
    Result<std::string> string_body();
    // The type fault of the value standing here, which is consumed when it is a scalar (and its
    // own syntax faults take precedence, as when it is read).
    Error invalid_type_here(std::string_view expected);

    // Object walking: after '{' was consumed. `next_key` returns nullopt at the closing brace
    // (not consumed), the key otherwise; `colon` consumes the colon before a member's value.
    Result<std::optional<std::string>> next_key(bool first);
    Status colon();
    // Array walking: after '[' was consumed; false at the closing bracket (not consumed).
    Result<bool> next_element(bool first);
    // Consumes the closing bracket of an object or array whose members were all read.
    Status end_object();
    Status end_array();
    // Only white space may remain.
    Status end();

    // Depth of containers entered by the caller (they count towards the limit).
    Status enter();
    void leave() { --depth_; }

    // A fault at the current point ("after the last byte consumed").
    Error fault(std::string_view message) const { return at(message, at_); }
    // A fault just after the byte standing here, which was looked at and not consumed.
    Error peek_fault(std::string_view message) const {
        return at(message, at_ + 1 > text_.size() ? at_ : at_ + 1);
    }
    std::size_t offset() const { return at_; }

private:
    Error at(std::string_view message, std::size_t index) const;
    Result<Value> number(bool positive);
    Status ident(std::string_view rest);
    Result<std::uint16_t> hex4();
    Status escape(std::string& out);

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

// Reads one whole text as a value; only white space may stand around it.
Result<Value> parse(std::string_view text);

// Compact writer pieces: strings escaped as the local API writes them.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);
void write_real(std::string& out, double v);
// A held value, compact, members in their order.
void write_value(std::string& out, const Value& v);

}  // namespace qv::ipc::json
