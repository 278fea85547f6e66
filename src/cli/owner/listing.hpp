#pragma once
// How the owner's commands show members: what a member lets out as one text, and tables whose
// columns line up.

#include <string>
#include <vector>

#include "control/node.hpp"

namespace qv::cli {

// "exit" when both default routes are let out, then the other prefixes, then the sets, joined by
// ","; " (not …)" after it for what is left out; empty when the member lets nothing out.
std::string member_routes_text(const control::Node& node);

// One line per row (the first the header), each cell padded to its column's widest, cells two
// blanks apart, trailing blanks cut; each line ends with a line feed.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows);

}  // namespace qv::cli
