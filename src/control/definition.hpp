#pragma once
// The network definition: what a network's chain says the network is. A plain value: it owns all
// its data, shares nothing and takes no locks; its holder decides who sees it. It changes only
// through apply_transaction (control/apply.hpp), which applies a whole transaction or nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.hpp"
#include "control/definition_error.hpp"
#include "control/node.hpp"
#include "control/types.hpp"

namespace qv::control {

// Hash of a 32-byte key for unordered containers. Keys are public keys only the owner adds, so
// their leading bytes spread well enough.
struct KeyHash {
    std::size_t operator()(const std::array<std::uint8_t, 32>& k) const {
        std::size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

struct Customers {
    // Every customer device, with its address in the customer pool or none.
    std::unordered_map<NodeId, std::optional<IpAddr>, KeyHash> by_id;
    // The customers that hold an address, in ascending numeric order of the address.
    // Invariant: an address is a key here exactly when its customer holds it in by_id.
    std::map<IpAddr, NodeId> by_ipv4;

    std::size_t size() const { return by_id.size(); }
    friend bool operator==(const Customers&, const Customers&) = default;
};

struct Definition {
    NetworkId network{};           // the owner's key, fixed when made
    std::uint64_t height = 0;      // height of the last block applied
    std::optional<IpPrefix> pool;  // the members' IPv4 pool
    std::vector<Node> nodes;       // in the order they were added
    std::optional<IpPrefix> customer_pool;
    Customers customers;
    std::map<std::string, SetHash> sets;  // in byte order of the names

    friend bool operator==(const Definition&, const Definition&) = default;
};

// Height 0, no nodes, pools, customers or sets.
Definition definition_new(const NetworkId& network);
// The first node, in list order, whose name equals `name` byte for byte.
const Node* definition_node_by_name(const Definition& d, std::string_view name);
const Node* definition_node_by_id(const Definition& d, const NodeId& id);

}  // namespace qv::control
