#include "ipc/route_text.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "ipc/display.hpp"

namespace qv::ipc {

NodeNaming names_from(const control::Definition& d) {
    return [&d](const control::NodeId& id) {
        const auto* node = control::definition_node_by_id(d, id);
        return node ? node->name : short_id(id);
    };
}

NodeNaming names_from(const std::map<control::NodeId, std::string>& names) {
    return [&names](const control::NodeId& id) {
        const auto it = names.find(id);
        return it != names.end() ? it->second : short_id(id);
    };
}

std::string fmt_route_path(const control::Way& way, const NodeNaming& name) {
    if (way.is_uplink()) return "uplink";
    if (way.next_hop == way.id) return name(way.id);
    return fmt::format("{} (by {}, {} hops)", name(way.id), name(way.next_hop), way.hops);
}

std::string fmt_owner_thing(const std::optional<std::string>& set, const IpPrefix& prefix) {
    return set ? fmt::format("{}'s {}", *set, prefix.to_string()) : prefix.to_string();
}

}  // namespace qv::ipc
