#pragma once
// What the access router's tests share: routes, sets and members spelled in one line.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/definition.hpp"
#include "control/support/control_values.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::access::test {

using control::test::A;
using control::test::P;
using control::test::Ps;

// A node id whose first byte is `first`.
inline NodeId Id(std::uint8_t first) {
    NodeId id{};
    id[0] = first;
    id[31] = 0x5a;
    return id;
}

inline SetHash H(std::uint8_t b) {
    SetHash h{};
    h.fill(b);
    return h;
}

// A route to a prefix (text with a "/") or a set, via names; "uplink" is the uplink.
inline RouterRoute R(std::string_view to, std::vector<std::string> via) {
    RouterRoute r;
    if (auto p = IpPrefix::parse(to)) r.to.v = *p;
    else r.to.v = std::string(to);
    for (auto& name : via) r.via.push_back(name == "uplink" ? RouteHop{} : RouteHop{name});
    return r;
}

inline Set S(std::string name, std::initializer_list<std::string_view> prefixes, std::uint8_t hash = 1) {
    return Set{std::move(name), SharedList<IpPrefix>(Ps(prefixes)), H(hash)};
}

// A destination: a prefix when the text is one, else a set's name.
inline Destination D(std::string_view text) {
    if (auto p = IpPrefix::parse(text)) return Destination::prefix(*p);
    return Destination::set(std::string(text));
}

struct Member {
    Member(std::string name, std::uint8_t id, std::vector<std::string> routes = {},
           std::vector<std::string> sets = {}, std::vector<std::string> leaves_out = {})
        : name(std::move(name)),
          id(id),
          routes(std::move(routes)),
          sets(std::move(sets)),
          leaves_out(std::move(leaves_out)) {}
    std::string name;
    std::uint8_t id = 0;
    std::vector<std::string> routes;
    std::vector<std::string> sets;
    std::vector<std::string> leaves_out;
};

inline control::Node node_of(const Member& m) {
    control::Node n;
    n.id = Id(m.id);
    n.name = m.name;
    for (const auto& r : m.routes) n.routes.push_back(P(r));
    n.sets = m.sets;
    for (const auto& l : m.leaves_out) n.leaves_out.push_back(D(l));
    return n;
}

inline control::Definition state_of(std::vector<Member> members) {
    control::NetworkId network;
    network.fill(0x42);
    control::Definition d = control::definition_new(network);
    d.pool = P("10.4.0.0/16");
    for (const auto& m : members) d.nodes.push_back(node_of(m));
    return d;
}

// A planned route of the computed plan: its prefixes, its candidates, its way's table.
inline Planned planned(std::vector<std::string> prefixes, std::vector<control::Via> candidates,
                       std::optional<std::uint32_t> table, bool uplink = false) {
    Planned p;
    std::vector<IpPrefix> list;
    for (const auto& t : prefixes) list.push_back(P(t));
    p.route.prefixes = control::PrefixList(list);
    std::vector<control::Candidate> c;
    for (const auto& v : candidates) c.emplace_back(0, v);
    p.route.candidates = control::CandidateList(c);
    p.table = table;
    p.uplink = uplink;
    return p;
}

inline const control::Via kR2 = control::Via::router(Id(2));
inline const control::Via kUp = control::Via::uplink();

inline std::shared_ptr<const Computing> plan_of(std::vector<Planned> decide,
                                                std::vector<Planned> carry = {}) {
    auto c = std::make_shared<Computing>();
    c->decide = std::move(decide);
    c->carry = std::move(carry);
    return c;
}

}  // namespace qv::daemon::access::test
