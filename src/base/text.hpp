#pragma once
// Text: strict UTF-8 (no over-long forms, no surrogates, nothing above U+10FFFF, no cut
// sequences), Unicode white space, the safe display of untrusted text on terminals and in logs,
// and reading a text file whole.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point that starts `s` and the number of bytes it takes, or nullopt when `s` is empty
// or does not start with a well-formed sequence.
struct Utf8Char {
    char32_t code_point;
    std::size_t size;
};
std::optional<Utf8Char> utf8_front(std::string_view s);

bool is_utf8(std::string_view s);
std::optional<std::u32string> utf8_decode(std::string_view s);
void utf8_append(std::string& out, char32_t code_point);
// How many characters `s` shows: its code points, and one for each byte that belongs to no
// well-formed sequence (as utf8_lossy would show it).
std::size_t utf8_count(std::string_view s);

// The White_Space property: the ASCII controls 9 to 13, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. (U+FEFF, the byte-order mark, is not.)
bool is_unicode_space(char32_t c);
// Removes white space from both ends; bytes that are not UTF-8 are not white space.
std::string_view trim_unicode_space(std::string_view text);

// Every byte that does not belong to a well-formed sequence becomes U+FFFD (one per byte).
std::string utf8_lossy(std::string_view bytes);

// Control characters (U+0000 to U+001F, U+007F to U+009F) written as "\n", "\r", "\t" or
// "\u{1b}", so that text from a file, a command line or the network can neither drive a
// terminal nor start a line of its own in a log. Text that is not UTF-8 is taken lossily first.
enum class Tabs { escape, keep };
std::string escape_controls(std::string_view text, Tabs tabs = Tabs::escape);
// Like escape_controls, but keeps line feeds (and tabs): for reports whose lines are the
// program's own, as a last guard on what they quote.
std::string escape_controls_but_lines(std::string_view text);
// What escape_controls makes of the one character `c` (itself when it is no control).
std::string escape_char(char32_t c, Tabs tabs);

// A text between double quotes, as messages and logs quote a found value: a double quote and a
// backslash get a backslash before them, NUL, tab, line feed and carriage return are written \0,
// \t, \n and \r, other control characters \u{…} in lower-case hexadecimal. Bytes that are not
// UTF-8 show as U+FFFD.
std::string quote_text(std::string_view text);
// Texts in brackets, each quoted as by quote_text and separated by ", ": ["a", "b\"c"].
std::string quoted_list(const std::vector<std::string>& texts);

// A path as text in messages and logs: its bytes read lossily, control characters escaped.
std::string path_text(const std::filesystem::path& path);

// Reads a regular file whole as UTF-8 text, at most `limit` bytes. Errors carry "reading {}"
// over the reason: the system's error, "not a regular file", "larger than {} bytes" or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace qv
