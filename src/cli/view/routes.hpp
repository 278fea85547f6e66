#pragma once
// The routes a node carries as one short text, the same wherever they are shown: both default
// routes together read "exit", the rest are listed, sets by name, what is left out in brackets.

#include <span>
#include <string>

#include "base/ip.hpp"
#include "control/node.hpp"

namespace qv::cli {

// "exit,10.0.0.0/8": "exit" first when 0.0.0.0/0 and ::/0 are both listed (then neither again).
std::string view_route_list(std::span<const IpPrefix> routes);
// The route list, then the set names, joined by ","; " (not {})" after them when something is
// left out.
std::string view_member_routes(std::span<const IpPrefix> routes, std::span<const std::string> sets,
                               std::span<const std::string> leaves_out);
std::string view_node_routes(const control::Node& node);

}  // namespace qv::cli
