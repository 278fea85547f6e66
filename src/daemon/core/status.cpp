#include "daemon/core/status.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "daemon/cli.hpp"
#include "daemon/membership/membership.hpp"
#include "ipc/reports.hpp"

namespace qv::daemon::core {
namespace {

// The kept copy is a configuration file; those are small.
constexpr std::size_t kAttachedLimit = std::size_t(1) << 20;

std::string hex_of(const auto& bytes) {
    return fmt::format("{:02x}", fmt::join(bytes.begin(), bytes.end(), ""));
}

}  // namespace

std::optional<ipc::AttachmentInfo> attachment_info(const std::filesystem::path& config_path) {
    auto path = config_path;
    path += ".attached";
    auto text = read_file(path, kAttachedLimit);
    if (!text) return std::nullopt;
    ipc::AttachmentInfo info{.network = std::nullopt, .path = path_text(path)};
    try {
        const toml::table doc = toml::parse(*text);
        if (const auto* network = doc["access"]["network"].as_string()) info.network = network->get();
    } catch (const toml::parse_error&) {
        // Not TOML: the file is there, its network is not known.
    }
    return info;
}

ipc::NodeInfo status_reply_build(const Daemon& d, const StatusInputs& in) {
    const auto current = d.network.get().value;
    const bool attached = d.customer_gate != nullptr;

    ipc::NodeInfo info;
    info.version = std::string(kVersion);
    info.endpoint_id = hex_of(d.key.public_key());
    if (current) {
        info.network = hex_of(current->network);
        if (current->membership)
            info.membership =
                ipc::membership_info(current->membership->definition(), current->membership->me());
    }
    // The TUN gate, the SOCKS gate, the access side and the router's tables are reported by their
    // own parts once they run in the daemon; a node without them reports them absent or empty.
    info.sockets = in.sockets;
    info.uptime_ms = ipc::millis_between(d.started, in.now);
    info.state_dir = path_text(d.state_dir.root());
    for (auto& kept : left_chains_list(d.state_dir.root()))
        info.left.push_back(ipc::LeftInfo{.network = std::move(kept.network), .path = std::move(kept.path)});
    if (!attached) info.attachment = attachment_info(d.config_path);
    return info;
}

}  // namespace qv::daemon::core
