#pragma once
// A guard to run before a TOML parser that recurses on the parts of a key: toml++ bounds the
// nesting of arrays and inline tables, but a dotted key or a header of some tens of thousands of
// parts overflows its stack. Both programs that read the daemon's configuration run it first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// How deep the daemon's configuration may nest its keys (header, dotted parts and enclosing
// inline tables together); every reader of that file judges by it.
inline constexpr std::size_t kTomlMaxKeyDepth = 128;

// A place in a text: line and column from 1, the column in bytes.
struct TextPosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// The first place where a key reaches deeper than `limit` tables, counting key parts outside
// strings and comments, the header's parts for the keys below it and the keys of the inline
// tables around a value; none when no key does.
std::optional<TextPosition> toml_key_too_deep(std::string_view text, std::size_t limit);

}  // namespace qv
