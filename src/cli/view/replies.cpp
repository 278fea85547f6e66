/*
 * Picks the text form of a daemon reply by its type and writes it to the given output. The
 * dispatcher at the end visits the reply variant and calls the matching view, which prints
 * sentences directly or collects rows under a heading row and has them rendered as one table. Row
 * builders turn one record into cells, with a dash, a word or an empty cell where a value is
 * absent. The functions keep no state between calls, so what is shown depends on the reply alone.
 */
#include "cli/view/replies.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "cli/view/routes.hpp"
#include "cli/view/status.hpp"

namespace qv::cli {

namespace {

// IPv4 wins when both are set, and a peer with neither shows "-", so the column is never blank.
std::string address_of(const ipc::PeerInfo& p) {
    if (p.ipv4) return p.ipv4->to_string();
    if (p.ipv6) return p.ipv6->to_string();
    return "-";
}

// The cells must stay in the order of the heading row in peers_view, as nothing but position ties
// them together.
TableRow peer_row(const ipc::PeerInfo& p) {
    std::string state, path, rtt;
    // The visitor fills in only what the connection state knows. The rest stays empty, so an idle
    // peer has blank PATH and RTT cells.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ipc::conn::Idle>) state = "idle";
            if constexpr (std::is_same_v<C, ipc::conn::Dialing>) state = "dialing";
            if constexpr (std::is_same_v<C, ipc::conn::Backoff>) {
                // The path column carries the last error here, as there is no path to show while
                // waiting. With 5000 ms left the state reads "retry in 5s".
                state = "retry in " + view_format_duration_ms(c.retry_in_ms);
                path = c.error;
            }
            if constexpr (std::is_same_v<C, ipc::conn::Connected>) {
                // A connection may have no known path yet; the state then says just "connected"
                // instead of the path's kind.
                if (c.path) {
                    state = view_path_kind(c.path->kind);
                    path = c.path->addr;
                    if (c.path->rtt_us) rtt = view_format_rtt_us(*c.path->rtt_us);
                } else {
                    state = "connected";
                }
                // The mark follows whichever state was chosen above, so a direct path with a spare
                // reads "direct+", and one without a known path "connected+".
                if (c.spare) state += "+";
            }
        },
        p.connection);
    return {p.name,
            address_of(p),
            state,
            path,
            rtt,
            view_format_bytes(p.tx_bytes),
            view_format_bytes(p.rx_bytes),
            p.last_activity_ms ? view_format_duration_ms(*p.last_activity_ms) : "-"};
}

void peers_view(ViewOutput& out, const ipc::PeersReply& r) {
    // Answered before the table is built, since a heading row alone would otherwise be printed.
    if (r.peers.empty()) {
        view_print_str_line(out, "no peers configured");
        return;
    }
    std::vector<TableRow> rows{
        view_table_row({"NAME", "ADDRESS", "STATE", "PATH", "RTT", "TX", "RX", "IDLE"})};
    for (const ipc::PeerInfo& p : r.peers) rows.push_back(peer_row(p));
    view_table_render(out, rows);
}

void pong_view(ViewOutput& out, const ipc::PingInfo& p) {
    const std::string peer = p.ipv4 ? fmt::format("{} ({})", p.peer, *p.ipv4) : p.peer;
    // Kind and address come from the same optional path, so they are shown together or replaced
    // together by "unknown path".
    const std::string path = p.path ? fmt::format("{} {}", view_path_kind(p.path->kind), p.path->addr)
                                    : std::string("unknown path");
    const std::string rtt = p.rtt_us ? view_format_rtt_us(*p.rtt_us) : std::string("unknown");
    view_print_line(out, fmt::format("pong from {} via {}, QUIC's rtt {}{}", peer, path, rtt,
                                     p.connected_now ? " (connection established)" : ""));
}

void reloaded_view(ViewOutput& out, const ipc::ReloadInfo& r) {
    // The names added and removed follow line by line, while what was kept is known only as a
    // number, so it appears just in this sentence.
    view_print_line(out, fmt::format("reloaded: {} added, {} removed, {} kept", r.added.size(),
                                     r.removed.size(), r.kept));
    for (const std::string& a : r.added) view_print_line(out, "  + " + a);
    for (const std::string& d : r.removed) view_print_line(out, "  - " + d);
    if (!r.needs_restart.empty())
        view_print_line(out, "restart needed for: " + view_joined(r.needs_restart, ", "));
}

// The chain's blocks, one per line, in one write; whatever else a line holds is escaped.
void chain_view(ViewOutput& out, const ipc::ChainReply& r) {
    std::string_view text = r.chain;
    // Trailing white space goes first, so that the output ends in exactly one line feed however
    // many the chain text had. An empty chain gives a single empty line.
    while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    std::string shown = escape_controls_but_lines(text);
    shown += '\n';
    // Goes to the raw writer, as the text is already escaped and its inner line feeds must
    // survive.
    view_write_text(out, shown);
}

TableRow member_row(const ipc::MemberInfo& m) {
    std::string report = "-";
    if (const auto& s = m.status)
        report = fmt::format("{} ago: {}, {}, up {}", view_format_duration_ms(s->age_ms), s->software,
                             s->height ? fmt::format("height {}", *s->height) : std::string("no chain"),
                             view_format_duration_ms(seconds_to_ms(s->uptime_secs)));
    // The IPv6 address is not optional for a member, so it can always stand in when there is no
    // IPv4 address.
    return {m.this_node ? fmt::format("{} (this node)", m.name) : m.name,
            m.ipv4 ? m.ipv4->to_string() : m.ipv6.to_string(), view_short_id(m.endpoint_id),
            view_member_routes(m.routes, m.sets, m.leaves_out), report};
}

void members_view(ViewOutput& out, const ipc::MembersInfo& r) {
    view_print_line(out, fmt::format("network {}, chain height {}", r.network, r.height));
    std::vector<TableRow> rows{view_table_row({"NAME", "ADDRESS", "NODE ID", "ROUTES", "LAST REPORT"})};
    for (const ipc::MemberInfo& m : r.members) rows.push_back(member_row(m));
    view_table_render(out, rows);
}

// Prints three tables from one reply: the records held, the links drawn from them, and the paths
// to other routers. Each starts with its heading row, so an empty list still shows its heading.
void links_view(ViewOutput& out, const ipc::LinksInfo& r) {
    std::size_t others = 0;
    // This node's own record is listed in the table but left out of the count, so 4 records with
    // this node's among them read "3 routers' records held".
    for (const auto& rec : r.records)
        if (!rec.this_node) ++others;
    view_print_line(out, fmt::format("network {}, {} routers' records held", r.network, others));
    std::vector<TableRow> records{view_table_row({"ROUTER", "RECORD", "WIRES TO"})};
    for (const auto& rec : r.records) {
        const std::string wires = view_joined(rec.wires, ", ");
        // The own record shows "now" and its age field is not read; another router's age of 61000
        // ms reads "1m old".
        records.push_back({rec.this_node ? fmt::format("{} (this node)", rec.name) : rec.name,
                           rec.this_node ? std::string("now") : view_format_duration_ms(rec.age_ms) + " old",
                           wires.empty() ? std::string("none") : wires});
    }
    view_table_render(out, records);
    // An empty line parts the tables, each of which has its own column widths.
    view_print_str_line(out, "");
    std::vector<TableRow> links{view_table_row({"LINK", "COUNTS"})};
    // The flag comes ready from the daemon; only its wording is chosen here.
    for (const auto& l : r.links)
        links.push_back(
            {fmt::format("{} - {}", l.a, l.b), l.counts ? "yes: both list it" : "no: one end lists it"});
    view_table_render(out, links);
    view_print_str_line(out, "");
    std::vector<TableRow> paths{view_table_row({"TO", "NEXT HOP", "HOPS"})};
    for (const auto& p : r.paths) paths.push_back({p.name, p.next_hop, fmt::format("{}", p.hops)});
    view_table_render(out, paths);
}

}  // namespace

std::string view_join_result(const ipc::JoinInfo& j) {
    // Returned rather than printed, because it serves both a join reply and a publish reply that
    // carries a join.
    return fmt::format("joined network {} as {} ({}{}); chain height {}, {} members", j.network, j.name,
                       j.ipv6, j.ipv4 ? fmt::format(", {}", *j.ipv4) : std::string(), j.height, j.members);
}

void view_customers_table(ViewOutput& out, const ipc::CustomersInfo& info, bool attached_only) {
    view_print_line(out, fmt::format("network {}", info.network));
    std::vector<TableRow> rows{view_table_row({"NODE ID", "ADDRESS", "ATTACHED", "PATH", "RTT", "TX", "RX"})};
    std::size_t attached = 0;
    for (const ipc::PeerInfo& c : info.customers) {
        const auto* conn = std::get_if<ipc::conn::Connected>(&c.connection);
        // Counted before the filter below, so the closing line covers every customer. With 3
        // customers, 1 of them connected and attached_only set, the table has one row and the line
        // reads "customers 3, attached 1".
        if (conn) ++attached;
        if (attached_only && !conn) continue;
        std::string since = "no", path, rtt;
        if (conn) {
            since = view_format_duration_ms(conn->since_ms) + " ago";
            if (conn->path) {
                // Unlike the peers table, kind and address share the PATH cell here, since the
                // ATTACHED column tells how long ago the connection began and not its kind.
                path = fmt::format("{} {}", view_path_kind(conn->path->kind), conn->path->addr);
                if (conn->path->rtt_us) rtt = view_format_rtt_us(*conn->path->rtt_us);
            }
        }
        rows.push_back({view_short_id(c.endpoint_id), address_of(c), since, path, rtt,
                        view_format_bytes(c.tx_bytes), view_format_bytes(c.rx_bytes)});
    }
    // A size of 1 means only the heading is there. The table is then skipped, while the network
    // line and the counts are still printed.
    if (rows.size() > 1) view_table_render(out, rows);
    view_print_line(out, fmt::format("customers {}, attached {}", info.customers.size(), attached));
}

void reply_view(ViewOutput& out, const ipc::Reply& reply) {
    // Each test is settled at compile time for the type being visited. A reply type without a
    // branch compiles and prints nothing, so a new alternative in the variant needs its own branch
    // here.
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // The node's status is held in a box, so it is dereferenced before it is passed on.
            if constexpr (std::is_same_v<R, ipc::Boxed<ipc::NodeInfo>>) status_view(out, *r);
            if constexpr (std::is_same_v<R, ipc::PeersReply>) peers_view(out, r);
            if constexpr (std::is_same_v<R, ipc::PingInfo>) pong_view(out, r);
            if constexpr (std::is_same_v<R, ipc::ReloadInfo>) reloaded_view(out, r);
            if constexpr (std::is_same_v<R, ipc::JoinInfo>) view_print_line(out, view_join_result(r));
            // A publish that also made this node join reports the join in the same words as a join
            // reply; otherwise only the chain's height is known.
            if constexpr (std::is_same_v<R, ipc::PublishInfo>) {
                if (r.joined) view_print_line(out, view_join_result(*r.joined));
                else view_print_line(out, fmt::format("this node's chain is at height {}", r.height));
            }
            if constexpr (std::is_same_v<R, ipc::ChainReply>) chain_view(out, r);
            if constexpr (std::is_same_v<R, ipc::MembersInfo>) members_view(out, r);
            if constexpr (std::is_same_v<R, ipc::LinksInfo>) links_view(out, r);
            // The lines arrive ready-made and are printed one at a time, each escaped. An empty
            // list prints nothing.
            if constexpr (std::is_same_v<R, ipc::RouteReply>)
                for (const std::string& line : r.lines) view_print_line(out, line);
            if constexpr (std::is_same_v<R, ipc::LeaveInfo>)
                view_print_line(out,
                                fmt::format("left network {}; this node is in no network now", r.network));
            if constexpr (std::is_same_v<R, ipc::CustomersInfo>) view_customers_table(out, r, false);
            if constexpr (std::is_same_v<R, ipc::RestartingInfo>)
                view_print_line(
                    out, r.fails_closed
                             ? "the next stop, within a minute, is a restart: what fails closed stays until "
                               "the next start replaces it"
                             : "the next stop, within a minute, is a restart; nothing fails closed now, so "
                               "nothing is kept");
        },
        reply);
}

}  // namespace qv::cli
