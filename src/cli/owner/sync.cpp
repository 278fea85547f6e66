/*
 * Everything here hangs on daemon_in_network: unless the status names the store's network, syncing
 * is a success that did nothing, and publishing, when not told to go ahead anyway, only tells the
 * user which file to carry over. Syncing pulls the daemon's chain as text, parses it and leaves
 * the store to judge how it fits. Publishing sends the store's whole chain and compares heads to
 * learn whether it took hold, so the new block has to be in the store by then.
 */
#include "cli/owner/sync.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "control/network_id.hpp"

namespace qv::cli {

bool daemon_in_network(const OwnerStore& store, const std::optional<DaemonStatus>& status) {
    // A missing status and a status without a network both count as "not in it".
    return status && status->network && *status->network == control::network_id_to_text(store.network());
}

OwnerResult<void> owner_sync_with_daemon(OwnerStore& store, OwnerDaemon* daemon,
                                         const std::optional<DaemonStatus>& status, bool force,
                                         OwnerOutput& out) {
    if (!daemon || !daemon_in_network(store, status)) return {};
    std::optional<std::string> text = daemon->chain();
    if (!text) return {};
    auto chain = control::chain_from_text<control::Definition>(*text);
    // The chain itself must name the network too, whatever the status said. One that is unreadable
    // or of another network is dropped, and the call still succeeds.
    if (!chain || chain->network() != store.network()) return {};
    QV_TRY(ChainAdoption adoption, owner_store_adopt_chain(store, std::move(*chain), force));
    if (auto* up = std::get_if<ChainAdoption::BroughtUp>(&adoption.v))
        out.note(fmt::format("this copy was at height {}; the network is at {}: brought up to it\n", up->from,
                             up->to));
    if (auto* fork = std::get_if<ChainAdoption::ForcedFork>(&adoption.v))
        out.note(fmt::format(
            "the network's chain and this copy part after height {}; signing on this copy (--force): the longer "
            "branch wins\n",
            fork->shared));
    return {};
}

bool owner_publish_block(const OwnerStore& store, OwnerDaemon* daemon,
                         const std::optional<DaemonStatus>& status, bool publish_anyway, OwnerOutput& out) {
    const std::uint64_t height = store.height();
    const std::string chain_file = path_text(store.chain_path());
    // `publish_anyway` waives only the network check; without a daemon the note about the file is
    // still what the user gets.
    if (!daemon || !(publish_anyway || daemon_in_network(store, status))) {
        out.note(fmt::format(
            "height {} is in {}; give it to a member: its `chain` setting and a reload, or `quorvanet network "
            "publish` there\n",
            height, chain_file));
        return false;
    }
    auto answer = daemon->publish(control::chain_to_text(store.chain().blocks()));
    if (!answer) {
        out.note(fmt::format("height {} saved in {}, but the local daemon did not take it: {}\n", height,
                             chain_file, escape_controls(answer.error().chain().front())));
        return false;
    }
    if (!*answer) {
        out.note("unexpected answer from the daemon\n");
        return false;
    }
    const DaemonPublished& published = **answer;
    const control::BlockId head = store.chain().head().hash;
    // Hashes are compared, not heights: two branches can be equally high and still differ.
    if (to_hex(head) != published.hash) {
        out.note(fmt::format(
            "the local daemon holds another chain (height {}): the owner signed on another device. Run the "
            "command again to build on the longer one\n",
            published.height));
        return false;
    }
    if (published.joined_name)
        out.note(
            fmt::format("this node joined the network as {}\n", escape_controls(*published.joined_name)));
    else out.note(fmt::format("height {} is in effect here and spreading\n", height));
    return true;
}

}  // namespace qv::cli
