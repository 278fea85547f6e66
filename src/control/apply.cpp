/*
 * Changes a definition by one transaction or one block and refuses what would break its rules.
 * Customer transactions run their checks first and then edit the live definition in place. The
 * other kinds go through a working copy: Change edits it, Checker examines the whole result, and
 * only a copy that passes replaces the definition. Since the two paths see different data, the
 * rule that an id is not both member and customer is tested on each: in add_customer and in
 * apply_transaction.
 */
#include "control/apply.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "control/addressing.hpp"
#include "control/rules.hpp"

namespace qv::control {
namespace {

using E = DefinitionError;
using Refusal = std::unexpected<DefinitionError>;
using Outcome = std::expected<void, DefinitionError>;

// The pointer goes into d.nodes, so adding or erasing a node can invalidate it.
Node* member(Definition& d, const NodeId& id) {
    auto it = std::find_if(d.nodes.begin(), d.nodes.end(), [&](const Node& n) { return n.id == id; });
    return it == d.nodes.end() ? nullptr : &*it;
}

// A refusal of one destination of `node` for `reason`: BadRoute for a prefix, BadAnnouncement
// for a set.
DefinitionError bad_destination(const Node& node, const Destination& dst, std::string_view reason) {
    if (dst.is_prefix()) return E::BadRoute{node.name, dst.as_prefix(), std::string(reason)};
    return E::BadAnnouncement{node.name, dst.set_name(), std::string(reason)};
}

struct Checker {
    const Definition& d;
    IpPrefix overlay;

    Outcome destination(const Node& node, const Destination& dst) const {
        if (dst.is_set()) {
            if (!d.sets.contains(dst.set_name())) return Refusal(E::NoSuchSet{dst.set_name()});
            return {};
        }
        const IpPrefix& p = dst.as_prefix();
        if (p.has_host_bits()) return Refusal(bad_destination(node, dst, reason::host_bits));
        if (prefix_contains(overlay, p) || (d.pool && prefix_contains(*d.pool, p))) {
            return Refusal(bad_destination(node, dst, reason::inside_overlay));
        }
        return {};
    }

    // One destination of an announcement, by reference, with a fingerprint that makes the
    // pairwise duplicate scans cheap (at most 16 + 16 entries, limits checked first).
    struct Ref {
        // Only a filter: equal fingerprints still lead to a comparison of the values, so a hash
        // collision cannot cause a false duplicate and the verdict does not depend on the
        // library's std::hash.
        std::uint64_t fp;
        const IpPrefix* prefix;  // exactly one of prefix and set is set
        const std::string* set;
        bool operator==(const Ref& o) const {
            if (fp != o.fp || (prefix == nullptr) != (o.prefix == nullptr)) return false;
            return prefix ? *prefix == *o.prefix : *set == *o.set;
        }
        Destination destination() const {
            return prefix ? Destination::prefix(*prefix) : Destination::set(*set);
        }
    };
    // The shift leaves the low bit 0 for prefixes, and the set overload sets it to 1. A hash of 5
    // becomes 10 for a prefix and 11 for a set, so the two kinds never share a fingerprint.
    static Ref ref_of(const IpPrefix& p) {
        std::uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<std::uint64_t>(p.family()) << 8) ^ p.len();
        for (std::size_t i = 0; i < p.addr().size(); ++i) h = (h ^ p.addr().data()[i]) * 0x100000001b3ull;
        return {h << 1, &p, nullptr};
    }
    static Ref ref_of(const std::string& s) { return {(std::hash<std::string>{}(s) << 1) | 1, nullptr, &s}; }
    static Ref ref_of(const Destination& d) {
        return d.is_prefix() ? ref_of(d.as_prefix()) : ref_of(d.set_name());
    }

    Outcome announcement(const Node& node) const {
        // Both limits must come before the scans, because they bound the writes into the fixed
        // arrays below. Routes and sets count together: under a limit of 16, 10 routes with 7 sets
        // are refused.
        if (node.routes.size() + node.sets.size() > max_routes) return Refusal(E::TooManyRoutes{node.name});
        if (node.leaves_out.size() > max_left_out) return Refusal(E::TooManyLeftOut{node.name});
        // Nothing let out is a fault of the announcement as a whole, whatever it leaves out
        // first: a prefix is named by its text here, not refused as a route.
        if (!node.leaves_out.empty() && node.routes.empty() && node.sets.empty()) {
            return Refusal(E::BadAnnouncement{node.name, node.leaves_out.front().to_string(),
                                              std::string(reason::nothing_let_out)});
        }
        std::array<Ref, max_routes> lets;
        std::size_t n_lets = 0;
        for (const IpPrefix& p : node.routes) lets[n_lets++] = ref_of(p);
        for (const std::string& s : node.sets) lets[n_lets++] = ref_of(s);
        const auto lets_end = lets.begin() + static_cast<std::ptrdiff_t>(n_lets);
        for (auto it = lets.begin(); it != lets_end; ++it) {
            const Destination dst = it->destination();
            QV_TRY_VOID(destination(node, dst));
            // Searches only the entries before this one, so the second occurrence is what gets
            // refused. Prefixes were stored ahead of sets, which makes a faulty prefix win over a
            // faulty set.
            if (std::find(lets.begin(), it, *it) != it)
                return Refusal(bad_destination(node, dst, reason::listed_twice));
        }
        std::array<Ref, max_left_out> left;
        const auto& leaves = node.leaves_out;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            left[i] = ref_of(leaves[i]);
            QV_TRY_VOID(destination(node, leaves[i]));
            if (std::find(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(i), left[i]) !=
                left.begin() + static_cast<std::ptrdiff_t>(i)) {
                return Refusal(bad_destination(node, leaves[i], reason::left_out_twice));
            }
            if (std::find(lets.begin(), lets_end, left[i]) != lets_end) {
                return Refusal(bad_destination(node, leaves[i], reason::let_and_left_out));
            }
        }
        return {};
    }

    // Stops at the first fault: counts, set names, pool, then the nodes in stored order.
    // Reordering these steps changes which refusal is reported for a definition with several
    // faults.
    Outcome run() const {
        if (d.nodes.size() > max_nodes) return Refusal(E::TooManyNodes{});
        if (d.sets.size() > max_sets) return Refusal(E::TooManySets{});
        for (const auto& [name, hash] : d.sets) {
            if (!is_set_name(name)) return Refusal(E::BadSetName{name});
        }
        if (d.pool) {
            if (d.pool->has_host_bits()) return Refusal(E::PoolHostBits{*d.pool});
            if (!ipv4_is_private_use(*d.pool)) return Refusal(E::PublicPool{*d.pool});
            // Needed here because SetPool can move the pool onto an existing customer pool;
            // set_customer_pool tests the opposite direction.
            if (d.customer_pool && ipv4_nets_overlap(*d.pool, *d.customer_pool)) {
                return Refusal(E::PoolsOverlap{*d.pool, *d.customer_pool});
            }
        }
        std::unordered_set<NodeId, KeyHash> ids;
        // Views into the names held by d.nodes, valid because the definition stays unchanged
        // during the check.
        std::unordered_set<std::string_view> names;
        std::unordered_set<IpAddr, IpHash> addresses;
        ids.reserve(d.nodes.size());
        names.reserve(d.nodes.size());
        for (const Node& n : d.nodes) {
            if (!is_dns_label(n.name)) return Refusal(E::BadName{n.name});
            if (n.tags.size() > max_tags ||
                !std::all_of(n.tags.begin(), n.tags.end(),
                             [](const std::string& t) { return is_dns_label(t); })) {
                return Refusal(E::BadTags{n.name});
            }
            if (!ids.insert(n.id).second) return Refusal(E::DuplicateNode{n.id});
            if (!names.insert(n.name).second) return Refusal(E::DuplicateName{n.name});
            // This also guards pool changes: removing the pool while a node holds an address ends
            // in NoPool, and shrinking it past an address ends in NotInPool.
            if (n.ipv4) {
                if (!d.pool) return Refusal(E::NoPool{n.name});
                if (!ipv4_is_member_host(*d.pool, *n.ipv4)) return Refusal(E::NotInPool{*n.ipv4, *d.pool});
                if (!addresses.insert(*n.ipv4).second) return Refusal(E::DuplicateAddress{*n.ipv4});
            }
            // Runs inside the loop, so a bad announcement of one node is reported before a
            // duplicate name on a later node.
            QV_TRY_VOID(announcement(n));
        }
        return {};
    }

    struct IpHash {
        // Folds the bytes in base 131: 10, 0, 0, 1 gives 10, 1310, 171610 and finally 22480911.
        std::size_t operator()(const IpAddr& a) const {
            std::size_t h = 0;
            for (std::size_t i = 0; i < a.size(); ++i) h = h * 131 + a.data()[i];
            return h;
        }
    };
};

// The change of one node or set kind, made on the working copy.
struct Change {
    Definition& w;

    Outcome with_member(const NodeId& id, auto&& f) {
        Node* n = member(w, id);
        if (!n) return Refusal(E::NotAMember{id});
        f(*n);
        return {};
    }

    Outcome operator()(const AddNode& t) {
        Node n;
        n.id = t.node.id;
        n.name = t.node.name;
        n.ipv4 = t.node.ipv4;
        n.tags = t.node.tags;
        // Appended without any announcement. An id or name already in use is caught later by the
        // duplicate checks in Checker::run.
        w.nodes.push_back(std::move(n));
        return {};
    }
    Outcome operator()(const RemoveNode& t) {
        auto it = std::find_if(w.nodes.begin(), w.nodes.end(), [&](const Node& n) { return n.id == t.id; });
        if (it == w.nodes.end()) return Refusal(E::NotAMember{t.id});
        w.nodes.erase(it);
        return {};
    }
    Outcome operator()(const RenameNode& t) {
        return with_member(t.id, [&](Node& n) { n.name = t.name; });
    }
    Outcome operator()(const SetIpv4& t) {
        return with_member(t.id, [&](Node& n) { n.ipv4 = t.ipv4; });
    }
    Outcome operator()(const SetTags& t) {
        return with_member(t.id, [&](Node& n) { n.tags = t.tags; });
    }
    Outcome operator()(const SetPool& t) {
        w.pool = t.pool;
        return {};
    }
    // Replaces the whole announcement. Clearing leaves_out as well lets an empty route list
    // withdraw everything, where leftover entries would be refused as nothing let out.
    Outcome operator()(const SetRoutes& t) {
        return with_member(t.id, [&](Node& n) {
            n.routes = t.routes;
            n.sets.clear();
            n.leaves_out.clear();
        });
    }
    Outcome operator()(const SetPrefixSet& t) {
        // With a hash the set is added or its hash replaced; without one it is removed.
        if (t.hash) {
            w.sets[t.name] = *t.hash;
            return {};
        }
        auto it = w.sets.find(t.name);
        if (it == w.sets.end()) return Refusal(E::NoSuchSet{t.name});
        w.sets.erase(it);
        const Destination as_dst = Destination::set(t.name);
        // Without this scan definition_check would still refuse, but as NoSuchSet. The set is
        // already erased from w at this point, which is harmless since a refusal discards the
        // copy.
        for (const Node& n : w.nodes) {
            const bool lets = std::find(n.sets.begin(), n.sets.end(), t.name) != n.sets.end();
            const bool leaves =
                std::find(n.leaves_out.begin(), n.leaves_out.end(), as_dst) != n.leaves_out.end();
            if (lets || leaves) return Refusal(E::SetInUse{t.name, n.name});
        }
        return {};
    }
    Outcome operator()(const SetAnnouncement& t) {
        return with_member(t.id, [&](Node& n) {
            n.routes.clear();
            n.sets.clear();
            for (const Destination& dst : t.lets_out) {
                if (dst.is_prefix()) n.routes.push_back(dst.as_prefix());
                else n.sets.push_back(dst.set_name());
            }
            n.leaves_out = t.leaves_out;
        });
    }
    // The customer kinds never reach the working copy.
    Outcome operator()(const SetCustomerPool&) { return {}; }
    Outcome operator()(const AddCustomer&) { return {}; }
    Outcome operator()(const RemoveCustomer&) { return {}; }
};

// Edits the live definition, so both inserts wait until the last check has passed. by_id and
// by_ipv4 must change together: a customer with an address appears in both, one without only in
// by_id.
Outcome add_customer(Definition& d, const AddCustomer& t) {
    if (member(d, t.id)) return Refusal(E::IsAMember{t.id});
    auto& c = d.customers;
    if (c.by_id.contains(t.id)) return Refusal(E::DuplicateCustomer{t.id});
    if (c.by_id.size() >= max_customers) return Refusal(E::TooManyCustomers{});
    if (t.ipv4) {
        if (!d.customer_pool) return Refusal(E::NoCustomerPool{});
        // Tested before the host range so that this address gets its own refusal instead of
        // NotInPool.
        if (*t.ipv4 == ipv4_routers_address(*d.customer_pool)) return Refusal(E::RoutersAddress{*t.ipv4});
        if (!ipv4_is_customer_host(*d.customer_pool, *t.ipv4))
            return Refusal(E::NotInPool{*t.ipv4, *d.customer_pool});
        if (c.by_ipv4.contains(*t.ipv4)) return Refusal(E::DuplicateAddress{*t.ipv4});
    }
    c.by_id.emplace(t.id, t.ipv4);
    if (t.ipv4) c.by_ipv4.emplace(*t.ipv4, t.id);
    return {};
}

Outcome remove_customer(Definition& d, const RemoveCustomer& t) {
    auto& c = d.customers;
    auto it = c.by_id.find(t.id);
    if (it == c.by_id.end()) return Refusal(E::NotACustomer{t.id});
    // Must precede the erase below, which invalidates the iterator that holds the address.
    if (it->second) c.by_ipv4.erase(*it->second);
    c.by_id.erase(it);
    return {};
}

Outcome set_customer_pool(Definition& d, const SetCustomerPool& t) {
    const auto& held = d.customers.by_ipv4;
    if (t.pool) {
        const IpPrefix& pool = *t.pool;
        if (pool.has_host_bits()) return Refusal(E::PoolHostBits{pool});
        if (!ipv4_is_private_use(pool)) return Refusal(E::PublicPool{pool});
        if (d.pool && ipv4_nets_overlap(*d.pool, pool)) return Refusal(E::PoolsOverlap{*d.pool, pool});
        // The host range is contiguous and the keys are ordered: the two ends decide for all.
        if (!held.empty()) {
            const IpAddr& lo = held.begin()->first;
            const IpAddr& hi = held.rbegin()->first;
            if (!ipv4_is_customer_host(pool, lo)) return Refusal(E::CustomerOutsidePool{lo});
            if (!ipv4_is_customer_host(pool, hi)) return Refusal(E::CustomerOutsidePool{hi});
        }
    } else if (!held.empty()) {
        return Refusal(E::CustomerOutsidePool{held.begin()->first});
    }
    d.customer_pool = t.pool;
    return {};
}

}  // namespace

std::expected<void, DefinitionError> definition_check(const Definition& d) {
    return Checker{d, overlay_v6_prefix(d.network)}.run();
}

std::expected<void, DefinitionError> apply_transaction(Definition& d, const Transaction& tx) {
    if (const auto* t = std::get_if<SetCustomerPool>(&tx)) return set_customer_pool(d, *t);
    if (const auto* t = std::get_if<AddCustomer>(&tx)) return add_customer(d, *t);
    if (const auto* t = std::get_if<RemoveCustomer>(&tx)) return remove_customer(d, *t);

    // Has to look at d, since the working copy carries no customers. Coming first, it wins over
    // any refusal definition_check would give.
    if (const auto* t = std::get_if<AddNode>(&tx); t && d.customers.by_id.contains(t->node.id)) {
        return Refusal(E::IsACustomer{t->node.id});
    }
    // The working copy: nodes and sets copied, the customer table left behind and moved over
    // only once the copy passed every check.
    Definition w;
    // Each field is copied by hand, so a field added to Definition must be added here too, or
    // replacing d below would reset it.
    w.network = d.network;
    w.height = d.height;
    w.pool = d.pool;
    w.nodes = d.nodes;
    w.customer_pool = d.customer_pool;
    w.sets = d.sets;
    QV_TRY_VOID(std::visit(Change{w}, tx));
    QV_TRY_VOID(definition_check(w));
    // The table must leave d before d is overwritten, or the customers would be lost. No refusal
    // can follow this line.
    w.customers = std::move(d.customers);
    d = std::move(w);
    return {};
}

std::string BlockApplyError::to_string() const {
    return fmt::format("block {}, transaction {}: {}", height, tx, error.to_string());
}

std::expected<void, BlockApplyError> definition_apply_block(Definition& d, const Block& block) {
    for (std::size_t i = 0; i < block.txs.size(); ++i) {
        // If the third transaction is refused, the error carries index 2 and the height keeps its
        // old value.
        if (auto r = apply_transaction(d, block.txs[i]); !r) {
            return std::unexpected(BlockApplyError{block.height, i, std::move(r).error()});
        }
    }
    d.height = block.height;
    return {};
}

}  // namespace qv::control
