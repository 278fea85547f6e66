#include "daemon/core/reports_route.hpp"

#include <fmt/format.h>

#include "ipc/route_text.hpp"

namespace qv::daemon::core {

std::string fmt_carry_way(const KernelWay& way) {
    switch (way.kind) {
    case KernelWay::Kind::routers: return fmt::format("by {}", fmt::join(way.routers, ", "));
    case KernelWay::Kind::uplink: return "by the uplink";
    case KernelWay::Kind::unreachable: break;
    }
    return "unreachable";
}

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
    const auto row = control::row_lookup(in.computed.decide, in.address);
    lines.push_back(row ? fmt::format("{}  in {} ({})", in.address.to_string(), row->second.to_string(),
                                      row->first->to.to_string())
                        : fmt::format("{}  in no destination an announcement names", in.address.to_string()));

    if (in.router.computing) {
        lines.emplace_back("routes     computed: no [[route]] is written");
    } else if (const auto i = written_lookup(in.router.written, in.address);
               i && *i < in.router.routes.size()) {
        const std::string kernel = *i < in.kernel.size() ? fmt_carry_way(in.kernel[*i]) : std::string();
        lines.push_back(fmt::format("written    {}: {}", written_route_text(in.router.routes[*i]), kernel));
    } else {
        lines.emplace_back("written    none: unreachable");
    }

    lines.push_back(fmt::format("computed   {}", row ? ipc::fmt_via(row->first->ways, name) : "unreachable"));

    if (row) {
        const control::Row& r = *row->first;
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
            for (const auto& [passed, reason] : r.passed) {
                if (passed != v.node) continue;
                suffix = reason == control::PassReason::NoPath ? ": no path, passed over"
                                                               : ": by a set, beyond a wire, passed over";
                break;
            }
            lines.push_back(fmt::format("  {}  lets it out by {}{}", label, thing, suffix));
        }
    }

    const auto carry = control::row_lookup(in.computed.carry, in.address);
    lines.push_back(
        fmt::format("carry      {}", carry ? ipc::fmt_via(carry->first->ways, name) : "unreachable"));
    return lines;
}

std::shared_ptr<const RouteSource> current_route_source(const Node&) {
    // No TUN gate of this build computes a table; the gate lends its source once it does.
    return nullptr;
}

Result<ipc::Reply> route_report(const Result<std::shared_ptr<dataplane::Engine>>& gate,
                                const std::shared_ptr<const RouteSource>& source, const IpAddr& address) {
    if (!gate) return std::unexpected(gate.error());
    if (!source) return std::unexpected(Error(std::string(kComputesNoTable)));
    auto lines = source->route_lines_for(address);
    if (!lines) return std::unexpected(Error(std::string(kComputesNoTable)));
    return ipc::RouteReply{std::move(*lines)};
}

}  // namespace qv::daemon::core
