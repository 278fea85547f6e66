#pragma once
// Entering a network: the membership of the stored chain is started, joins its gossip topic and
// is published in the daemon's network slot, where the request handler and the main loop find
// it. All or nothing: a step that fails stops what the earlier ones started, and the slot is
// never changed then.

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "control/block.hpp"
#include "control/network_chain.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/membership/topic.hpp"
#include "daemon/node/node.hpp"

namespace qv::daemon::core {

inline constexpr std::string_view kAlreadyInANetwork = "already in a network";

// A topic with no service behind it: nothing is delivered and its events end at once. The
// membership runs on it until the gossip service is part of the daemon.
class NullTopic final : public GossipTopic {
public:
    Status broadcast(Bytes) override { return {}; }
    void join_peers(std::vector<p2p::NodeId>) override {}
    asio::awaitable<TopicEvent> next_event() override { co_return topic::End{}; }
    std::vector<p2p::NodeId> neighbors() const override { return {}; }
};

// What applying the chain file's blocks to the held chain did: INFO when it brought new blocks,
// WARN at a fork, nothing otherwise.
void daemon_log_chain_file_outcome(const OutsideOutcome& outcome);

// The membership of `chain` for this daemon: its key, the stored chain's path, the hints and
// the announcement interval of the configuration.
std::shared_ptr<Membership> membership_for(const Node& d, control::Chain chain);

// Enters the network of `membership`. `topic`: the subscription a join already made, else the
// daemon's own. Fails with "already in a network" before anything starts when the slot is taken.
asio::awaitable<Status> enter_network(Node& d, std::shared_ptr<Membership> membership,
                                      std::shared_ptr<GossipTopic> topic = nullptr);

// The start-up's entry: the stored chain with the chain file's blocks applied (a failure to
// apply them is logged and the stored chain used alone).
asio::awaitable<Status> enter_with_stored_chain(Node& d, control::Chain stored,
                                                std::optional<std::vector<control::SignedBlock>> file_blocks);

}  // namespace qv::daemon::core
