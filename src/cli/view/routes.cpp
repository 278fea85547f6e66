/*
 * Builds a list of text pieces from route prefixes, folds the pair of default routes into one
 * word, and joins the pieces with commas. The member form adds set names to the same list before
 * joining and puts exclusions in brackets; the node form only turns its exclusions into text and
 * calls the member form.
 */
#include "cli/view/routes.hpp"

#include <algorithm>
#include <vector>

namespace qv::cli {

namespace {

const IpPrefix kDefaultV4(IpAddr::v4(0u), 0);
const IpPrefix kDefaultV6(IpAddr::v6({}), 0);

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

std::vector<std::string> route_pieces(std::span<const IpPrefix> routes) {
    const bool exit = std::find(routes.begin(), routes.end(), kDefaultV4) != routes.end() &&
                      std::find(routes.begin(), routes.end(), kDefaultV6) != routes.end();
    std::vector<std::string> pieces;
    if (exit) pieces.emplace_back("exit");
    // Input order is kept and duplicates of other prefixes stay.
    for (const IpPrefix& p : routes)
        if (!exit || (p != kDefaultV4 && p != kDefaultV6)) pieces.push_back(p.to_string());
    return pieces;
}

}  // namespace

std::string view_route_list(std::span<const IpPrefix> routes) { return joined(route_pieces(routes)); }

std::string view_member_routes(std::span<const IpPrefix> routes, std::span<const std::string> sets,
                               std::span<const std::string> leaves_out) {
    std::vector<std::string> pieces = route_pieces(routes);
    // Sets join the list before it is turned into text, so commas fall correctly even when there
    // are no routes: a lone set "lan" gives "lan".
    pieces.insert(pieces.end(), sets.begin(), sets.end());
    std::string text = joined(pieces);
    if (!leaves_out.empty())
        text += " (not " + joined(std::vector<std::string>(leaves_out.begin(), leaves_out.end())) + ")";
    return text;
}

std::string view_node_routes(const control::Node& node) {
    std::vector<std::string> left;
    for (const control::Destination& d : node.leaves_out) left.push_back(d.to_string());
    return view_member_routes(node.routes, node.sets, left);
}

}  // namespace qv::cli
