/*
 * Answers longest-prefix questions by direct search, without building a merged table. For a
 * prefix, each node's entries are gathered into two source lists, what it lets out and what it
 * leaves out, and the most specific match of each is compared to give the verdict. The sources
 * only point into the caller's nodes and held sets, so both must outlive the call. Looking up an
 * address in finished rows is a separate linear scan that shares no state with this.
 */
#include <algorithm>
#include <map>

#include "control/prefix_key.hpp"
#include "control/routes.hpp"
#include "control/rules.hpp"

namespace qv::control {

namespace {

// One source of a node's table, in insertion order: a direct prefix, or a held set.
struct Source {
    const IpPrefix* direct = nullptr;
    const std::string* set_name = nullptr;
    const HeldSet* set = nullptr;
    // False makes find_in scan the whole set, since a binary search needs key order.
    bool sorted = true;
};

struct Match {
    // Stays -1 when nothing matches, which is below any real length, so lengths compare without a
    // separate test.
    int len = -1;
    const std::string* set = nullptr;
    IpPrefix entry;
};

// Looks for exactly `k`, not for an entry covering it; best_match gets coverage by shortening the
// key. Where a set lists a key twice, both searches return the first.
const IpPrefix* find_in(const Source& s, const PrefixKey& k) {
    const auto& list = s.set->prefixes;
    if (s.sorted) {
        auto it = std::lower_bound(list.begin(), list.end(), k,
                                   [](const IpPrefix& a, const PrefixKey& b) { return key_of(a) < b; });
        return it != list.end() && key_of(*it) == k ? &*it : nullptr;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const IpPrefix& q) { return key_of(q) == k; });
    return it != list.end() ? &*it : nullptr;
}

// The most specific entry covering `p` and no shorter than `shortest`; on one key the first
// source inserted wins.
Match best_match(const std::vector<Source>& table, const IpPrefix& p, int shortest) {
    const PrefixKey pk = key_of(p);
    // For a /24 this tries /24, /23 and so on, so the first hit is the longest. `len` is signed so
    // that the loop can end below 0.
    for (int len = p.len(); len >= shortest; --len) {
        const PrefixKey k = key_masked(pk, static_cast<std::uint8_t>(len));
        for (const Source& s : table) {
            if (s.direct) {
                if (key_of(*s.direct) == k) return Match{len, nullptr, *s.direct};
            } else if (const IpPrefix* q = find_in(s, k)) {
                return Match{len, s.set_name, *q};
            }
        }
    }
    return Match{};
}

}  // namespace

std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p) {
    // Order is checked once per held set and call, however many nodes name it.
    std::map<const HeldSet*, bool> sorted;
    auto set_source = [&](const std::string& name, std::vector<Source>& table) {
        auto h = held.find(name);
        if (h == held.end()) return;  // a set not held counts for nothing
        auto [it, fresh] = sorted.try_emplace(&h->second, true);
        if (fresh) {
            const auto& list = h->second.prefixes;
            for (std::size_t i = 1; i < list.size() && it->second; ++i)
                it->second = !(key_of(list[i]) < key_of(list[i - 1]));
        }
        table.push_back(Source{nullptr, &h->first, &h->second, it->second});
    };
    // An entry of length 0 covers only a prefix of length 0 or one whose two ends are public.
    const int shortest =
        p.len() == 0 || (ip_is_public(prefix_network_address(p)) && ip_is_public(prefix_last_address(p))) ? 0
                                                                                                          : 1;
    std::vector<PrefixVerdict> out;
    for (const Node& n : nodes) {
        // A node with no entries gets no verdict at all, so the result can be shorter than
        // `nodes`.
        if (n.routes.empty() && n.sets.empty() && n.leaves_out.empty()) continue;
        std::vector<Source> lets, leaves;
        for (const IpPrefix& r : n.routes) lets.push_back(Source{&r});
        for (const std::string& s : n.sets) set_source(s, lets);
        for (const Destination& d : n.leaves_out) {
            if (d.is_prefix()) leaves.push_back(Source{&d.as_prefix()});
            else set_source(d.set_name(), leaves);
        }
        PrefixVerdict v;
        v.node = n.id;
        const Match let = best_match(lets, p, shortest);
        if (let.len >= 0) {
            const Match leave = best_match(leaves, p, shortest);
            // A tie goes to leaving out: /16 let and /16 left out gives leaves_out, while /24 let
            // beats /16 left out. With no leave match, -1 never wins.
            const bool left_out = leave.len >= let.len;
            const Match& deciding = left_out ? leave : let;
            v.verdict = left_out ? PrefixVerdict::Kind::leaves_out : PrefixVerdict::Kind::lets_out;
            if (deciding.set) v.by_set = *deciding.set;
            v.entry = deciding.entry;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// On equal lengths the later row wins, because of the >=. The returned pointer is into `rows`.
std::optional<std::pair<const Row*, IpPrefix>> row_lookup(std::span<const Row> rows, const IpAddr& addr) {
    std::optional<std::pair<const Row*, IpPrefix>> best;
    for (const Row& r : rows)
        for (const IpPrefix& p : r.prefixes)
            if (p.contains(addr) && (!best || p.len() >= best->second.len())) best.emplace(&r, p);
    return best;
}

}  // namespace qv::control
