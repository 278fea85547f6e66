#pragma once
// The parts of the status, members and joined reports that are functions of what the daemon
// hands them: each takes a snapshot (a definition, an announcement table, a router's
// measurement, a ticket's renewal state) and returns the record or text the reply carries.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "control/definition.hpp"
#include "ipc/display.hpp"
#include "ipc/records.hpp"

namespace qv::ipc {

// Whole milliseconds (seconds times 1000 plus the nanoseconds divided by 1000000), saturating.
std::uint64_t whole_millis(SecsNanos d);
// The same for a span between two instants: 0 when `to` lies before `from`.
std::uint64_t millis_between(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to);

// This node's place in a definition: listed, its first name, the height, the number of nodes.
MembershipInfo membership_info(const control::Definition& d, const control::NodeId& me);

// What joining `d` gives this node. A definition that does not list it gives an empty name.
JoinInfo join_info_build(const control::NodeId& me, const control::Definition& d);

// The last announcement heard from a member, as the membership keeps it.
struct Heard {
    std::string software;
    std::optional<std::uint64_t> height;  // of the announced locator's first entry
    std::uint64_t uptime_secs = 0;
    std::chrono::steady_clock::time_point arrived;
};
// Every node of the definition in its order, with what it last announced.
MembersInfo members_info(const control::Definition& d, const control::NodeId& me,
                         const std::map<control::NodeId, Heard>& heard,
                         std::chrono::steady_clock::time_point now);

// A route as the TUN gate has put it in effect: its configured vias, and the one in use.
struct RouteInEffect {
    IpPrefix prefix;
    std::vector<std::string> via;
    std::optional<std::string> in_effect;
};
// `via`: the via in effect, else the first configured one, else empty; `in_use`: one is in effect.
std::vector<RouteInfo> route_infos(const std::vector<RouteInEffect>& routes);

// The NAT mapping varies: unknown when both families are, the known one when one is, either when
// both are known.
std::optional<bool> mapping_varies(std::optional<bool> v4, std::optional<bool> v6);

// A router as a customer device last measured it.
struct Measured {
    std::string name;
    bool up = false;
    std::optional<SecsNanos> rtt;
    bool relayed = false;
    std::optional<double> loss;  // fraction, 0 to 1
    std::optional<std::string> out;
};
RouterMeasured router_measured(const Measured& m);
// Loss in thousandths, rounded half away from zero, clamped to 32 bits.
std::optional<std::uint32_t> loss_permille(std::optional<double> loss);

// The pin as shown: only when it names one of the routers.
std::optional<std::string> shown_pin(const std::optional<std::string>& pin,
                                     const std::vector<std::string>& routers);
// The reason of the last decision, unless the pin changed since it was taken.
std::string decision_why(const std::string& why, const std::optional<std::string>& pin_then,
                         const std::optional<std::string>& pin_now);

// The access ticket's renewal state as the renewal keeps it.
struct RenewState {
    std::optional<std::string> registrar;
    std::optional<std::chrono::system_clock::time_point> fetched;
    std::optional<std::chrono::system_clock::time_point> next;
    std::optional<std::pair<std::chrono::system_clock::time_point, std::string>> failed;
    std::optional<std::string> refused;
    bool waiting = false;
};
// Without a renewal state every field is absent and the router is not waited for.
TicketInfo ticket_info(const std::optional<RenewState>& state, std::chrono::system_clock::time_point now);

// How the chain names a set the router holds: "the chain's", "the chain names {hash}", or
// "not in the chain".
std::string set_chain_text(const std::string& name, const control::SetHash& hash,
                           const std::map<std::string, control::SetHash>& chain_sets);
// Where a held set came from: a member's name, the state directory, or unknown.
struct FetchedFromMember {
    std::string member;
};
struct FetchedBefore {};
using FetchedFrom = std::variant<FetchedFromMember, FetchedBefore>;
std::string held_set_source(const std::optional<FetchedFrom>& from);

// A set being fetched and what each router asked answered.
struct AskedNotHeld {};
struct AskedUnreachable {
    std::string why;
};
struct AskedRefused {
    std::string why;
};
struct AskedNotServing {};
using Asked = std::variant<AskedNotHeld, AskedUnreachable, AskedRefused, AskedNotServing>;
// "{set} {hash}: asked {router} {state}, ..." or "...: asked no router this one holds a wire to".
std::string waiting_line(const std::string& set, const control::SetHash& hash,
                         const std::vector<std::pair<std::string, Asked>>& asked);
// "{a} names {b}"
std::string unheld_line(const std::string& a, const std::string& b);

}  // namespace qv::ipc
