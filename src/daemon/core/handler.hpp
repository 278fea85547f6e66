#pragma once
// The daemon's answer to every request of the local API: the access rule, the reports read from
// the parts that own their data, and the requests that change the node. The handler keeps no
// state between requests beyond the lock that puts the changing requests in a row.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/api/server.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/node/node.hpp"

namespace qv::daemon::core {

inline constexpr std::string_view kNotInANetwork =
    "not in a network yet (join one with `quorvanet join <ticket>`)";

// The current network, or why there is none: the customer role holds no chain, and a node
// outside any network has nothing to report.
Result<std::shared_ptr<const CurrentNetwork>> current_network(const Node& d);
// The current network's membership, with the same errors.
Result<std::shared_ptr<Membership>> require_network(const Node& d);

class Handler final : public api::RequestHandler {
public:
    // `d` outlives every request: the API server stops before the node goes. A node without a
    // change lock yet gets one on its owner.
    explicit Handler(std::shared_ptr<Node> d);
    // Called on the API's connections; the request's work runs on the node's owner.
    asio::awaitable<api::HandlerResult> handle(ipc::Request request, bool privileged) override;

private:
    asio::awaitable<Result<ipc::Reply>> dispatch(ipc::Request request, bool privileged);
    asio::awaitable<Result<ipc::Reply>> status();
    asio::awaitable<Result<ipc::Reply>> reload();
    asio::awaitable<Result<ipc::Reply>> publish(std::string text, bool privileged);
    asio::awaitable<Result<ipc::Reply>> leave();

    std::shared_ptr<Node> d_;
};

// Joins the network of `chain`, which must list this node: stores it as the stored chain and
// enters; a failed entry removes the stored chain again. Run under the change lock.
asio::awaitable<Result<ipc::JoinInfo>> join_by_chain(Node& d, control::Chain chain);

// Takes the node out of its network: the cells and the slot emptied, the membership stopped, the
// stored chain removed. The waiters of the slot are woken also when the removal fails, since
// the node has left all the same; the removal's error is the answer then.
asio::awaitable<Result<ipc::LeaveInfo>> leave_network(Node& d);

// The chain text of the current network's chain: one base32 line per block, in height order.
Result<ipc::Reply> chain_request_reply(const Result<std::shared_ptr<Membership>>& membership);
// The members of the current definition with what each last announced.
Result<ipc::Reply> members_report(const Node& d);

}  // namespace qv::daemon::core
