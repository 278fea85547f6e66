#include "daemon/sets/network.hpp"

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
    auto ask = ask_over(endpoint, limits);
    out->keeper = keeper_new(std::move(endpoint), std::move(dir), std::move(links), std::move(gate));
    out->keeper->limits = limits;
    out->tasks = std::make_shared<async::TaskSet>(ex);
    out->tasks->spawn(sets_fetch_task(out->keeper, std::move(ask)), "set fetcher");
    auto server = std::make_shared<SetServer>();
    server->served = out->keeper->served;
    server->stream_limit = limits.fetch;
    slot.set(std::move(server));
    return out;
}

void sets_leave(SetsInNetwork& sets, SetServerSlot& slot) {
    slot.set(nullptr);
    if (sets.tasks) sets.tasks->stop();
}

void sets_after_reload(SetKeeper& keeper) {
    sets_keep(keeper);
    keeper.notify();
}

void sets_report(SetKeeper& keeper, ipc::RouterInfo& info) {
    for (auto& s : info.sets) {
        const auto f = keeper.kept.fetched.find(s.name);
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
