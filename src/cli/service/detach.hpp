#pragma once
// `detach`: an attached device goes back to the network it left. The member's configuration that
// `attach` kept (".member") is installed again and its kept chain put back, with the service
// stopped; every failure on the way leaves the attached configuration in place or says where
// its copy is.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "cli/runtime.hpp"
#include "control/network_id.hpp"

namespace qv::cli {

// The networks whose chains are kept in `left` (the state directory's "left"): each file named
// by 64 hexadecimal digits, in either case, and ".chain", as the network id's text, in the
// listing's order. Other names, and a folder that cannot be read, give nothing.
std::vector<std::string> kept_chain_networks(const std::filesystem::path& left);

struct DetachStep {
    std::filesystem::path config;
    std::string member_text;
    std::filesystem::path state_dir;
    std::optional<control::NetworkId> network;
    std::string attached_text;
    std::string access_network;  // for messages
    std::filesystem::path attached_copy;
};

// Installs the member's configuration and has the daemon program put the kept chain back; its
// report on success. When the put-back fails, the attached configuration is installed again.
Result<std::string> detach_put_chain_back(const DetachStep& step, CliRuntime& rt);

// The error of a kept configuration the daemon program refuses: nothing was changed.
Error detach_unchanged_error(std::string_view access_network, const Error& refusal);

// The whole command; the configuration's folder stays locked from the read to the end. A run
// that ended between installing the member's configuration and putting the chain back is taken
// up again: the `.attached` copy then gives the attached text and network.
qv::Status detach_command(const std::filesystem::path& socket, const Detach& detach, CliRuntime& rt);

}  // namespace qv::cli
