/*
 * Carries out one-shot commands on a node's state directory and configuration: printing its
 * identity, testing a configuration, and taking the network's chain out of use or back into it.
 * Putting aside renames `chain` to `left/<network>.chain`; putting back finds such files by
 * listing `left` and renames one to `chain`. Both take the state directory's lock first and parse
 * the chain before the rename, so a file that does not load stays where it was. Success is told on
 * the given stream, failure in the returned Status.
 */
#include "daemon/maintenance.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>

#include "base/hex.hpp"
#include "control/apply.hpp"
#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "daemon/config/load.hpp"
#include "daemon/state.hpp"

namespace qv::daemon {

// Prints the public half of the key in hex. Unlike the two chain commands it takes no lock itself.
Status maintenance_id(const std::filesystem::path& state_dir, std::ostream& out) {
    QV_TRY(auto key, identity_load_or_create(state_dir / "node.key"));
    auto id = key.public_key();
    out << to_hex(id) << '\n' << std::flush;
    return {};
}

Status maintenance_check(const std::filesystem::path& config, std::ostream& out) {
    // The loaded configuration is discarded: what counts is that loading succeeded, and a failure
    // returns before anything is printed.
    QV_TRY_VOID(config::config_load_file(config));
    out << config.string() << ": a configuration quorvanetd runs with\n" << std::flush;
    return {};
}

}  // namespace qv::daemon

namespace qv::daemon {
namespace {

// The whole file as text; the errno of a failed read, EILSEQ for text that is not UTF-8.
std::expected<std::string, int> read_text(const std::filesystem::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rbe");
    if (!f) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // errno is saved before fclose, which may overwrite it.
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err) return std::unexpected(err);
    for (std::size_t i = 0; i < out.size();) {
        unsigned char c = out[i];
        // The lead byte gives the number of bytes that must follow: 0xC3 >> 5 is 6, so one; 0xE2
        // >> 4 is 14, so two. A stray continuation byte such as 0x80 matches no case and gives -1.
        int k = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A sequence cut off by the end of the text fails here: with 3 bytes in all, a lead at
        // index 1 that needs two more reaches index 3.
        if (k < 0 || i + k >= out.size()) return std::unexpected(EILSEQ);
        for (int j = 1; j <= k; ++j)
            if ((static_cast<unsigned char>(out[i + j]) >> 6) != 2) return std::unexpected(EILSEQ);
        i += k + 1;
    }
    return out;
}

// EILSEQ stands for read_text's own finding about the text, so it gets its own words instead of
// the system's.
Error read_error(int err, const std::filesystem::path& p) {
    Error e = err == EILSEQ ? Error("stream did not contain valid UTF-8") : Error::from_os(err);
    return std::move(e).context(fmt::format("reading {}", p.string()));
}

using DefinitionChain = control::BasicChain<control::Definition>;

Result<DefinitionChain> chain_of(std::string_view text, std::string context) {
    auto chain = control::chain_from_text<control::Definition>(text);
    if (!chain)
        return std::unexpected(
            Error(control::chain_load_error_text<control::Definition>(chain.error())).context(std::move(context)));
    return std::move(*chain);
}

// rename replaces a file already at `to`: an earlier kept chain of the same network gives way to
// the new one, while maintenance_put_back looks for a stored chain before it calls this.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail_os(errno, fmt::format("moving {} to {}", from.string(), to.string()));
    return {};
}

}  // namespace

std::vector<KeptChain> left_chains_list(const std::filesystem::path& state_dir) {
    std::vector<KeptChain> out;
    std::filesystem::path left = state_dir / "left";
    DIR* d = ::opendir(left.c_str());
    // A `left` that cannot be opened, as when nothing was ever put aside, gives an empty list and
    // no error.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // 64 characters of network id and the 6 of ".chain"; other entries are passed over
        // silently, as are names whose id does not parse.
        if (name.size() != 64 + 6 || !name.ends_with(".chain")) continue;
        auto id = control::network_id_parse(name.substr(0, 64));
        if (!id) continue;
        out.push_back({control::network_id_to_text(*id), left / std::string(name)});
    }
    ::closedir(d);
    // readdir promises no order; sorting keeps the list in maintenance_put_back's message stable.
    std::sort(out.begin(), out.end(), [](const KeptChain& a, const KeptChain& b) { return a.network < b.network; });
    return out;
}

Status maintenance_put_aside(const std::filesystem::path& state_dir, std::ostream& out) {
    QV_TRY(auto lock, state_dir_lock(state_dir));
    const std::filesystem::path chain_path = state_dir / "chain";
    auto text = read_text(chain_path);
    // A missing chain is a normal case, not a failure: the ticket below is still removed.
    if (!text && text.error() != ENOENT) return std::unexpected(read_error(text.error(), chain_path));
    if (!text) {
        out << "in no network: nothing to put aside\n" << std::flush;
    } else {
        // The chain must load, since the name of the kept file comes from the network id inside
        // it.
        QV_TRY(auto chain, chain_of(*text, fmt::format("the stored chain in {}", chain_path.string())));
        const std::string network = control::network_id_to_text(chain.network());
        const std::filesystem::path left = state_dir / "left";
        std::error_code ec;
        std::filesystem::create_directories(left, ec);
        if (ec) return fail_os(ec.value(), fmt::format("making {}", left.string()));
        const std::filesystem::path kept = left / (network + ".chain");
        QV_TRY_VOID(move_file(chain_path, kept));
        out << fmt::format("put aside: network {}'s chain, kept in {}\n", network, kept.string()) << std::flush;
    }
    const std::filesystem::path ticket = state_dir / "access.ticket";
    // Runs after the chain has been moved. If it fails, a second run finds no chain and simply
    // tries the ticket again.
    if (::unlink(ticket.c_str()) == 0)
        out << "put aside: the registrar's ticket of the attachment before\n" << std::flush;
    else if (errno != ENOENT)
        return fail_os(errno, fmt::format("removing {}", ticket.string()));
    return {};
}

Status maintenance_put_back(const std::filesystem::path& state_dir, const std::optional<control::NetworkId>& network,
                            std::ostream& out) {
    QV_TRY(auto lock, state_dir_lock(state_dir));
    const std::filesystem::path chain_path = state_dir / "chain";
    struct stat st {};
    if (::stat(chain_path.c_str(), &st) == 0)
        return fail("this node holds a stored chain already ({}): it is a member, and nothing is put back",
                    chain_path.string());
    auto kept = left_chains_list(state_dir);
    // Points into `kept`, which must therefore stay unchanged until the end.
    const KeptChain* chosen = nullptr;
    if (network) {
        const std::string wanted = control::network_id_to_text(*network);
        for (const auto& k : kept)
            if (k.network == wanted) chosen = &k;
        if (!chosen) return fail("no chain of network {} is kept here", wanted);
    } else if (kept.empty()) {
        return fail("no network's chain is kept in {}: this node left none by attaching", (state_dir / "left").string());
    } else if (kept.size() > 1) {
        // Without a name the choice would be a guess, so the message lists the candidates instead.
        std::string list;
        for (const auto& k : kept) list += (list.empty() ? "" : ", ") + k.network;
        return fail("the chains of several networks are kept here ({}): name one with --network", list);
    } else {
        chosen = &kept.front();
    }
    auto expected = control::network_id_parse(chosen->network);
    if (!expected) return std::unexpected(expected.error().to_error().context("a kept chain's network"));
    auto text = read_text(chosen->path);
    if (!text) return std::unexpected(read_error(text.error(), chosen->path));
    QV_TRY(auto chain, chain_of(*text, fmt::format("the kept chain in {}", chosen->path.string())));
    // The file's name only claims a network; the chain inside decides. A renamed or swapped file
    // is refused here, before it can become the stored chain.
    if (chain.network() != *expected)
        return fail("{} holds network {}'s chain, not {}'s", chosen->path.string(),
                    control::network_id_to_text(chain.network()), chosen->network);
    QV_TRY_VOID(move_file(chosen->path, chain_path));
    out << fmt::format("put back: network {}'s chain, in {}\n", chosen->network, chain_path.string()) << std::flush;
    return {};
}

}  // namespace qv::daemon
