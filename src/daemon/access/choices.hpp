#pragma once
// A router's route choices and carry routes: which prefixes it sends to which other routers,
// best first, and where each choice comes from, so that the member it goes via can be checked
// against what that member lets out. Pure computations over a `Router` and a network state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "control/node.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access {

// The room of the engine's routes that one route's sets, or one computation's specific
// choices, may take.
inline constexpr std::size_t kEngineRoutesRoom = 256;

// Where a router's route choice comes from.
struct ChoiceOrigin {
    enum class Kind : std::uint8_t { own, borrowed, in_table };
    Kind kind = Kind::own;
    std::size_t index = 0;  // borrowed: the route whose routers it takes

    static ChoiceOrigin own() { return {}; }
    static ChoiceOrigin borrowed(std::size_t route) { return {Kind::borrowed, route}; }
    static ChoiceOrigin in_table() { return {Kind::in_table, 0}; }
    friend bool operator==(const ChoiceOrigin&, const ChoiceOrigin&) = default;
};

// The choices in order, with one origin each.
struct RouterChoices {
    std::vector<RouteChoice> routes;
    std::vector<ChoiceOrigin> origins;
    friend bool operator==(const RouterChoices&, const RouterChoices&) = default;
};

// The route whose routers a family's default route takes: the family's own default route when
// it names routers; when there is none, the first set or specific prefix route (of either
// family) that names routers. A default route of the family without routers ends the search
// for it, not the fallback.
std::optional<std::size_t> router_family_default_route(const std::vector<RouterRoute>& routes, Family family);

// One step over route `i`'s destination `d`: the narrower of `p` and `d` when they nest, kept
// only when route `i` is the most specific route for it (a later route wins a tie). Default
// routes are no candidates.
std::optional<IpPrefix> route_lookup_longest(const Router& router, std::size_t i, const IpPrefix& p,
                                             const IpPrefix& d);

struct LetOutPrefixes {
    std::set<IpPrefix> prefixes;  // at most kEngineRoutesRoom
    bool too_many = false;        // then `prefixes` is empty
    friend bool operator==(const LetOutPrefixes&, const LetOutPrefixes&) = default;
};

// The prefixes of the sets route `i`'s routers let out, narrowed to its destination; a set's
// prefix of a family whose default route goes via the very same routers adds nothing.
LetOutPrefixes router_route_let_out_prefixes(const Router& router, std::size_t i,
                                             const control::Definition& state, const NodeId& me);

// The router's choices: from the plan while a computation is in progress, else from its
// written routes and what their routers announce.
RouterChoices router_route_choices(const Router& router, const control::Definition& state, const NodeId& me);

// What a router carries for its network (when it forwards): the default routes any member
// announces, then every other announced prefix, by route or by set, that no default covers.
std::vector<IpPrefix> router_carry_routes(const Router& router, std::span<const control::Node> nodes);

// Whether `member` carries a choice for `prefix` of this origin: a table's choice always, a
// borrowed default when the member lets the borrowed route out, an own choice when what it lets
// out covers the prefix more specifically than what it leaves out.
bool router_member_carries(const Router& router, const control::Node& member, const IpPrefix& prefix,
                           const ChoiceOrigin& origin);

// For each choice, the first of its members that is not unreachable, is another member of the
// state and carries it; none when no member does. Fails when the origins do not match the
// choices.
Result<std::vector<std::optional<std::string>>> router_choices_chosen(
    const Router& router, const control::Definition& state, const NodeId& me,
    std::span<const RouteChoice> routes, std::span<const ChoiceOrigin> origins,
    const std::set<std::string>& unreachable);

}  // namespace qv::daemon::access
