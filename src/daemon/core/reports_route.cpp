/*
 * Explains the routing of one address by setting the written routes, the computed table and the
 * kernel's present ways side by side. current_route_source wraps the gate's choice in a
 * RouteSource; when asked, that source copies the router's state into a RouterView and passes it
 * to route_lines, which only formats. route_report joins the gate lookup, the source and the
 * address into one reply, and turns a missing table into an error.
 */
#include "daemon/core/reports_route.hpp"

#include <fmt/format.h>

#include "daemon/gate/gate.hpp"
#include "daemon/node/node.hpp"
#include "ipc/route_text.hpp"

namespace qv::daemon::core {

namespace {

std::string written_route_text(const WrittenRouteView& r) {
    std::vector<std::string> via;
    via.reserve(r.via.size());
    for (const auto& v : r.via) via.push_back(v ? *v : std::string("uplink"));
    return fmt::format("{} via {}", r.to.to_string(), fmt::join(via, ", "));
}

// The written prefix with the greatest length that contains `addr`.
std::optional<std::size_t> written_lookup(const std::map<IpPrefix, std::size_t>& written,
                                          const IpAddr& addr) {
    std::optional<std::pair<std::uint8_t, std::size_t>> best;
    for (const auto& [prefix, index] : written)
        if (prefix.contains(addr) && (!best || prefix.len() > best->first)) best.emplace(prefix.len(), index);
    if (!best) return std::nullopt;
    return best->second;
}

}  // namespace

std::vector<std::string> route_lines(const RouteInputs& in) {
    const auto name = ipc::names_from(in.definition);
    std::vector<std::string> lines;
    // The row found here serves the first line, the computed line and the list of members, so the
    // three speak of the same destination.
    const auto row = control::row_lookup(in.computed.decide, in.address);
    lines.push_back(row ? fmt::format("{}  in {} ({})", in.address.to_string(), row->second.to_string(),
                                      row->first->to.to_string())
                        : fmt::format("{}  in no destination an announcement names", in.address.to_string()));

    if (in.router.computing) {
        lines.emplace_back("routes     computed: no [[route]] is written");
    } else if (const auto i = written_lookup(in.router.written, in.address);
               i && *i < in.router.routes.size()) {
        // The kernel's ways can be fewer than the routes; the text after the colon is then left
        // empty rather than read past the end.
        const std::string kernel = *i < in.kernel.size() ? fmt_carry_way(in.kernel[*i]) : std::string();
        lines.push_back(fmt::format("written    {}: {}", written_route_text(in.router.routes[*i]), kernel));
    } else {
        lines.emplace_back("written    none: unreachable");
    }

    // Printed for a router with written routes too, so that a reader can compare both answers.
    lines.push_back(fmt::format("computed   {}", row ? ipc::fmt_via(row->first->ways, name) : "unreachable"));

    if (row) {
        const control::Row& r = *row->first;
        // The verdicts are asked for the matched prefix, not for the address: a member may leave
        // out a smaller prefix inside a larger one that another lets out.
        for (const auto& v : control::prefix_verdicts(in.definition.nodes, in.router.sets, row->second)) {
            if (v.verdict == control::PrefixVerdict::Kind::neither || !v.entry) continue;
            std::string label = name(v.node);
            if (v.node == in.me) label = fmt::format("{} (this router)", label);
            const std::string thing = ipc::fmt_owner_thing(v.by_set, *v.entry);
            if (v.verdict == control::PrefixVerdict::Kind::leaves_out) {
                lines.push_back(fmt::format("  {}  leaves it out ({})", label, thing));
                continue;
            }
            std::string suffix;
            // A member can let the prefix out and still not be used. The row's passed list says
            // why, and the first entry for the member settles the suffix.
            for (const auto& [passed, reason] : r.passed) {
                if (passed != v.node) continue;
                suffix = reason == control::PassReason::NoPath ? ": no path, passed over"
                                                               : ": by a set, beyond a wire, passed over";
                break;
            }
            lines.push_back(fmt::format("  {}  lets it out by {}{}", label, thing, suffix));
        }
    }

    // The carry table is searched separately from the decide table, so this line can name other
    // ways than the computed line, or none.
    const auto carry = control::row_lookup(in.computed.carry, in.address);
    lines.push_back(
        fmt::format("carry      {}", carry ? ipc::fmt_via(carry->first->ways, name) : "unreachable"));
    return lines;
}

namespace {

// The TUN gate's router and computed table, read when the report is asked for.
class GateRouteSource final : public RouteSource {
public:
    // Sharing the choice keeps the gate's records alive for as long as a report holds the source.
    explicit GateRouteSource(std::shared_ptr<const gate::Choice> choice) : choice_(std::move(choice)) {}
    std::optional<std::vector<std::string>> route_lines_for(const IpAddr& address) const override {
        const gate::Choice& c = *choice_;
        // Copies of both shared pointers keep this router and this table alive until the lines are
        // built, even if the choice is given new ones.
        const std::shared_ptr<const gate::Router> router = c.applied.router;
        const std::shared_ptr<const gate::ComputedNow> now = c.computed.now;
        if (!router || !now || !now->table) return std::nullopt;
        RouterView view;
        for (const auto& r : router->routes) {
            WrittenRouteView w{r.to.is_prefix() ? control::Destination::prefix(r.to.prefix())
                                                : control::Destination::set(r.to.set_name()),
                               {}};
            for (const auto& hop : r.via) w.via.push_back(hop.router);
            view.routes.push_back(std::move(w));
        }
        // The router's configured sets go in before the held ones, and emplace leaves a name that
        // is already present as it is.
        for (const auto* list : {&router->sets, &router->held})
            for (const auto& set : *list)
                view.sets.emplace(set.name, control::HeldSet{set.prefixes, set.hash});
        // A later route naming the same prefix takes it, as the written table has it.
        for (std::size_t i = 0; i < router->destinations.size(); ++i)
            for (const auto& p : router->destinations[i]) view.written[p] = i;
        view.computing = router->computed_mode();
        // RouteInputs holds references, so the view and the table must outlive this call; the
        // lines that come back are plain strings.
        return route_lines({address, c.me, *now->table, view, c.applied.state, c.applied.kernel.ways});
    }

private:
    std::shared_ptr<const gate::Choice> choice_;
};

}  // namespace

std::shared_ptr<const RouteSource> current_route_source(const Node& d) {
    const auto current = d.network.get().value;
    // Only the router is tested here. Whether a table exists is tested when the source is asked.
    if (!current || !current->gate || !current->gate->choice || !current->gate->choice->applied.router)
        return nullptr;
    return std::make_shared<GateRouteSource>(current->gate->choice);
}

Result<ipc::Reply> route_report(const Result<std::shared_ptr<dataplane::Engine>>& gate,
                                const std::shared_ptr<const RouteSource>& source, const IpAddr& address) {
    // The gate's error goes first, so a node without a TUN gate hears that reason and not that it
    // computes no table.
    if (!gate) return std::unexpected(gate.error());
    if (!source) return std::unexpected(Error(std::string(kComputesNoTable)));
    auto lines = source->route_lines_for(address);
    if (!lines) return std::unexpected(Error(std::string(kComputesNoTable)));
    return ipc::RouteReply{std::move(*lines)};
}

}  // namespace qv::daemon::core
