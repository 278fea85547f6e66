#pragma once
// The texts of ways and destinations that the route report and the status report share:
//   via b, c (by b, 2 hops), uplink        unreachable        s's 10.0.0.0/8

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "control/definition.hpp"
#include "control/route_lists.hpp"

namespace qv::ipc {

// How a report names a node: by a name it knows, else by the id's first 5 bytes in hexadecimal.
using NodeNaming = std::function<std::string(const control::NodeId&)>;
// Names from a definition's node list.
NodeNaming names_from(const control::Definition& d);
// Names from a table of node names (as a computed table keeps them).
NodeNaming names_from(const std::map<control::NodeId, std::string>& names);

// "uplink"; the router's name when it is reached directly; "{} (by {}, {} hops)" otherwise.
std::string fmt_route_path(const control::Way& way, const NodeNaming& name);

// "via " and the ways joined by ", "; no way at all is "unreachable".
template <class Ways>
std::string fmt_via(const Ways& ways, const NodeNaming& name) {
    std::string out;
    for (const control::Way& w : ways) {
        out += out.empty() ? "via " : ", ";
        out += fmt_route_path(w, name);
    }
    return out.empty() ? "unreachable" : out;
}

// A let-out or left-out entry: "{set}'s {prefix}", or the prefix alone.
std::string fmt_owner_thing(const std::optional<std::string>& set, const IpPrefix& prefix);

}  // namespace qv::ipc
