#pragma once
// The owner's commands' view of the local daemon, over its API socket.

#include <filesystem>

#include "cli/owner/daemon.hpp"

namespace qv::cli {

class ApiOwnerDaemon final : public OwnerDaemon {
public:
    explicit ApiOwnerDaemon(std::filesystem::path socket) : socket_(std::move(socket)) {}
    std::optional<DaemonStatus> status() override;
    std::optional<std::string> chain() override;
    Result<std::optional<DaemonPublished>> publish(const std::string& chain_text) override;

private:
    std::filesystem::path socket_;
};

}  // namespace qv::cli
