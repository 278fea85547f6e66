/*
 * Turns the owner's commands into transactions and hands them to owner_store_commit, one per call.
 * Functions that add a node first settle its address, either as given or by searching the pool in
 * the store's current definition, and return it with the new height. Functions that take a
 * member's name resolve it to a node id first, since the transactions carry ids. A failed lookup
 * or address search returns before the commit, so the chain is left alone. The parsing helpers
 * need no store.
 */
#include "cli/owner/operations.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/owner/text.hpp"
#include "control/rules.hpp"

namespace qv::cli {
namespace {

using control::DefinitionError;
using R = control::DefinitionRefusals;

std::unexpected<OwnerStoreError> definition_refusal(DefinitionError e) {
    return std::unexpected(OwnerStoreError(OwnerStoreRefusals::Definition{std::move(e)}));
}

// The pool's first and last addresses as numbers.
std::pair<std::uint64_t, std::uint64_t> pool_bounds(const IpPrefix& pool) {
    const std::uint64_t first = control::prefix_network_address(pool).v4_u32();
    const std::uint64_t last = control::prefix_last_address(pool).v4_u32();
    return {first, last};
}

}  // namespace

std::expected<Ipv4Choice, std::string> parse_ipv4_or_auto(std::string_view text) {
    if (text == "auto") return Ipv4Choice::automatic();
    if (text.size() <= 15) {
        auto a = IpAddr::parse(text);
        if (a && a->is_v4()) return Ipv4Choice::of(*a);
    }
    // As typed: the command line's refusal quotes the value already, and escapes it.
    return std::unexpected(fmt::format("{} is neither an IPv4 address nor `auto`", text));
}

std::expected<IpAddr, DefinitionError> pool_next_free_ipv4(const control::Definition& d) {
    if (!d.pool) return std::unexpected(DefinitionError(R::NoPool{"a new node"}));
    const IpPrefix& pool = *d.pool;
    std::unordered_set<std::uint32_t> taken;
    for (const auto& n : d.nodes)
        if (n.ipv4 && n.ipv4->is_v4()) taken.insert(n.ipv4->v4_u32());
    auto [first, last] = pool_bounds(pool);
    // Kept before `first` moves, because the skip of the first 256 addresses counts from the
    // network address.
    const std::uint64_t network = first;
    if (pool.len() <= 30) {
        first += 1;
        last -= 1;
    }
    for (std::uint64_t a = first; a <= last; ++a) {
        if (pool.len() < 24 && a <= network + 255) continue;
        const std::uint32_t low = static_cast<std::uint32_t>(a & 0xff);
        if (low == 0 || low == 255) continue;
        if (taken.contains(static_cast<std::uint32_t>(a))) continue;
        return IpAddr::v4(static_cast<std::uint32_t>(a));
    }
    return std::unexpected(DefinitionError(R::PoolFull{pool}));
}

std::expected<IpAddr, DefinitionError> customer_pool_next_free(const control::Definition& d) {
    if (!d.customer_pool) return std::unexpected(DefinitionError(R::NoCustomerPool{}));
    const IpPrefix& pool = *d.customer_pool;
    auto [network, broadcast] = pool_bounds(pool);
    // The cap keeps the value within 32 bits, so the casts below cannot wrap to a low address when
    // the pool lies at the very top of the range.
    const std::uint64_t first = std::min<std::uint64_t>(network + 2, 0xffffffff);
    const std::uint64_t last = broadcast == 0 ? 0 : broadcast - 1;
    std::uint64_t candidate = first;
    const auto& held = d.customers.by_ipv4;
    for (auto it = held.lower_bound(IpAddr::v4(static_cast<std::uint32_t>(first))); it != held.end(); ++it) {
        // The first key that differs from the candidate shows that the candidate is free, since
        // the map is ordered by address.
        if (!it->first.is_v4() || it->first.v4_u32() != candidate) break;
        ++candidate;
    }
    // A /30 has exactly one address to give, its network address + 2. In a /31 or /32 the first
    // candidate already lies past the last, so they count as full even with no customers.
    if (first <= candidate && candidate <= last) return IpAddr::v4(static_cast<std::uint32_t>(candidate));
    return std::unexpected(DefinitionError(R::PoolFull{pool}));
}

// The prefix reading wins over the set name. Text that is neither is refused as a bad set name,
// even if it was meant as a prefix.
std::expected<control::Destination, DefinitionError> parse_destination(std::string_view text) {
    if (auto p = IpPrefix::parse(text); p && p->family() == Family::v4)
        return control::Destination::prefix(*p);
    if (auto p = IpPrefix::parse(text); p && p->family() == Family::v6)
        return control::Destination::prefix(*p);
    if (control::is_set_name(text)) return control::Destination::set(std::string(text));
    return std::unexpected(DefinitionError(R::BadSetName{std::string(text)}));
}

OwnerResult<std::optional<IpAddr>> owner_member_address(const control::Definition& d,
                                                        const std::optional<Ipv4Choice>& ipv4) {
    if (!ipv4) return std::optional<IpAddr>();
    // An address given by hand is passed on without comparing it with the pool or with the
    // addresses already held.
    if (!ipv4->is_auto()) return std::optional<IpAddr>(*ipv4->address);
    auto a = pool_next_free_ipv4(d);
    if (!a) return definition_refusal(std::move(a).error());
    return std::optional<IpAddr>(*a);
}

OwnerResult<std::optional<IpAddr>> owner_customer_address(const control::Definition& d,
                                                          const std::optional<Ipv4Choice>& ipv4) {
    if (!ipv4) return std::optional<IpAddr>();
    if (!ipv4->is_auto()) return std::optional<IpAddr>(*ipv4->address);
    auto a = customer_pool_next_free(d);
    if (!a) return definition_refusal(std::move(a).error());
    return std::optional<IpAddr>(*a);
}

// Callers here copy the node's id into a transaction before committing, because a successful
// commit replaces the chain whose definition was searched.
OwnerResult<const control::Node*> owner_member_by_name(const control::Definition& d, std::string_view name) {
    if (const control::Node* n = control::definition_node_by_name(d, name)) return n;
    return std::unexpected(OwnerStoreError(OwnerStoreRefusals::NoSuchNode{std::string(name)}));
}

control::Transaction owner_routes_transaction(const control::NodeId& id,
                                              std::vector<control::Destination> lets_out,
                                              std::vector<control::Destination> leaves_out) {
    // all_of holds for an empty list, so two empty lists give a SetRoutes with no routes.
    const bool plain = leaves_out.empty() && std::all_of(lets_out.begin(), lets_out.end(),
                                                         [](const auto& x) { return x.is_prefix(); });
    if (plain) {
        control::SetRoutes t{id, {}};
        // Reading each entry as a prefix relies on the check above having ruled out set names.
        for (auto& x : lets_out) t.routes.push_back(x.as_prefix());
        return t;
    }
    return control::SetAnnouncement{id, std::move(lets_out), std::move(leaves_out)};
}

OwnerResult<Added> owner_store_add_member(OwnerStore& store, std::string name, const control::NodeId& id,
                                          const std::optional<Ipv4Choice>& ipv4,
                                          std::vector<std::string> tags) {
    // The store holds the network's lock, so no other command that takes it can sign a block
    // between this choice and the commit.
    QV_TRY(std::optional<IpAddr> address, owner_member_address(store.definition(), ipv4));
    control::AddNode add;
    add.node.id = id;
    add.node.name = std::move(name);
    add.node.ipv4 = address;
    add.node.tags = std::move(tags);
    QV_TRY(std::uint64_t height, owner_store_commit(store, {std::move(add)}));
    return Added{height, address};
}

OwnerResult<std::uint64_t> owner_store_remove_member(OwnerStore& store, std::string_view name) {
    QV_TRY(const control::Node* node, owner_member_by_name(store.definition(), name));
    return owner_store_commit(store, {control::RemoveNode{node->id}});
}

OwnerResult<std::uint64_t> owner_store_set_routes(OwnerStore& store, std::string_view name,
                                                  std::vector<control::Destination> lets_out,
                                                  std::vector<control::Destination> leaves_out) {
    QV_TRY(const control::Node* node, owner_member_by_name(store.definition(), name));
    return owner_store_commit(store, {owner_routes_transaction(node->id, std::move(lets_out),
                                                               std::move(leaves_out))});
}

OwnerResult<std::uint64_t> owner_store_set_prefix_set(OwnerStore& store, std::string name,
                                                      std::optional<control::SetHash> hash) {
    return owner_store_commit(store, {control::SetPrefixSet{std::move(name), hash}});
}

// Customers are added by id alone, without a name or tags, and an automatic address comes from the
// customer pool instead of the members' pool.
OwnerResult<Added> owner_store_add_customer(OwnerStore& store, const control::NodeId& id,
                                            const std::optional<Ipv4Choice>& ipv4) {
    QV_TRY(std::optional<IpAddr> address, owner_customer_address(store.definition(), ipv4));
    QV_TRY(std::uint64_t height, owner_store_commit(store, {control::AddCustomer{id, address}}));
    return Added{height, address};
}

OwnerResult<std::uint64_t> owner_store_remove_customer(OwnerStore& store, const control::NodeId& id) {
    return owner_store_commit(store, {control::RemoveCustomer{id}});
}

OwnerResult<std::uint64_t> owner_store_set_customer_pool(OwnerStore& store, std::optional<IpPrefix> pool) {
    if (pool) pool = pool->masked();
    return owner_store_commit(store, {control::SetCustomerPool{pool}});
}

}  // namespace qv::cli
