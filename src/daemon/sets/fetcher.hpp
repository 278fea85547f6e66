#pragma once
// The set fetcher: one task per keeper that asks the routers this node holds a wire to for every
// set the chain names that the router holds neither by configuration nor from a fetch, keeps
// what it gets in the state directory and hands it on through sets_keep. What no router gives
// waits: reported once at INFO, then at DEBUG, and asked again on a backing-off schedule, at
// once on a new network state (which also resets the back-off) or a wire that comes up.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "daemon/sets/keeper.hpp"

namespace qv::daemon::sets {

using Millis = std::chrono::milliseconds;

// The waits between passes. With a set waiting: d/2 plus a random duration from 0 to d, then d
// doubles up to 60 s (2.5–7.5 s, 5–15 s, 10–30 s, 20–60 s, then 30–90 s); with nothing waiting
// 60 s, and d back to 5 s.
class FetchSchedule {
public:
    static constexpr Millis kFirst{5000};
    static constexpr Millis kLargest{60000};
    static constexpr Millis kIdle{60000};

    // `random_up_to(d)`: a duration from 0 to d inclusive.
    Millis after_pass(bool waiting, const std::function<Millis(Millis)>& random_up_to);
    // A new network state: the back-off starts again.
    void wake() { d_ = kFirst; }
    Millis backoff() const { return d_; }

private:
    Millis d_ = kFirst;
};

struct Candidate {
    std::string name;
    NodeId id{};
    bool listed = false;  // the router mentions the set itself
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The routers to ask for a set, in asking order: those that mention it first, then by name,
// then by id. Only routers the chain gives a name count.
std::vector<Candidate> fetch_candidates(const std::set<NodeId>& routers, const ChainView& chain,
                                        const std::vector<NodeId>& members);

// One attempt; the keeper's is sets_ask over its endpoint, tests give their own.
using AskFn = std::function<asio::awaitable<Fetched>(const NodeId&, const SetHash&)>;
AskFn ask_over(std::shared_ptr<p2p::Endpoint> endpoint, AskLimits limits);

// One pass: true when a set is still waiting after it.
asio::awaitable<bool> sets_fetch_pass(SetKeeper& keeper, const AskFn& ask);

// The task: passes on the schedule until cancelled.
asio::awaitable<void> sets_fetch_task(std::shared_ptr<SetKeeper> keeper, AskFn ask);

}  // namespace qv::daemon::sets
