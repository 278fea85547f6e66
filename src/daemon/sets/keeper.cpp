#include "daemon/sets/keeper.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/prefix_set.hpp"
#include "daemon/access/sets.hpp"
#include "daemon/sets/kept.hpp"

namespace qv::daemon::sets {
namespace {

constexpr std::string_view kTarget = "quorvanetd::blobs";

// The router holds `name` by its own configuration: by name alone in written mode, with the
// same hash while it computes.
bool configured(const access::Router& router, const std::string& name, const SetHash& hash) {
    return std::any_of(router.sets.begin(), router.sets.end(), [&](const access::Set& s) {
        return s.name == name && (!router.computed_mode() || s.hash == hash);
    });
}

}  // namespace

ChainView chain_view_build(const control::Definition& definition) {
    ChainView view;
    view.sets = definition.sets;
    auto mention = [&](const control::Node& node, const std::string& name) {
        auto it = definition.sets.find(name);
        if (it == definition.sets.end()) return;
        auto& entry = view.named[name];
        entry.hash = it->second;
        entry.members.push_back(node.id);
    };
    for (const auto& node : definition.nodes) {
        view.names[node.id] = node.name;
        for (const auto& s : node.sets) mention(node, s);
        for (const auto& d : node.leaves_out)
            if (d.is_set()) mention(node, d.set_name());
    }
    return view;
}

std::shared_ptr<SetKeeper> keeper_new(std::shared_ptr<p2p::Endpoint> endpoint, std::filesystem::path dir,
                                      std::shared_ptr<Links> links, std::shared_ptr<SetsGate> gate) {
    auto keeper = std::make_shared<SetKeeper>();
    keeper->endpoint = std::move(endpoint);
    keeper->dir = std::move(dir);
    keeper->links = std::move(links);
    keeper->gate = std::move(gate);
    if (auto router = keeper->gate ? keeper->gate->router() : nullptr) {
        for (const auto& s : router->held) {
            log::info(kTarget, "a set fetched before, read back",
                      {log::field("set", s.name), log::field("hash", control::hash_to_hex(s.hash))});
            keeper->kept.fetched[s.name] = FetchedSet{s, std::nullopt};
        }
    }
    return keeper;
}

void keeper_take_network_state(SetKeeper& keeper, const control::Definition& definition) {
    ChainView view = chain_view_build(definition);
    auto& chain = keeper.kept.chain;
    const bool changed = !chain || chain->named != view.named || chain->sets != view.sets;
    chain = std::move(view);
    if (!changed) return;
    sets_keep(keeper);
    keeper.notify();
}

void sets_keep(SetKeeper& keeper) {
    const auto router = keeper.gate->router();
    if (!router) return;
    std::set<std::string> gone;
    std::vector<access::Set> held;
    {
        auto& kept = keeper.kept;
        if (!kept.chain) return;
        const auto& named = kept.chain->named;
        for (auto it = kept.fetched.begin(); it != kept.fetched.end();) {
            if (named.contains(it->first)) {
                ++it;
                continue;
            }
            gone.insert(it->first);
            it = kept.fetched.erase(it);
        }
        std::erase_if(kept.waiting, [&](const auto& entry) {
            const auto& [name, waiting] = entry;
            const auto n = named.find(name);
            if (n == named.end() || n->second.hash != waiting.hash) return true;
            const auto f = kept.fetched.find(name);
            if (f != kept.fetched.end() && f->second.set.hash == waiting.hash) return true;
            return std::any_of(router->sets.begin(), router->sets.end(), [&](const access::Set& s) {
                return s.name == name && (!router->computed_mode() || s.hash == waiting.hash);
            });
        });
        for (const auto& [name, f] : kept.fetched)
            if (!configured(*router, name, f.set.hash)) held.push_back(f.set);

        // Served: every set in use whose hash is the one the chain gives its name.
        std::set<SetHash> hashes;
        std::vector<const access::Set*> serving;
        auto consider = [&](const access::Set& s) {
            const auto c = kept.chain->sets.find(s.name);
            if (c == kept.chain->sets.end() || c->second != s.hash) return;
            if (hashes.insert(s.hash).second) serving.push_back(&s);
        };
        for (const auto& s : router->sets) consider(s);
        for (const auto& s : held) consider(s);
        const auto in_force = keeper.served->get();
        if (hashes != in_force->hashes) {
            // A text already in the store is taken from there: only a set served anew costs
            // building its text. Each text's hash is its set's, by the set's making.
            const auto& old = in_force->store;
            blobs::Store::Blobs texts;
            for (const auto* s : serving) {
                auto text = old->get(s->hash);
                if (!text) {
                    const std::span<const IpPrefix> prefixes(s->prefixes.begin(), s->prefixes.end());
                    text = std::make_shared<const std::string>(control::prefix_set_text(prefixes));
                }
                texts.emplace(s->hash, std::move(text));
            }
            keeper.served->set(std::make_shared<const Served>(
                Served{std::move(hashes), std::make_shared<const blobs::Store>(std::move(texts))}));
            ++keeper.store_builds;
        }
    }
    if (!gone.empty())
        keeper.files_removed += sets_remove_kept(keeper.dir, [&](const std::string& name, const SetHash&) {
            return gone.contains(name);
        });

    {
        const auto now = keeper.gate->router();
        if (!now || now->held == held) return;
        auto next = std::make_shared<const access::Router>(access::router_set_held_sets(*now, held));
        if (next->held == now->held) return;
        if (!next->computed_mode()) {
            if (auto table = keeper.gate->update_sets_table(*next); !table) {
                log::warn(kTarget, fmt::format("cannot hold the sets fetched: {}", table.error().joined()));
                return;
            }
        }
        keeper.gate->install(std::move(next));
        ++keeper.handed;
    }
    keeper.gate->apply_and_compute();
}

std::string KeeperListener::describe() const { return "SetKeeper"; }

}  // namespace qv::daemon::sets
