/*
 * Starts and stops the set work of one network, and carries configuration reloads and status
 * reports through it. Entering ties a fetch task and a server to one keeper: the task shares the
 * keeper itself, the server only its served cell. A reload builds a new router from the one in
 * force and hands it to the gate before the keeper brings its sets into line.
 */
#include "daemon/sets/network.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "daemon/access/sets.hpp"
#include "daemon/sets/kept.hpp"
#include "ipc/reports.hpp"

namespace qv::daemon::sets {

access::Router router_with_kept_sets(const access::Router& router, const std::filesystem::path& dir) {
    return access::router_set_held_sets(router, sets_read_back(dir));
}

std::shared_ptr<SetsInNetwork> sets_enter(std::shared_ptr<p2p::Endpoint> endpoint, std::filesystem::path dir,
                                          std::shared_ptr<Links> links, std::shared_ptr<SetsGate> gate,
                                          SetServerSlot& slot, asio::any_io_executor ex, AskLimits limits) {
    auto out = std::make_shared<SetsInNetwork>();
    // Built before the next line moves `endpoint` away and leaves it null.
    auto ask = ask_over(endpoint, limits);
    out->keeper = keeper_new(std::move(endpoint), std::move(dir), std::move(links), std::move(gate));
    out->keeper->limits = limits;
    out->tasks = std::make_shared<async::TaskSet>(ex);
    out->tasks->spawn(sets_fetch_task(out->keeper, std::move(ask)), "set fetcher");
    auto server = std::make_shared<SetServer>();
    // The cell is shared, not the snapshot in it, so a later swap by the keeper reaches this
    // server.
    server->served = out->keeper->served;
    server->stream_limit = limits.fetch;
    slot.set(std::move(server));
    return out;
}

void sets_leave(SetsInNetwork& sets, SetServerSlot& slot) {
    // The slot is emptied first, so a connection that looks it up from here on is turned away.
    slot.set(nullptr);
    if (sets.tasks) sets.tasks->stop();
}

void sets_after_reload(SetKeeper& keeper) {
    sets_keep(keeper);
    keeper.notify();
}

Status sets_reload(SetsGate& gate, std::vector<access::Set> configured, SetKeeper* keeper) {
    const auto now = gate.router();
    if (!now) return {};
    // Compared in order, by name and prefixes: the same sets listed in another order count as a
    // change.
    const auto same =
        std::ranges::equal(configured, now->sets, [](const access::Set& a, const access::Set& b) {
            return a.name == b.name && a.prefixes == b.prefixes;
        });
    if (same) {
        log::info("quorvanetd::tun_gate", "the sets are as they were: nothing changes");
        return {};
    }
    // The plan of a computing router stays until the next computation replaces it.
    Result<access::Router> made =
        now->computed_mode()
            ? access::router_new_computed(std::move(configured), now->decide, now->carry, now->tables)
            : access::router_new(now->routes, std::move(configured), now->decide, now->carry, now->tables);
    if (!made) return std::unexpected(std::move(made).error());
    if (now->computed_mode()) *made = access::router_with_computing(*made, now->computing);
    auto next = std::make_shared<const access::Router>(access::router_set_held_sets(*made, now->held));
    // This comes before the install because a failure returns here and leaves the old router in
    // force.
    if (!next->computed_mode()) QV_TRY_VOID(gate.update_sets_table(*next));
    gate.install(std::move(next));
    gate.apply_and_compute();
    if (keeper) sets_after_reload(*keeper);
    return {};
}

void sets_report(SetKeeper& keeper, ipc::RouterInfo& info) {
    for (auto& s : info.sets) {
        const auto f = keeper.kept.fetched.find(s.name);
        // The name alone is not enough: a set reported under a fetched set's name but with another
        // hash keeps the source it had.
        if (f == keeper.kept.fetched.end() || control::hash_to_hex(f->second.set.hash) != s.hash) continue;
        std::optional<ipc::FetchedFrom> from;
        if (f->second.from) from = ipc::FetchedFromMember{*f->second.from};
        else from = ipc::FetchedBefore{};
        s.source = ipc::held_set_source(from);
    }
    for (const auto& [name, w] : keeper.kept.waiting)
        info.waiting.push_back(ipc::waiting_line(name, w.hash, w.asked));
}

}  // namespace qv::daemon::sets
