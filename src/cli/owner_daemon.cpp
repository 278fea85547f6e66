#include "cli/owner_daemon.hpp"

#include "cli/daemon_request.hpp"

namespace qv::cli {

std::optional<DaemonStatus> ApiOwnerDaemon::status() {
    auto reply = daemon_request(socket_, ipc::req::Status{});
    if (!reply) return std::nullopt;
    const auto* node = std::get_if<ipc::Boxed<ipc::NodeInfo>>(&*reply);
    if (!node) return std::nullopt;
    return DaemonStatus{(*node)->endpoint_id, (*node)->network};
}

std::optional<std::string> ApiOwnerDaemon::chain() {
    auto reply = daemon_request(socket_, ipc::req::Chain{});
    if (!reply) return std::nullopt;
    auto* chain = std::get_if<ipc::ChainReply>(&*reply);
    if (!chain) return std::nullopt;
    return std::move(chain->chain);
}

Result<std::optional<DaemonPublished>> ApiOwnerDaemon::publish(const std::string& chain_text) {
    QV_TRY(auto reply, daemon_request(socket_, ipc::req::Publish{chain_text}));
    auto* published = std::get_if<ipc::PublishInfo>(&reply);
    if (!published) return std::optional<DaemonPublished>();
    DaemonPublished out{published->height, std::move(published->hash), std::nullopt};
    if (published->joined) out.joined_name = std::move(published->joined->name);
    return std::optional<DaemonPublished>(std::move(out));
}

}  // namespace qv::cli
