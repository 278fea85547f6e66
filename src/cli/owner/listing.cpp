/*
 * Builds display text from the values passed in and prints nothing itself. A member's routes, sets
 * and exclusions are collected as parts and joined with commas, while tables are laid out in two
 * passes, first measuring the columns and then padding the cells.
 */
#include "cli/owner/listing.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qv::cli {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

std::string member_routes_text(const control::Node& node) {
    const IpPrefix v4_default = *IpPrefix::parse("0.0.0.0/0");
    const IpPrefix v6_default = *IpPrefix::parse("::/0");
    const auto& routes = node.routes;
    const bool exit = std::find(routes.begin(), routes.end(), v4_default) != routes.end() &&
                      std::find(routes.begin(), routes.end(), v6_default) != routes.end();
    std::vector<std::string> parts;
    if (exit) parts.push_back("exit");
    for (const auto& r : routes)
        if (!exit || (r != v4_default && r != v6_default)) parts.push_back(r.to_string());
    for (const auto& s : node.sets) parts.push_back(s);
    std::string out = join(parts, ",");
    if (!node.leaves_out.empty()) {
        std::vector<std::string> left;
        for (const auto& d : node.leaves_out) left.push_back(d.to_string());
        out += " (not " + join(left, ",") + ")";
    }
    return out;
}

std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the longest one sets the number of columns.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], utf8_count(row[i]));
    }
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) line += "  ";
            line += row[i];
            // This cannot go below zero, because the width is the maximum of the same counts. Rows
            // {"a","bb"} and {"ccc"} give widths 3 and 2, so "a" gets two blanks of padding.
            line.append(widths[i] - utf8_count(row[i]), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(line + "\n");
    }
    return out;
}

}  // namespace qv::cli
