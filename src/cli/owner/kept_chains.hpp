#pragma once
// The chains a device kept when it left its networks to attach: files named after the network
// id (64 hexadecimal digits) with ".chain", in the daemon's state folder under "left".

#include <filesystem>
#include <string>
#include <vector>

namespace qv::cli {

// The network id of each kept chain file in the listing's order, in lower case; entries that
// cannot be read or are named otherwise are skipped. A folder that cannot be listed lists none.
std::vector<std::string> kept_chain_networks(const std::filesystem::path& dir);

}  // namespace qv::cli
