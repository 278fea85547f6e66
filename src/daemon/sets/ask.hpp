#pragma once
// Asking one router for one set by its hash over the blob transfer: connect under the blob
// label, ask for the whole blob, bound its size before any content is read, check its hash and
// that it is the set's canonical text. Each failure is one outcome in a few words; nothing is
// retried here.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "control/prefix_set.hpp"
#include "ipc/reports.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon::sets {

// Why a router did not deliver a set: "not held", "does not serve sets", "unreachable: {}",
// "refused: {}". The status report shows the same outcomes.
using AskOutcome = ipc::Asked;
std::string ask_outcome_text(const AskOutcome& outcome);
bool ask_refused(const AskOutcome& outcome);

// 100,000 prefixes of at most 44 bytes of canonical text each.
inline constexpr std::size_t kSetSizeBound = 4'400'000;

struct AskLimits {
    std::chrono::milliseconds connect{30'000};  // until the connection is up
    std::chrono::milliseconds fetch{30'000};    // from then until the answer is read
};

using Fetched = std::expected<control::PrefixSet, AskOutcome>;

// The fetch on an open connection, without a limit of its own.
asio::awaitable<Fetched> sets_fetch_one(p2p::Connection& connection, const control::SetHash& hash);

// The whole attempt. A connection that came up is closed with code 0 "done" as soon as the
// fetch ends, however it ended.
asio::awaitable<Fetched> sets_ask(p2p::Endpoint& endpoint, const p2p::NodeId& router,
                                  const control::SetHash& hash, AskLimits limits = {});

}  // namespace qv::daemon::sets
