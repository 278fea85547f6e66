#pragma once
// The chains put aside in the state directory's `left` folder: files named by a network id (64
// hexadecimal digits, either case) and ".chain".

#include <string>
#include <vector>

#include "daemon/state/state_dir.hpp"

namespace qv::daemon {

// A kept chain: its network's 64 hex digits, lower case, and the file's path.
struct LeftChain {
    std::string network;
    std::string path;
    friend bool operator==(const LeftChain&, const LeftChain&) = default;
};

// The kept chains sorted by network and path; files named otherwise are skipped, and a missing or
// unreadable folder is an empty list.
std::vector<LeftChain> left_chains_list(const StateDir& state_dir);

}  // namespace qv::daemon
