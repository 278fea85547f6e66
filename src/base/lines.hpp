#pragma once
// Lines and fields of the system's small text files (resolv.conf, /proc's tables).

#include <cstddef>
#include <string_view>
#include <vector>

namespace qv {

// The lines of a text, split at line feeds (a last line without one counts; an empty text has
// none), each given to `f` as it stands.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// The fields of a line: the runs between spaces, tabs, carriage returns, vertical tabs and form
// feeds.
std::vector<std::string_view> line_fields(std::string_view line);

}  // namespace qv
