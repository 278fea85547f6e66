/*
 * Makes empty definitions and finds nodes in them by linear scan, giving null when none matches.
 */
#include "control/definition.hpp"

#include <algorithm>

namespace qv::control {

Definition definition_new(const NetworkId& network) {
    Definition d;
    d.network = network;
    return d;
}

const Node* definition_node_by_name(const Definition& d, std::string_view name) {
    auto it = std::find_if(d.nodes.begin(), d.nodes.end(), [&](const Node& n) { return n.name == name; });
    // The pointer aims into d.nodes, so it lasts only until that vector changes or dies.
    return it == d.nodes.end() ? nullptr : &*it;
}

const Node* definition_node_by_id(const Definition& d, const NodeId& id) {
    auto it = std::find_if(d.nodes.begin(), d.nodes.end(), [&](const Node& n) { return n.id == id; });
    return it == d.nodes.end() ? nullptr : &*it;
}

}  // namespace qv::control
