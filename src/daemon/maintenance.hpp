#pragma once
// The short maintenance subcommands: each does one thing and prints its result on standard output.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/cli.hpp"

namespace qv::daemon {

Status maintenance_id(const std::filesystem::path& state_dir, std::ostream& out);
Status maintenance_check(const std::filesystem::path& config, std::ostream& out);
Status maintenance_put_aside(const std::filesystem::path& state_dir, std::ostream& out);
Status maintenance_put_back(const std::filesystem::path& state_dir, const std::optional<control::NetworkId>& network,
                            std::ostream& out);

// The chains kept in `left`: files named by 64 hexadecimal digits (either case) and ".chain",
// with the id in lower case, sorted by it. A missing or unreadable folder is an empty list.
struct KeptChain {
    std::string network;  // 64 lower-case hexadecimal digits
    std::filesystem::path path;
};
std::vector<KeptChain> left_chains_list(const std::filesystem::path& state_dir);

}  // namespace qv::daemon
