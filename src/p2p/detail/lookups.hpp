#pragma once
// The endpoint's address lookups (LookupConfig): the publisher of this node's record, and the
// records of other nodes that lookups found, kept until they expire.
//
// Everything runs on the endpoint's executor. The publisher is a task that holds the endpoint's
// internals while it runs; stop() ends it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/signal.hpp"
#include "p2p/endpoint.hpp"

namespace qv::p2p::detail {

struct EndpointImpl;

class Lookups {
public:
    using Steady = std::chrono::steady_clock;

    Lookups(EndpointImpl& ep, LookupConfig config);
    ~Lookups();
    Lookups(const Lookups&) = delete;
    Lookups& operator=(const Lookups&) = delete;

    // Checks the URLs and starts publishing.
    Status start();
    void stop();
    bool enabled() const { return !config_.urls.empty() || config_.mdns; }

    // A node's address from a record found earlier, while that record is fresh.
    std::optional<NodeAddr> cached(const NodeId& id) const;
    // Asks the services for `id`'s record, in order, until one has it (none asked again within a
    // few seconds of a miss). The address found, or the reason there is none ("no lookup service
    // knows node …", or what failed).
    asio::awaitable<Result<NodeAddr>> resolve(NodeId id, Steady::time_point deadline);

    std::uint64_t published() const;

    struct State;

private:
    EndpointImpl& ep_;
    LookupConfig config_;
    std::shared_ptr<State> state_;
};

}  // namespace qv::p2p::detail
