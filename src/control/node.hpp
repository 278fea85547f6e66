#pragma once
// A member of a network as the definition holds it. `AddNode` carries one whole, but only
// `id`, `name`, `ipv4` and `tags` are encoded; the announcement starts empty.

#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "control/types.hpp"

namespace qv::control {

struct Node {
    NodeId id{};
    std::string name;
    std::optional<IpAddr> ipv4;  // IPv4 only
    std::vector<std::string> tags;
    std::vector<IpPrefix> routes;         // let out, in announcement order
    std::vector<std::string> sets;        // set names let out, in announcement order
    std::vector<Destination> leaves_out;  // left out of what is let out

    friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace qv::control
