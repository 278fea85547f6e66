/*
 * Alternates two searches, for the next non-blank and then the next blank; the fields are views
 * into the line, so its text must outlive them.
 */
#include "base/lines.hpp"

#include <algorithm>

namespace qv {

std::vector<std::string_view> line_fields(std::string_view line) {
    constexpr std::string_view kBlanks = " \t\r\v\f";
    std::vector<std::string_view> out;
    std::size_t at = line.find_first_not_of(kBlanks);
    while (at != std::string_view::npos) {
        const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
        out.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(kBlanks, end);
    }
    return out;
}

}  // namespace qv
