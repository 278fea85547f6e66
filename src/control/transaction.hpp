#pragma once
// The changes a block carries. The variant's index is the wire index; never reorder.
// IPv4 addresses and prefixes are held as IpAddr / IpPrefix of the IPv4 family.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "control/node.hpp"
#include "control/types.hpp"

namespace qv::control {

struct AddNode {  // 0
    Node node;    // only id, name, ipv4, tags travel
    friend bool operator==(const AddNode&, const AddNode&) = default;
};
struct RemoveNode {  // 1
    NodeId id{};
    friend bool operator==(const RemoveNode&, const RemoveNode&) = default;
};
struct RenameNode {  // 2
    NodeId id{};
    std::string name;
    friend bool operator==(const RenameNode&, const RenameNode&) = default;
};
struct SetIpv4 {  // 3
    NodeId id{};
    std::optional<IpAddr> ipv4;
    friend bool operator==(const SetIpv4&, const SetIpv4&) = default;
};
struct SetTags {  // 4
    NodeId id{};
    std::vector<std::string> tags;
    friend bool operator==(const SetTags&, const SetTags&) = default;
};
struct SetPool {  // 5
    std::optional<IpPrefix> pool;
    friend bool operator==(const SetPool&, const SetPool&) = default;
};
struct SetRoutes {  // 6
    NodeId id{};
    std::vector<IpPrefix> routes;  // either family
    friend bool operator==(const SetRoutes&, const SetRoutes&) = default;
};
struct SetCustomerPool {  // 7
    std::optional<IpPrefix> pool;
    friend bool operator==(const SetCustomerPool&, const SetCustomerPool&) = default;
};
struct AddCustomer {  // 8
    NodeId id{};
    std::optional<IpAddr> ipv4;
    friend bool operator==(const AddCustomer&, const AddCustomer&) = default;
};
struct RemoveCustomer {  // 9
    NodeId id{};
    friend bool operator==(const RemoveCustomer&, const RemoveCustomer&) = default;
};
struct SetPrefixSet {  // 10
    std::string name;
    std::optional<SetHash> hash;  // absent: remove the set
    friend bool operator==(const SetPrefixSet&, const SetPrefixSet&) = default;
};
struct SetAnnouncement {  // 11
    NodeId id{};
    std::vector<Destination> lets_out;
    std::vector<Destination> leaves_out;
    friend bool operator==(const SetAnnouncement&, const SetAnnouncement&) = default;
};

using Transaction = std::variant<AddNode, RemoveNode, RenameNode, SetIpv4, SetTags, SetPool, SetRoutes,
                                 SetCustomerPool, AddCustomer, RemoveCustomer, SetPrefixSet, SetAnnouncement>;

inline constexpr std::size_t transaction_kinds = std::variant_size_v<Transaction>;

// The lowest block format that may carry a transaction of this kind.
constexpr std::uint16_t transaction_min_format(std::size_t index) {
    if (index <= 5) return 1;  // AddNode .. SetPool
    if (index == 6) return 2;  // SetRoutes
    if (index <= 9) return 3;  // SetCustomerPool, AddCustomer, RemoveCustomer
    return 4;                  // SetPrefixSet, SetAnnouncement
}
inline std::uint16_t transaction_min_format(const Transaction& tx) {
    return transaction_min_format(tx.index());
}

}  // namespace qv::control
