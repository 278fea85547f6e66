#include "ipc/reports.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "control/addressing.hpp"

namespace qv::ipc {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t whole_secs_between(std::chrono::system_clock::time_point from,
                                 std::chrono::system_clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

std::uint64_t whole_millis(SecsNanos d) {
    const std::uint64_t frac = d.nanos / 1'000'000;
    if (d.secs > (kMax - frac) / 1000) return kMax;
    return d.secs * 1000 + frac;
}

std::uint64_t millis_between(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

MembershipInfo membership_info(const control::Definition& d, const control::NodeId& me) {
    MembershipInfo m;
    if (const auto* node = control::definition_node_by_id(d, me)) {
        m.listed = true;
        m.name = node->name;
    }
    m.height = d.height;
    m.members = d.nodes.size();
    return m;
}

JoinInfo join_info_build(const control::NodeId& me, const control::Definition& d) {
    JoinInfo j;
    j.network = to_hex(d.network);
    const auto* node = control::definition_node_by_id(d, me);
    if (node) {
        j.name = node->name;
        j.ipv4 = node->ipv4;
    }
    j.ipv6 = control::overlay_member_v6_address(d.network, me);
    j.height = d.height;
    j.members = d.nodes.size();
    return j;
}

MembersInfo members_info(const control::Definition& d, const control::NodeId& me,
                         const std::map<control::NodeId, Heard>& heard,
                         std::chrono::steady_clock::time_point now) {
    MembersInfo out;
    out.network = to_hex(d.network);
    out.height = d.height;
    out.members.reserve(d.nodes.size());
    for (const auto& node : d.nodes) {
        MemberInfo m;
        m.name = node.name;
        m.endpoint_id = to_hex(node.id);
        m.ipv6 = control::overlay_member_v6_address(d.network, node.id);
        m.ipv4 = node.ipv4;
        m.tags = node.tags;
        m.routes = node.routes;
        m.sets = node.sets;
        for (const auto& dest : node.leaves_out) m.leaves_out.push_back(dest.to_string());
        m.this_node = node.id == me;
        if (const auto it = heard.find(node.id); it != heard.end()) {
            m.status = StatusInfo{it->second.software, it->second.height, it->second.uptime_secs,
                                  millis_between(it->second.arrived, now)};
        }
        out.members.push_back(std::move(m));
    }
    return out;
}

std::vector<RouteInfo> route_infos(const std::vector<RouteInEffect>& routes) {
    std::vector<RouteInfo> out;
    out.reserve(routes.size());
    for (const auto& r : routes) {
        std::string via = r.in_effect ? *r.in_effect : (r.via.empty() ? std::string() : r.via.front());
        out.push_back(RouteInfo{r.prefix, std::move(via), r.in_effect.has_value()});
    }
    return out;
}

std::optional<bool> mapping_varies(std::optional<bool> v4, std::optional<bool> v6) {
    if (v4 && v6) return *v4 || *v6;
    return v4 ? v4 : v6;
}

std::optional<std::uint32_t> loss_permille(std::optional<double> loss) {
    if (!loss || std::isnan(*loss)) return std::nullopt;
    const double permille = std::round(*loss * 1000.0);  // halves away from zero
    if (permille <= 0) return 0;
    if (permille >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(permille);
}

RouterMeasured router_measured(const Measured& m) {
    RouterMeasured r;
    r.name = m.name;
    r.up = m.up;
    if (m.rtt) r.rtt_us = whole_micros(*m.rtt);
    r.relayed = m.relayed;
    r.loss_permille = loss_permille(m.loss);
    r.out = m.out;
    return r;
}

std::optional<std::string> shown_pin(const std::optional<std::string>& pin,
                                     const std::vector<std::string>& routers) {
    if (!pin) return std::nullopt;
    for (const auto& r : routers)
        if (r == *pin) return pin;
    return std::nullopt;
}

std::string decision_why(const std::string& why, const std::optional<std::string>& pin_then,
                         const std::optional<std::string>& pin_now) {
    return pin_then == pin_now ? why : "no sample yet since the pin changed";
}

TicketInfo ticket_info(const std::optional<RenewState>& state, std::chrono::system_clock::time_point now) {
    TicketInfo t;
    if (!state) return t;
    t.registrar = state->registrar;
    if (state->fetched) t.fetched_secs_ago = whole_secs_between(*state->fetched, now);
    if (state->next) t.next_in_secs = whole_secs_between(now, *state->next);
    if (state->failed)
        t.failed = std::tuple<std::uint64_t, std::string>{whole_secs_between(state->failed->first, now),
                                                          state->failed->second};
    t.refused = state->refused;
    t.waiting_for_a_router = state->waiting;
    return t;
}

std::string set_chain_text(const std::string& name, const control::SetHash& hash,
                           const std::map<std::string, control::SetHash>& chain_sets) {
    const auto it = chain_sets.find(name);
    if (it == chain_sets.end()) return "not in the chain";
    if (it->second == hash) return "the chain's";
    return "the chain names " + to_hex(it->second);
}

std::string held_set_source(const std::optional<FetchedFrom>& from) {
    if (!from) return "fetched";
    if (const auto* m = std::get_if<FetchedFromMember>(&*from)) return "fetched from " + m->member;
    return "fetched before, kept in the state directory";
}

std::string waiting_line(const std::string& set, const control::SetHash& hash,
                         const std::vector<std::pair<std::string, Asked>>& asked) {
    std::string routers;
    for (const auto& [router, state] : asked) {
        if (!routers.empty()) routers += ", ";
        std::string text;
        if (std::holds_alternative<AskedNotHeld>(state)) {
            text = "not held";
        } else if (const auto* u = std::get_if<AskedUnreachable>(&state)) {
            text = "unreachable: " + u->why;
        } else if (const auto* r = std::get_if<AskedRefused>(&state)) {
            text = "refused: " + r->why;
        } else {
            text = "does not serve sets";
        }
        routers += fmt::format("{} {}", router, text);
    }
    if (asked.empty()) routers = "no router this one holds a wire to";
    return fmt::format("{} {}: asked {}", set, to_hex(hash), routers);
}

std::string unheld_line(const std::string& a, const std::string& b) {
    return fmt::format("{} names {}", a, b);
}

}  // namespace qv::ipc
