/*
 * Flattens the routes of a span of members, and the prefixes of the sets they name, into one list
 * for the access side. Each set name is looked up in the router's two lists, where the hashes of a
 * running computation can steer the choice. The whole list has to be gathered before anything is
 * folded, because a default route from the last member also absorbs prefixes of the first. Nothing
 * is kept between calls.
 */
#include "daemon/gate/access_prefixes.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "control/rules.hpp"

namespace qv::daemon::gate {
namespace {

const access::Set* find_set(const std::vector<access::Set>& list, const std::string& name,
                            const control::SetHash* hash) {
    // The first match wins. The result points into the caller's list and lasts only while that
    // list is unchanged.
    for (const auto& s : list)
        if (s.name == name && (!hash || s.hash == *hash)) return &s;
    return nullptr;
}

// The router's own sets are the first list, the copies it keeps from other members the second.
// With the chain's hashes, an entry of that hash is preferred, the copies before the own sets
// otherwise; without them, the own sets first.
const access::Set* chosen_set(const access::Router& router, const std::string& name) {
    const std::map<std::string, control::SetHash>* chain =
        router.computing ? &router.computing->chain : nullptr;
    if (chain) {
        if (auto it = chain->find(name); it != chain->end()) {
            if (auto* s = find_set(router.sets, name, &it->second)) return s;
            if (auto* s = find_set(router.held, name, &it->second)) return s;
        }
        // A name the chain lacks, or whose hash neither list holds, ends here and takes an entry
        // by name alone.
        if (auto* s = find_set(router.held, name, nullptr)) return s;
        return find_set(router.sets, name, nullptr);
    }
    if (auto* s = find_set(router.sets, name, nullptr)) return s;
    return find_set(router.held, name, nullptr);
}

IpPrefix default_of(Family f) {
    return f == Family::v4 ? *IpPrefix::parse("0.0.0.0/0") : *IpPrefix::parse("::/0");
}

}  // namespace

std::vector<IpPrefix> access_collect_prefixes(const access::Router* router,
                                              std::span<const control::Node> members) {
    std::vector<IpPrefix> all;
    for (const auto& m : members) {
        all.insert(all.end(), m.routes.begin(), m.routes.end());
        if (!router) continue;
        for (const auto& name : m.sets)
            if (const auto* s = chosen_set(*router, name))
                all.insert(all.end(), s->prefixes.begin(), s->prefixes.end());
    }
    const IpPrefix v4 = default_of(Family::v4), v6 = default_of(Family::v6);
    const bool has_v4 = std::find(all.begin(), all.end(), v4) != all.end();
    const bool has_v6 = std::find(all.begin(), all.end(), v6) != all.end();
    std::vector<IpPrefix> out;
    if (has_v4) out.push_back(v4);
    if (has_v6) out.push_back(v6);
    const auto absorbed = [&](const IpPrefix& p) {
        const bool defaulted = p.family() == Family::v4 ? has_v4 : has_v6;
        if (!defaulted) return false;
        // The default itself is already in `out`, so its copies in `all` go too.
        if (p.len() == 0) return true;
        return control::ip_is_public(control::prefix_network_address(p)) &&
               control::ip_is_public(control::prefix_last_address(p));
    };
    std::erase_if(all, absorbed);
    std::sort(all.begin(), all.end());
    // std::unique drops only neighbouring equals, so the sort has to come first.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    out.insert(out.end(), all.begin(), all.end());
    return out;
}

}  // namespace qv::daemon::gate
