#pragma once
// The owner's changes: each turns one command into exactly one transaction on the owner's copy
// of the network, chooses an address where the command leaves it to the program, and signs it as
// the next block (owner_store_commit). The definition's rules judge every change; their refusal
// comes back unchanged and nothing is signed then.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "cli/network_args.hpp"
#include "cli/owner/store.hpp"
#include "control/definition.hpp"
#include "control/transaction.hpp"
#include "control/types.hpp"

namespace qv::cli {

// "auto" exactly, or a whole dotted-quad IPv4 address; else the text for the option's error.
std::expected<Ipv4Choice, std::string> parse_ipv4_or_auto(std::string_view text);

// The lowest free member address of the pool: hosts only, no address ending in 0 or 255, and in a
// pool wider than /24 none of its first 256.
std::expected<IpAddr, control::DefinitionError> pool_next_free_ipv4(const control::Definition& d);
// The lowest free customer address from the pool's network address + 2 (+ 1 is the routers').
std::expected<IpAddr, control::DefinitionError> customer_pool_next_free(const control::Definition& d);

// A prefix (IPv4 first, then IPv6, host bits kept) or else a set's name.
std::expected<control::Destination, control::DefinitionError> parse_destination(std::string_view text);

// What a new block did: the head height after it and, for an add, the address the node holds.
struct Added {
    std::uint64_t height = 0;
    std::optional<IpAddr> ipv4;
    friend bool operator==(const Added&, const Added&) = default;
};

// The address a new member gets: none, the one given, or the pool's lowest free one.
OwnerResult<std::optional<IpAddr>> owner_member_address(const control::Definition& d,
                                                        const std::optional<Ipv4Choice>& ipv4);
// The address a new customer gets: none, the one given, or the customer pool's lowest free one.
OwnerResult<std::optional<IpAddr>> owner_customer_address(const control::Definition& d,
                                                          const std::optional<Ipv4Choice>& ipv4);

// The first member, in the definition's order, whose name is `name` byte for byte.
OwnerResult<const control::Node*> owner_member_by_name(const control::Definition& d, std::string_view name);

// SetRoutes when only prefixes are let out and nothing is left out, else SetAnnouncement.
control::Transaction owner_routes_transaction(const control::NodeId& id,
                                              std::vector<control::Destination> lets_out,
                                              std::vector<control::Destination> leaves_out);

OwnerResult<Added> owner_store_add_member(OwnerStore& store, std::string name, const control::NodeId& id,
                                          const std::optional<Ipv4Choice>& ipv4,
                                          std::vector<std::string> tags);
OwnerResult<std::uint64_t> owner_store_remove_member(OwnerStore& store, std::string_view name);
OwnerResult<std::uint64_t> owner_store_set_routes(OwnerStore& store, std::string_view name,
                                                  std::vector<control::Destination> lets_out,
                                                  std::vector<control::Destination> leaves_out);
OwnerResult<std::uint64_t> owner_store_set_prefix_set(OwnerStore& store, std::string name,
                                                      std::optional<control::SetHash> hash);
OwnerResult<Added> owner_store_add_customer(OwnerStore& store, const control::NodeId& id,
                                            const std::optional<Ipv4Choice>& ipv4);
OwnerResult<std::uint64_t> owner_store_remove_customer(OwnerStore& store, const control::NodeId& id);
OwnerResult<std::uint64_t> owner_store_set_customer_pool(OwnerStore& store, std::optional<IpPrefix> pool);

}  // namespace qv::cli
