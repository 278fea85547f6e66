/*
 * Turns the daemon's socket replies into the plain structures the owner's commands use, one
 * request per call. A reply has two layers: an error, or an optional that is empty when the
 * daemon's answer was not the kind asked for. The status and chain calls fold both into "none";
 * publishing keeps them apart so that its caller can word each case.
 */
#include "cli/owner_daemon.hpp"

#include "cli/daemon_request.hpp"

namespace qv::cli {

// The owner's commands go on without the daemon when it cannot be asked: its errors are dropped.
std::optional<DaemonStatus> ApiOwnerDaemon::status() {
    auto node = daemon_reply_of<ipc::Boxed<ipc::NodeInfo>>(socket_, ipc::req::Status{});
    if (!node || !*node) return std::nullopt;
    return DaemonStatus{(**node)->endpoint_id, (**node)->network};
}

std::optional<std::string> ApiOwnerDaemon::chain() {
    auto chain = daemon_reply_of<ipc::ChainReply>(socket_, ipc::req::Chain{});
    if (!chain || !*chain) return std::nullopt;
    return std::move((*chain)->chain);
}

Result<std::optional<DaemonPublished>> ApiOwnerDaemon::publish(const std::string& chain_text) {
    QV_TRY(auto published, daemon_reply_of<ipc::PublishInfo>(socket_, ipc::req::Publish{chain_text}));
    if (!published) return std::optional<DaemonPublished>();
    DaemonPublished out{published->height, std::move(published->hash), std::nullopt};
    // The name is set only when this publish made the node join, which the caller then reports.
    if (published->joined) out.joined_name = std::move(published->joined->name);
    return std::optional<DaemonPublished>(std::move(out));
}

}  // namespace qv::cli
