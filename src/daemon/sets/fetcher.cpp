#include "daemon/sets/fetcher.hpp"

#include <algorithm>
#include <span>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/prefix_set.hpp"
#include "daemon/membership/jitter.hpp"
#include "daemon/sets/kept.hpp"

namespace qv::daemon::sets {
namespace {

constexpr std::string_view kTarget = "quorvanetd::blobs";

struct WantedSet {
    std::string name;
    SetHash hash{};
    std::vector<NodeId> members;
};

std::string asked_text(const std::vector<std::pair<std::string, AskOutcome>>& asked) {
    if (asked.empty()) return "no router this one holds a wire to";
    std::string out;
    for (const auto& [who, outcome] : asked) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{}: {}", who, ask_outcome_text(outcome));
    }
    return out;
}

// Writes the set's file and removes its files of other hashes; a failure is logged and the set
// is used all the same.
void keep_on_disk(SetKeeper& keeper, const access::Set& set, const std::string& text) {
    if (auto kept = sets_keep_file(keeper.dir, set, text); !kept) {
        log::warn(kTarget, fmt::format("cannot keep a fetched set: {}", kept.error().joined()),
                  {log::field("set", set.name)});
        return;
    }
    ++keeper.files_written;
    keeper.files_removed += sets_remove_kept(keeper.dir, [&](const std::string& name, const SetHash& hash) {
        return name == set.name && hash != set.hash;
    });
}

}  // namespace

Millis FetchSchedule::after_pass(bool waiting, const std::function<Millis(Millis)>& random_up_to) {
    if (!waiting) {
        d_ = kFirst;
        return kIdle;
    }
    const Millis wait = d_ / 2 + random_up_to(d_);
    d_ = std::min(d_ * 2, kLargest);
    return wait;
}

std::vector<Candidate> fetch_candidates(const std::set<NodeId>& routers, const ChainView& chain,
                                        const std::vector<NodeId>& members) {
    std::vector<Candidate> out;
    for (const auto& id : routers) {
        const auto n = chain.names.find(id);
        if (n == chain.names.end()) continue;
        out.push_back(
            Candidate{n->second, id, std::find(members.begin(), members.end(), id) != members.end()});
    }
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        if (a.listed != b.listed) return a.listed;
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    return out;
}

AskFn ask_over(std::shared_ptr<p2p::Endpoint> endpoint, AskLimits limits) {
    return [endpoint, limits](const NodeId& id, const SetHash& hash) -> asio::awaitable<Fetched> {
        // Named copies: the closure may be gone before the coroutine ends.
        const NodeId router = id;
        const SetHash wanted = hash;
        auto ep = endpoint;
        co_return co_await sets_ask(*ep, router, wanted, limits);
    };
}

asio::awaitable<bool> sets_fetch_pass(SetKeeper& keeper, const AskFn& ask) {
    const auto router = keeper.gate->router();
    std::vector<WantedSet> wanted;
    {
        const auto& kept = keeper.kept;
        if (!kept.chain) co_return false;
        for (const auto& [name, n] : kept.chain->named) {
            if (router && std::any_of(router->sets.begin(), router->sets.end(), [&](const access::Set& s) {
                    return s.name == name && (!router->computed_mode() || s.hash == n.hash);
                }))
                continue;
            const auto f = kept.fetched.find(name);
            if (f != kept.fetched.end() && f->second.set.hash == n.hash) continue;
            wanted.push_back(WantedSet{name, n.hash, n.members});
        }
    }
    bool still_waiting = false;
    for (const auto& set : wanted) {
        const auto routers = keeper.links ? keeper.links->routers.get().value : std::set<NodeId>{};
        std::vector<Candidate> candidates;
        if (keeper.kept.chain) candidates = fetch_candidates(routers, *keeper.kept.chain, set.members);
        const std::string hash_hex = control::hash_to_hex(set.hash);
        std::vector<std::pair<std::string, AskOutcome>> asked;
        bool got = false;
        for (const auto& c : candidates) {
            const auto start = std::chrono::steady_clock::now();
            auto fetched = co_await ask(c.id, set.hash);
            if (!fetched) {
                if (ask_refused(fetched.error()))
                    log::warn(kTarget,
                              fmt::format("refused what it sent: {}",
                                          std::get<ipc::AskedRefused>(fetched.error()).why),
                              {log::field("set", set.name), log::field("hash", hash_hex),
                               log::field("from", c.name)});
                asked.emplace_back(c.name, std::move(fetched).error());
                continue;
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            access::Set held{set.name, std::move(fetched->prefixes), fetched->hash};
            const std::span<const IpPrefix> prefixes(held.prefixes.begin(), held.prefixes.end());
            const std::string text = control::prefix_set_text(prefixes);
            log::info(kTarget, "fetched a set by its hash",
                      {log::field("set", set.name), log::field("hash", hash_hex), log::field("from", c.name),
                       log::field("prefixes", held.prefixes.size()), log::field("bytes", text.size()),
                       log::field("took_ms", took.count())});
            keep_on_disk(keeper, held, text);
            keeper.kept.waiting.erase(set.name);
            keeper.kept.fetched[set.name] = FetchedSet{std::move(held), c.name};
            sets_keep(keeper);
            got = true;
            break;
        }
        if (got) continue;
        const std::string text = asked_text(asked);
        if (keeper.kept.said.insert(set.hash).second)
            log::info(
                kTarget,
                "waiting for a set by its hash: asked again in 5 s, then less often to once a minute, and "
                "at a new state or a wire that comes up",
                {log::field("set", set.name), log::field("hash", hash_hex), log::field("asked", text)});
        else
            log::debug(kTarget, "still waiting for a set",
                       {log::field("set", set.name), log::field("hash", hash_hex),
                        log::field("asked", text)});
        keeper.kept.waiting[set.name] = Waiting{set.hash, std::move(asked)};
        still_waiting = true;
    }
    co_return still_waiting;
}

asio::awaitable<void> sets_fetch_task(std::shared_ptr<SetKeeper> keeper, AskFn ask) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    std::uint64_t wires_seen = keeper->links ? keeper->links->wires.version() : 0;
    std::uint64_t wake_seen = keeper->wake.version();
    FetchSchedule schedule;
    for (;;) {
        const bool waiting = co_await sets_fetch_pass(*keeper, ask);
        const Millis wait = schedule.after_pass(waiting, random_duration_up_to);
        asio::steady_timer timer(ex, wait);
        if (keeper->links) {
            auto woke = co_await (keeper->wake.moved(wake_seen) || keeper->links->wires.moved(wires_seen) ||
                                  timer.async_wait(asio::use_awaitable));
            if (woke.index() == 0) {
                wake_seen = std::get<0>(woke);
                schedule.wake();
            } else if (woke.index() == 1) {
                wires_seen = std::get<1>(woke);
            }
        } else {
            auto woke = co_await (keeper->wake.moved(wake_seen) || timer.async_wait(asio::use_awaitable));
            if (woke.index() == 0) {
                wake_seen = std::get<0>(woke);
                schedule.wake();
            }
        }
    }
}

}  // namespace qv::daemon::sets
