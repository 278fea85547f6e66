/*
 * Passes an arrived connection on to the gossip service or the data plane's engine, or closes it
 * with a code and a reason when there is no taker. A refusal by the gossip side still counts as
 * success, and ownership moves on only at the hand-over.
 */
#include "daemon/membership/handlers.hpp"

#include <utility>

#include "dataplane/p2p_link.hpp"

namespace qv::daemon {

asio::awaitable<Status> gossip_serve_connection(std::shared_ptr<GossipConnections> service,
                                                std::shared_ptr<p2p::Connection> conn) {
    if (!service) {
        conn->close(kNotServingCode, kNotServing);
        co_return Status{};
    }
    co_return co_await service->serve_connection(std::move(conn));
}

void dataplane_serve_connection(const std::shared_ptr<dataplane::Engine>& engine,
                                std::shared_ptr<p2p::Connection> conn) {
    if (!engine) {
        conn->close(kNotServingCode, kNotServing);
        return;
    }
    if (engine->stopped()) {
        conn->close(kLeftCode, kLeft);
        return;
    }
    engine->accept_connection(std::make_shared<dataplane::P2pLink>(std::move(conn)));
}

}  // namespace qv::daemon
