#pragma once
// Sets held and let out: which copy of a named set the router uses, whether a member's
// announcement lets a route's destination out, the sets' table's plan, and the sets that
// announcements name but this router does not hold.
//
// The covering rule: L covers P when L contains P and, when L is a default route (length 0),
// P is one too or both its ends are public. A default route in an announcement so stands for
// the public Internet, never for the special ranges. A set the router does not hold counts for
// nothing on either side until it is held.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "control/node.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access {

// The copy the router uses for a set name. Written mode: the written set, else the held copy.
// Computed mode, with the hash the chain wants: the written set of that hash, the held copy of
// that hash, any held copy, any written set; with none wanted: the held copy, else the written.
const Set* sets_find_by_name(const Router& router, std::string_view name,
                             const std::optional<SetHash>& wanted);
// The hash the router's plan wants for a set name: the chain's, in computed mode; none otherwise.
std::optional<SetHash> router_wanted_hash(const Router& router, std::string_view name);
// sets_find_by_name with the hash the plan wants.
const Set* router_set_named(const Router& router, std::string_view name);

// Prefixes by (family, length) for the longest covering entry of a prefix, in a binary search
// per length present.
class PrefixIndex {
public:
    void add(const IpPrefix& p);
    template <class Range>
    void add_all(const Range& prefixes) {
        for (const auto& p : prefixes) add(p);
    }
    // Ready for lookups; adding after it is a fault of the caller.
    void seal();
    // The length of the longest entry that covers `p`, by the covering rule.
    std::optional<std::uint8_t> longest_cover(const IpPrefix& p) const;
    bool empty() const { return groups_[0].empty() && groups_[1].empty(); }

private:
    struct Group {
        std::uint8_t len = 0;
        std::vector<IpAddr> at;  // network addresses, sorted
    };
    std::array<std::vector<Group>, 2> groups_;  // per family, longest first once sealed
};

// One member's announcement as this router resolves it (borrowing both): what it lets out (its routes and the
// held sets it names) and what it leaves out.
class MemberLets {
public:
    MemberLets(const Router& router, const control::Node& member);
    // P is let out when something let out covers it, and nothing left out covers it as long or
    // longer: a tie leaves it out.
    bool lets_out(const IpPrefix& p) const;
    // Route `i`'s destination: by name when the member lets the set out, else every prefix.
    bool lets_out_route(std::size_t i) const;

private:
    const Router& router_;
    const control::Node& member_;
    PrefixIndex let_, leave_;
};

// Whether the member's announcement lets route `i`'s destination out.
bool router_member_lets_out(const Router& router, const control::Node& member, std::size_t i);
// The same for every route, in route order.
std::vector<bool> router_member_lets_out_all(const Router& router, const control::Node& member);

// The first node of `nodes` with this id, or none.
const control::Node* node_by_id(std::span<const control::Node> nodes, const NodeId& id);

// The sets' plan from one flag per route (this node lets it out) and this node, when it is a
// member.
SetsPlan sets_plan_from_lets(const Router& router, const std::vector<bool>& lets, const control::Node* me);
SetsPlan router_sets_plan(const Router& router, std::span<const control::Node> nodes, const NodeId& me);

// The router with these held copies, less those that duplicate a written set: in written mode
// any of the same name, in computed mode one of the same name and hash.
Router router_set_held_sets(const Router& router, std::vector<Set> kept);

// (member, set) for every set an announcement names, let out or left out, that the router has
// no copy of.
std::set<std::pair<std::string, std::string>> router_unheld_sets(const Router& router,
                                                                 std::span<const control::Node> nodes);

// Every prefix of a list of destinations, in order: a prefix as it is, a set's prefixes when the
// router has a copy.
std::vector<IpPrefix> router_destination_prefixes(const Router& router, std::span<const Destination> list);

}  // namespace qv::daemon::access
