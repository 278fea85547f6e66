#pragma once
// What the owner's commands need of the local daemon: its status once per command, its chain,
// and taking a new chain. The command line implements it over the local API; with --offline
// there is none. The daemon's absence never fails a changing command: the owner store is the
// master copy and works alone.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace qv::cli {

// The fields of the daemon's status that the owner's commands read.
struct DaemonStatus {
    std::string endpoint_id;             // the daemon's node id, 64 lower-case hexadecimal digits
    std::optional<std::string> network;  // the network it is a member of, as its id's text
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

// The daemon's "published" reply.
struct DaemonPublished {
    std::uint64_t height = 0;                // of the chain it holds now
    std::string hash;                        // of that chain's head block, lower-case hexadecimal
    std::optional<std::string> joined_name;  // the local node's name when it joined with this chain
    friend bool operator==(const DaemonPublished&, const DaemonPublished&) = default;
};

class OwnerDaemon {
public:
    virtual ~OwnerDaemon() = default;
    // None when the daemon cannot be reached or answers anything but its status.
    virtual std::optional<DaemonStatus> status() = 0;
    // The text of the chain the daemon holds; none when the request fails or gets another reply.
    virtual std::optional<std::string> chain() = 0;
    // Hands the chain text over. An error is the request's failure (the daemon's refusal text
    // when it answered with one); none is an answer of another kind than "published".
    virtual Result<std::optional<DaemonPublished>> publish(const std::string& chain_text) = 0;
};

}  // namespace qv::cli
