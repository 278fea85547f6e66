#pragma once
// The `network` commands of a network's owner, each one operation on the owner store with the
// texts it prints. A changing command runs: open and lock the network; fetch the daemon's status
// once; bring the copy up to the daemon's chain; sign and save exactly one block; say what
// changed; hand the chain to the daemon; print what follows (tickets, notes). The lock is held
// until the command returns. A signed block is saved before anything is handed on, so a later
// failure never undoes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "cli/owner/daemon.hpp"
#include "cli/owner/operations.hpp"
#include "cli/owner/output.hpp"
#include "control/block.hpp"
#include "control/types.hpp"

namespace qv::cli {

struct OwnerContext {
    std::filesystem::path networks_dir;  // --dir, else QUORVANET_NETWORKS_DIR, else the default
    OwnerDaemon* daemon = nullptr;       // none with --offline: the daemon is neither asked nor told
    bool force = false;                  // sign on this copy although the daemon's chain parted from it
    OwnerOutput* out = nullptr;          // where the lines go; required
};

// What a command signed: the new blocks (the genesis for create, else one block), in order, and
// whether the local daemon now holds the new head.
struct OwnerSigned {
    std::uint64_t height = 0;
    std::vector<control::SignedBlock> blocks;
    bool published = false;
};

Result<OwnerSigned> network_create(const OwnerContext& ctx, const std::string& name,
                                   std::optional<IpPrefix> pool);
// `id`: the node id text; none adds the local daemon's own node.
Result<OwnerSigned> network_add(const OwnerContext& ctx, const std::string& network, const std::string& name,
                                const std::optional<std::string>& id, const std::optional<Ipv4Choice>& ipv4,
                                std::vector<std::string> tags);
Result<OwnerSigned> network_remove(const OwnerContext& ctx, const std::string& network,
                                   const std::string& node);
// Lets out `routes`, then both default routes with `exit`, then the sets; leaves out `leaves_out`.
Result<OwnerSigned> network_routes(const OwnerContext& ctx, const std::string& network,
                                   const std::string& node, const std::vector<IpPrefix>& routes, bool exit,
                                   const std::vector<std::string>& sets,
                                   const std::vector<control::Destination>& leaves_out);
// With `file` the set is the prefixes in it; without, the set is removed.
Result<OwnerSigned> network_set(const OwnerContext& ctx, const std::string& network, const std::string& name,
                                const std::optional<std::filesystem::path>& file);
qv::Status network_list(const OwnerContext& ctx, const std::string& network, bool customers);
// `routers`: member names in the order the device tries them (none: every member holding a
// default route); `hints`: "<member>=<relay URL>" or "<member>=<address:port>".
Result<OwnerSigned> network_customer_add(const OwnerContext& ctx, const std::string& network,
                                         const std::string& id, const std::optional<Ipv4Choice>& ipv4,
                                         const std::vector<std::string>& routers,
                                         const std::vector<std::string>& hints);
Result<OwnerSigned> network_customer_remove(const OwnerContext& ctx, const std::string& network,
                                            const std::string& id);
Result<OwnerSigned> network_customer_pool(const OwnerContext& ctx, const std::string& network,
                                          std::optional<IpPrefix> pool);
qv::Status network_publish(const OwnerContext& ctx, const std::string& network);
// The join ticket naming `contact`, else the local daemon, as the member to ask.
qv::Status network_ticket(const OwnerContext& ctx, const std::string& network,
                          const std::optional<std::string>& contact);

// `set hash FILE`: the hash that a set of the prefixes in FILE has, as 64 hexadecimal digits.
Result<std::string> set_hash_of_file(const std::filesystem::path& file);

// A customer's overlay IPv6 address: the member form with subnet 1.
IpAddr customer_overlay_v6_address(const control::NetworkId& network, const control::NodeId& id);

}  // namespace qv::cli
