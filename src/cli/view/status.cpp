/*
 * Writes a node's status as labelled lines, each value starting in the same column, from one
 * record that the daemon filled. The main view picks its opening by whether the node is in a
 * network, attached to one as a customer, or neither, and in the last case stops early. Otherwise
 * it goes through the optional parts in a fixed order and leaves the longer ones to helpers. Small
 * text builders return strings and the block functions print, so a part that is absent mostly
 * costs no line.
 */
#include "cli/view/status.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "cli/view/routes.hpp"

namespace qv::cli {

namespace {

// Both the test that sorts counters and the prefix taken off their names use this, so the two
// cannot drift apart.
constexpr std::string_view kDropped = "dropped_";

// The label padded to the 11-character column, then the value.
std::string labelled(std::string_view label, std::string_view value) {
    // The width pads but does not cut: "forwarding" has ten characters and leaves one space, and a
    // label of eleven or more would touch its value. An empty label gives a continuation line
    // under the value above.
    return fmt::format("{:<11}{}", label, value);
}

// The gap is added only when an IPv4 address came before it, so one address stands alone and none
// gives an empty string.
std::string address_pair(const std::optional<IpAddr>& v4, const std::optional<IpAddr>& v6) {
    std::string out;
    if (v4) out += v4->to_string();
    if (v6) {
        if (!out.empty()) out += "  ";
        out += v6->to_string();
    }
    return out;
}

// Goes through milliseconds to share the one duration format: 90 seconds become 90000 ms and read
// "1m".
std::string seconds_text(std::uint64_t secs) { return view_format_duration_ms(seconds_to_ms(secs)); }

bool is_dropped(const ipc::Counter& c) { return std::get<0>(c).starts_with(kDropped); }

// One digit after the point, as the measurement lines show rtt (ms) and loss (%).
std::string one_decimal(std::uint64_t value, double per_unit) {
    // The divisor sets the unit: 12345 microseconds over 1000 give "12.3", and 25 permille over 10
    // give "2.5" percent.
    return fmt::format("{:.1f}", static_cast<double>(value) / per_unit);
}

// Composes one sentence: the opening says where the ticket came from, then clauses are appended
// for a failure, a refusal and the next ask.
std::string ticket_text(const ipc::TicketInfo& t, const std::vector<std::string>& routers) {
    std::string out;
    // The pair of optionals yields four openings. A fetch time means the routers came from the
    // registrar, so they are listed; without one the ticket is still that of the attach, and the
    // registrar is named only if there is one to ask.
    if (t.fetched_secs_ago && t.registrar)
        out = fmt::format("from the registrar {} ago ({}): {}", seconds_text(*t.fetched_secs_ago),
                          *t.registrar, view_joined(routers, ", "));
    else if (t.fetched_secs_ago)
        out = fmt::format("from the registrar {} ago: {}", seconds_text(*t.fetched_secs_ago),
                          view_joined(routers, ", "));
    else if (t.registrar) out = fmt::format("from attach; asks {}", *t.registrar);
    else out = "from attach; no registrar in [access], so none asked";
    // The pair holds seconds first and the error text second: 120 and "timeout" give "; the last
    // ask, 2m ago, failed: timeout".
    if (t.failed)
        out += fmt::format("; the last ask, {} ago, failed: {}", seconds_text(std::get<0>(*t.failed)),
                           std::get<1>(*t.failed));
    if (t.refused) out += fmt::format("; the registrar refused: {}", *t.refused);
    // Waiting takes precedence over a scheduled time, and a time is shown only when there is a
    // registrar to ask.
    if (t.waiting_for_a_router) out += "; asks once a router carries";
    else if (t.registrar && t.next_in_secs) out += fmt::format("; next in {}", seconds_text(*t.next_in_secs));
    return out;
}

std::string measured_text(const ipc::RouterMeasured& m) {
    // A router without a session ends here, so none of its other figures are read.
    if (!m.up) return fmt::format("{}  no session", m.name);
    const std::string rtt = m.rtt_us ? fmt::format("rtt {} ms", one_decimal(*m.rtt_us, 1000.0)) : "no rtt";
    // Brings its own comma, so an unknown loss leaves no stray separator. A full line may read "r1
    // rtt 12.3 ms, direct, loss 2.5 %".
    const std::string loss =
        m.loss_permille ? fmt::format(", loss {} %", one_decimal(*m.loss_permille, 10.0)) : "";
    std::string out = fmt::format("{}  {}, {}{}", m.name, rtt, m.relayed ? "relayed" : "direct", loss);
    if (m.out) out += fmt::format(" ({})", *m.out);
    return out;
}

// The first line is always printed, even when no router is reachable; then it says so in place of
// the name.
void attached_block(ViewOutput& out, const ipc::AccessAttached& a) {
    view_print_line(out, labelled("attached", fmt::format("to network {}'s routers {}: via {}", a.network,
                                                          view_joined(a.routers, ", "),
                                                          a.via ? *a.via : "none, none is reachable")));
    // A pin hides the measured reason, as the choice then does not come from measurement. With
    // neither, there is no choice line.
    if (a.pin)
        view_print_line(out,
                        labelled("choice",
                                 fmt::format("pinned to {} (quorvanet exit auto: by measurement)", *a.pin)));
    else if (a.why) view_print_line(out, labelled("choice", fmt::format("by measurement: {}", *a.why)));
    if (a.ticket) view_print_line(out, labelled("ticket", ticket_text(*a.ticket, a.routers)));
    for (const ipc::RouterMeasured& m : a.measured)
        view_print_line(out, labelled("router", measured_text(m)));
}

// The interface decides everything: without one, neither the customer counts nor the drop counters
// are shown.
void serving_lines(ViewOutput& out, const ipc::AccessServing& s) {
    if (!s.interface) {
        view_print_line(out,
                        labelled("access", "not up: the network lists no customer pool and no customers"));
        return;
    }
    view_print_line(out,
                    labelled("access", fmt::format("{}  {}; customers {}, attached {}", *s.interface,
                                                   address_pair(s.ipv4, s.ipv6), s.customers, s.attached)));
    // Only drops that happened are collected, so a quiet interface adds no line.
    std::vector<ipc::Counter> dropped;
    for (const ipc::Counter& c : s.counters)
        if (std::get<1>(c) != 0 && is_dropped(c)) dropped.push_back(c);
    // The empty label sets this under the access line it belongs to. The prefix leaves each name
    // because the word "dropped" opens the list once: "dropped_a" at 3 reads "dropped a 3".
    if (!dropped.empty())
        view_print_line(out, labelled("", "dropped " + view_counter_list(dropped, kDropped)));
}

void router_lines(ViewOutput& out, const ipc::RouterInfo& r) {
    // The value "computed" is compared as text and gets its own sentence; any other source is
    // quoted as the place of the routes.
    if (r.source) {
        if (*r.source == "computed")
            view_print_line(out,
                            labelled("routes",
                                     "computed: no [[route]], by the chain's announcements and the links"));
        else view_print_line(out, labelled("routes", fmt::format("{}: its [[route]]s", *r.source)));
    }
    // Chain and source may be empty strings, and each brings its own separator, so a set with
    // neither ends at its hash.
    for (const ipc::SetInfo& s : r.sets)
        view_print_line(out, labelled("set",
                                      fmt::format("{}  {} prefixes  hash {}{}{}", s.name, s.prefixes, s.hash,
                                                  s.chain.empty() ? "" : fmt::format("  ({})", s.chain),
                                                  s.source.empty() ? "" : fmt::format(", {}", s.source))));
    for (const std::string& w : r.waiting) view_print_line(out, labelled("waiting", w));
    // The details depend on the summary: without it, entries in the computed list are not printed.
    if (r.computed_summary) {
        view_print_line(out, labelled("computed", *r.computed_summary));
        for (const std::string& c : r.computed) view_print_line(out, labelled("computed", c));
    }
    // A way with several routers lists them all in one line, and its reasons are put in brackets
    // only when there are some.
    for (const ipc::WayInfo& w : r.routes)
        view_print_line(
            out, labelled("way",
                          fmt::format("{} via {}: {}{}", w.to, view_joined(w.via, ", "), w.now,
                                      w.why.empty() ? "" : fmt::format(" ({})", view_joined(w.why, "; ")))));
    for (const std::string& u : r.unheld)
        view_print_line(out,
                        labelled("warning", fmt::format("{}, which this router does not hold: it counts for "
                                                        "nothing here until it is fetched by its hash",
                                                        u)));
}

void links_lines(ViewOutput& out, const ipc::LinksSummary& l) {
    // The count is derived from the list itself, so number and names agree: two wires read "2: a,
    // b".
    view_print_line(out, labelled("wires", l.wires.empty() ? std::string("none: no wire to another router")
                                                           : fmt::format("{}: {}", l.wires.size(),
                                                                         view_joined(l.wires, ", "))));
    // The age of the oldest record doubles as the sign that there are records. When it is unset
    // the count is not shown.
    view_print_line(out,
                    labelled("records",
                             l.oldest_ms ? fmt::format("{} routers', the oldest {} old (`quorvanet links`)",
                                                       l.records, view_format_duration_ms(*l.oldest_ms))
                                         : std::string("none of another router yet")));
}

void socks_lines(ViewOutput& out, const ipc::SocksInfo& s) {
    view_print_line(out, labelled("socks",
                                  fmt::format("{} via {}: {} connections ({} by name), {} open, {} failed; "
                                              "{} sent, {} received",
                                              s.listen, s.via, s.connections, s.by_name, s.open, s.failed,
                                              view_format_bytes(s.sent), view_format_bytes(s.received))));
    // The path goes on a continuation line under the counts, and its round-trip time is added only
    // when known.
    if (s.path)
        view_print_line(
            out,
            labelled("", fmt::format("wire to {}: {} {}{}", s.via, view_path_kind(s.path->kind), s.path->addr,
                                     s.path->rtt_us ? ", rtt " + view_format_rtt_us(*s.path->rtt_us) : "")));
}

// Kept apart because the status view prints this line from two places, the early end and the full
// view.
std::string sockets_line(const ipc::NodeInfo& node) {
    return labelled("sockets", view_joined(node.sockets, "  "));
}

// Called once for each value of the flag, so a counter above zero lands in exactly one of the two
// lists and a counter at zero in neither. An empty choice reads "none", which keeps both lines
// present.
std::string counters_text(const ipc::NodeInfo& node, bool dropped) {
    std::vector<ipc::Counter> picked;
    for (const ipc::Counter& c : node.counters)
        if (std::get<1>(c) != 0 && is_dropped(c) == dropped) picked.push_back(c);
    if (picked.empty()) return "none";
    // The prefix is removed only from the dropped list; the other list keeps its names whole.
    return view_counter_list(picked, dropped ? kDropped : "");
}

}  // namespace

std::string_view view_path_kind(ipc::PathKind k) {
    switch (k) {
    case ipc::PathKind::direct: return "direct";
    case ipc::PathKind::relay: return "relay";
    case ipc::PathKind::other: return "other";
    }
    // Reached only by a value outside the listed ones, which would otherwise run off the end of
    // the function. The returned views point at literals and stay valid for the whole run.
    return "other";
}

// Shows what was kept on disk from earlier networks and from an earlier attachment. Both parts may
// be missing, and then nothing is printed.
void view_left_attachment(ViewOutput& out, const ipc::NodeInfo& node) {
    for (const ipc::LeftInfo& l : node.left)
        view_print_line(out,
                        labelled("left", fmt::format("network {}: its chain kept in {}", l.network, l.path)));
    if (const auto& a = node.attachment)
        view_print_line(out, labelled("detached", fmt::format("from {}: its configuration kept in {}",
                                                              a->network ? fmt::format("network {}'s routers",
                                                                                       *a->network)
                                                                         : std::string("its routers"),
                                                              a->path)));
}

void status_view(ViewOutput& out, const ipc::NodeInfo& node) {
    view_print_line(out, fmt::format("quorvanetd {}, up {}", node.version,
                                     view_format_duration_ms(node.uptime_ms)));
    view_print_line(out, labelled("endpoint", node.endpoint_id));
    // Null both when there is no access part and when the access part is of the serving kind, so
    // the test below needs only this pointer.
    const auto* attached = node.access ? std::get_if<ipc::AccessAttached>(&*node.access) : nullptr;
    // The order matters: a network name wins over an attachment, so the attached block appears
    // only for a node that is in no network itself.
    if (node.network) {
        view_print_line(out, labelled("network", *node.network));
    } else if (attached) {
        attached_block(out, *attached);
    } else {
        // In this state the kept paths come before the hint to join, and only the sockets follow.
        // The return also keeps the call further down from printing them a second time.
        view_left_attachment(out, node);
        view_print_line(out, labelled("network", "none (join one with `quorvanet join <ticket>`)"));
        view_print_line(out, sockets_line(node));
        return;
    }
    view_left_attachment(out, node);
    // A member whose name is unknown shows "?". The note on listing carries its own leading space,
    // so the line reads properly with or without it.
    if (const auto& m = node.membership)
        view_print_line(out, labelled("member",
                                      fmt::format("{}{}, chain height {}, {} members", m->name.value_or("?"),
                                                  m->listed ? "" : " [not listed: no longer a member]",
                                                  m->height, m->members)));
    // Unlike most optional parts, a missing interface gets a line of its own, because the node
    // then carries no IP.
    if (node.interface)
        view_print_line(out, labelled("interface", fmt::format("{}  {}", *node.interface,
                                                               address_pair(node.ipv4, node.ipv6))));
    else view_print_line(out, labelled("interface", "none: no TUN gate, this node carries no IP"));
    if (!node.forwarding.empty())
        view_print_line(out, labelled("forwarding", view_route_list(node.forwarding)));
    // Only the serving kind is handled here; the attached kind had its block near the top if the
    // node is in no network.
    if (node.access)
        if (const auto* serving = std::get_if<ipc::AccessServing>(&*node.access))
            serving_lines(out, *serving);
    if (node.router) router_lines(out, *node.router);
    if (node.links) links_lines(out, *node.links);
    for (const ipc::RouteInfo& r : node.routes)
        view_print_line(out,
                        labelled("route", fmt::format("{} via {} ({})", r.prefix, r.via,
                                                      r.in_use ? "in use"
                                                               : "not in use: the network gives it no route "
                                                                 "covering this")));
    if (!node.dns.empty())
        view_print_line(out, labelled("dns", fmt::format("{}, for all names", view_joined(node.dns, "  "))));
    // From here the sockets, relay, peers and counter lines are printed even when empty or zero,
    // so these labels can be counted on in the full view.
    view_print_line(out, sockets_line(node));
    view_print_line(out, labelled("relay", node.relays.empty() ? std::string("none")
                                                               : view_joined(node.relays, "  ")));
    if (node.net) view_print_line(out, labelled("internet", view_net_report(*node.net)));
    if (node.socks) socks_lines(out, *node.socks);
    view_print_line(out,
                    labelled("peers", fmt::format("{} connected of {}", node.peers_connected, node.peers)));
    // The two calls split one list of counters by name, so they need to stay a pair or some
    // counters would go unseen.
    view_print_line(out, labelled("counters", counters_text(node, false)));
    view_print_line(out, labelled("dropped", counters_text(node, true)));
}

// Always yields at least the UDP part, so the result is never empty. Further findings follow after
// semicolons.
std::string view_net_report(const ipc::NetInfo& net) {
    std::vector<std::string> parts;
    parts.push_back(
        fmt::format("UDP over IPv4 {}, over IPv6 {}", net.udp_v4 ? "yes" : "no", net.udp_v6 ? "yes" : "no"));
    // Unset and false are treated alike: the finding is mentioned only when it is known to be
    // true.
    if (net.mapping_varies.value_or(false)) parts.emplace_back("a NAT that maps each destination apart");
    if (net.captive_portal.value_or(false)) parts.emplace_back("a captive portal");
    if (net.preferred_relay) parts.push_back(fmt::format("nearest relay {}", *net.preferred_relay));
    return view_joined(parts, "; ");
}

// Each entry is a name, a space and the value, in the order given. Zero values are not filtered
// here, so callers pick the counters first.
std::string view_counter_list(const std::vector<ipc::Counter>& counters, std::string_view remove) {
    std::vector<std::string> entries;
    for (const ipc::Counter& c : counters) {
        // The view points into the counter, so trimming it leaves the counter unchanged. The loop
        // below strips repeated prefixes too, and its test for an empty prefix is needed: every
        // name starts with an empty string, and removing nothing would never end.
        std::string_view name = std::get<0>(c);
        while (!remove.empty() && name.starts_with(remove)) name.remove_prefix(remove.size());
        entries.push_back(fmt::format("{} {}", name, std::get<1>(c)));
    }
    return view_joined(entries, ", ");
}

// Compares text forms, as the status carries the network as text. A null node or one in no network
// gives false.
bool status_names_network(const control::NetworkId& network, const ipc::NodeInfo* node) {
    return node && node->network && *node->network == control::network_id_to_text(network);
}

}  // namespace qv::cli
