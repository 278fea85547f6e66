/*
 * Carries out the short subcommands on the node's stored files and on the kernel's leftover
 * routing state. Putting aside and putting back are mirror moves of one chain file between its
 * active place and a kept place named after its network; both take the state directory's lock
 * first and parse the chain before moving it. The reset works on the kernel instead, and goes
 * ahead only when neither a socket nor an interface points to a daemon.
 */
#include "daemon/entry/maintenance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "control/network_id.hpp"
#include "daemon/api/listener.hpp"
#include "daemon/config/load.hpp"
#include "daemon/state/chain_file.hpp"
#include "daemon/state/left_chains.hpp"

namespace qv::daemon {
namespace {

// A rename replaces an existing target without asking, so a caller that must not lose the target
// checks for it first. Both paths have to be on one filesystem.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail_os(errno, fmt::format("moving {} to {}", path_text(from), path_text(to)));
    return {};
}

// Whether something listens on the Unix socket at `path`, asked without waiting: a daemon that is
// stuck still holds its rules, and a blocking connect would hang on it.
bool socket_answers(const std::filesystem::path& path) {
    return api::socket_probe(path, std::chrono::milliseconds(0)) == api::SocketAnswer::listening;
}

}  // namespace

// Asking for the id on a node without a key creates the key, so this command can write to the
// state directory.
Status maintenance_id(const StateDir& state_dir, const Output& out) {
    QV_TRY(auto key, identity_load_or_create(state_dir.node_key()));
    return out.write(to_hex(key.public_key()) + "\n");
}

// The loaded configuration is dropped: loading it without an error is the whole check.
Status maintenance_check(const std::filesystem::path& config, const Output& out) {
    QV_TRY_VOID(config::config_load_file(config));
    return out.write(path_text(config) + ": a configuration quorvanetd runs with\n");
}

Status maintenance_put_aside(const StateDir& state_dir, const Output& out) {
    // The lock stays in a local variable so that it spans the whole function, reads and moves
    // alike.
    QV_TRY(auto lock, state_dir_lock(state_dir));
    const std::filesystem::path chain_path = state_dir.chain();
    auto text = chain_file_read(chain_path);
    // A missing chain file is the normal case of a node in no network; any other read error ends
    // the command before something is moved.
    if (!text && text.error().os_error() != ENOENT) return std::unexpected(std::move(text).error());
    if (!text) {
        QV_TRY_VOID(out.write("in no network: nothing to put aside\n"));
    } else {
        // The chain is parsed before the move because its network names the kept file; a chain
        // that does not parse stays where it is.
        QV_TRY(auto chain,
               chain_from_file_text(*text, fmt::format("the stored chain in {}", path_text(chain_path))));
        const std::string network = control::network_id_to_text(chain.network());
        const std::filesystem::path left = state_dir.left();
        // Private like the state directory it is in, whatever the umask.
        QV_TRY_VOID(with_context(make_private_dirs(left), fmt::format("making {}", path_text(left))));
        const std::filesystem::path kept = state_dir.kept_chain(network);
        // A chain kept earlier for the same network is replaced by this one.
        QV_TRY_VOID(move_file(chain_path, kept));
        QV_TRY_VOID(
            out.write(fmt::format("put aside: network {}'s chain, kept in {}\n", network, path_text(kept))));
    }
    // This step also runs when there was no chain, so a second run after a failure past the move
    // still removes the ticket. A missing ticket is no error.
    const std::filesystem::path ticket = state_dir.access_ticket();
    if (::unlink(ticket.c_str()) == 0)
        QV_TRY_VOID(out.write("put aside: the registrar's ticket of the attachment before\n"));
    else if (errno != ENOENT) return fail_os(errno, fmt::format("removing {}", path_text(ticket)));
    return {};
}

Status maintenance_put_back(const StateDir& state_dir, const std::optional<control::NetworkId>& network,
                            const Output& out) {
    QV_TRY(auto lock, state_dir_lock(state_dir));
    const std::filesystem::path chain_path = state_dir.chain();
    struct stat st {};
    // Checked before a kept chain is chosen, since the move at the end would overwrite the stored
    // chain.
    if (::stat(chain_path.c_str(), &st) == 0)
        return fail("this node holds a stored chain already ({}): it is a member, and nothing is put back",
                    path_text(chain_path));
    // `chosen` points into this list, so the list must stay alive and unchanged until the last
    // message.
    auto kept = left_chains_list(state_dir);
    const LeftChain* chosen = nullptr;
    if (network) {
        const std::string wanted = control::network_id_to_text(*network);
        for (const auto& k : kept)
            if (k.network == wanted) chosen = &k;
        if (!chosen) return fail("no chain of network {} is kept here", wanted);
    } else if (kept.empty()) {
        return fail("no network's chain is kept in {}: this node left none by attaching",
                    path_text(state_dir.left()));
    } else if (kept.size() > 1) {
        // With several chains kept the command does not pick one: it names them all, as in "a, b",
        // and asks for --network.
        std::string list;
        for (const auto& k : kept) list += (list.empty() ? "" : ", ") + k.network;
        return fail("the chains of several networks are kept here ({}): name one with --network", list);
    } else {
        chosen = &kept.front();
    }
    auto expected = control::network_id_parse(chosen->network);
    if (!expected) return std::unexpected(expected.error().to_error().context("a kept chain's network"));
    QV_TRY(auto text, chain_file_read(chosen->path));
    QV_TRY(auto chain,
           chain_from_file_text(text, fmt::format("the kept chain in {}", path_text(chosen->path))));
    // The file's content must agree with the network it is listed under; otherwise a misplaced
    // file would put the node into another network than the one named.
    if (chain.network() != *expected)
        return fail("{} holds network {}'s chain, not {}'s", path_text(chosen->path),
                    control::network_id_to_text(chain.network()), chosen->network);
    QV_TRY_VOID(move_file(chosen->path, chain_path));
    return out.write(
        fmt::format("put back: network {}'s chain, in {}\n", chosen->network, path_text(chain_path)));
}

Status maintenance_reset(const std::filesystem::path& socket, const Output& out,
                         const DefaultRouteHost& host) {
    // Removing the rules under a running daemon would undo its fail-closed routing, so two signs
    // are tested: the socket first, then the overlay interface, which also reveals a daemon that
    // does not answer on this socket.
    if (socket_answers(socket))
        return fail(
            "a daemon is running (its socket {} answers): stop it first, for example with `systemctl stop "
            "quorvanetd`",
            path_text(socket));
    if (const auto names = host.overlay_interfaces(); !names.empty())
        return fail(
            "the overlay interface {} exists: a daemon is running or starting; stop it first, for example "
            "with `systemctl stop quorvanetd`",
            escape_controls(names.front()));
    // The first family that fails ends the loop; what was removed for an earlier family stays
    // removed.
    for (AddressFamily family : kAddressFamilies)
        if (auto r = host.reset(family); !r)
            return std::unexpected(std::move(r).error().context(
                fmt::format("removing the {} rules and routes (as root?)", family_text(family))));
    return out.write("removed quorvanet's default-route rules and routes, if there were any\n");
}

}  // namespace qv::daemon
