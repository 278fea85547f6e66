/*
 * Scans TOML text once, without building a document, and returns the position of the first key
 * part that lies deeper than `limit`, or nothing. Depth is the sum of three things: the enclosing
 * inline tables and arrays, kept on a stack, the last header, and the parts of the dotted key read
 * so far. Punctuation moves these counts along, and part() adds them up before each name or string
 * is passed.
 */
#include "base/toml_depth.hpp"

#include <vector>

namespace qv {

std::optional<TextPosition> toml_key_too_deep(std::string_view text, std::size_t limit) {
    std::uint32_t line = 1, column = 1;
    std::vector<std::size_t> base{0};  // depth of the table each open inline table or array is in
    std::size_t header = 0;            // parts of the last [header], the base of the keys below it
    std::size_t run = 0;               // parts of the key being read
    std::size_t key = 0;               // parts of the last complete key (before its "=")
    bool dotted = false, line_start = true, in_header = false;
    auto is_bare = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    };
    auto part = [&]() -> bool {
        run = dotted ? run + 1 : 1;
        dotted = false;
        // The header counts only at the top level, since an opening bracket has already added it
        // to the stack, and a header's own name starts from the root. After [a.b], the d of c.d is
        // at 0 + 2 + 2 = 4.
        std::size_t outer = base.size() == 1 && !in_header ? header : 0;
        return base.back() + outer + run > limit;
    };
    std::size_t i = 0;
    auto advance = [&](std::size_t n) {
        for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
            if (text[i] == '\n') {
                // Columns count characters, not bytes: continuation bytes do not move the column.
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
    };
    auto skip_string = [&](std::string_view close, bool escapes) {
        advance(close.size());
        while (i < text.size() && text.substr(i, close.size()) != close) {
            // Steps over the backslash, so that the advance below passes the escaped character and
            // \" does not end the string.
            if (escapes && text[i] == '\\') advance(1);
            if (close.size() == 1 && i < text.size() && text[i] == '\n')
                return;  // unterminated: the parser says so
            advance(1);
        }
        advance(close.size());
    };
    while (i < text.size()) {
        const char c = text[i];
        const TextPosition here{line, column};
        if (c == '\n') {
            line_start = true;
            run = 0;
            dotted = false;
            advance(1);
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            advance(1);
            continue;
        }
        // Blanks leave line_start alone, so an indented header is still recognised.
        const bool at_line_start = line_start;
        line_start = false;
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') advance(1);
        } else if (c == '"' || c == '\'') {
            std::string_view close = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "\'\'\'")
                                         ? text.substr(i, 3)
                                         : text.substr(i, 1);
            if (part()) return here;
            skip_string(close, c == '"');
        } else if (is_bare(c)) {
            if (part()) return here;
            while (i < text.size() && is_bare(text[i])) advance(1);
        } else if (c == '.') {
            dotted = run > 0;
            advance(1);
        } else {
            // Inside an open array a "[" at the start of a line is a nested array, hence the test
            // of the stack.
            if (c == '[' && at_line_start && base.size() == 1) {
                in_header = true;
                advance(text.substr(i, 2) == "[[" ? 2 : 1);
                run = 0;
                continue;
            }
            if (c == ']' && in_header) {
                header = run;
                in_header = false;
            } else if (c == '=') {
                key = run;
            } else if (c == '{' || c == '[') {
                std::size_t outer = base.size() == 1 ? header : 0;
                // After [a.b], c.d = { pushes 0 + 2 + 2 = 4, so a key e inside is at 5.
                base.push_back(base.back() + outer + key);
                // The key is now part of the pushed depth; a second "[" right after the first adds
                // nothing.
                key = 0;
            } else if ((c == '}' || c == ']') && base.size() > 1) {
                base.pop_back();
            }
            run = 0;
            dotted = false;
            advance(1);
        }
    }
    return std::nullopt;
}

}  // namespace qv
