/*
 * Takes in a new network state: it is applied, the member tasks are brought in line with it, and
 * the table is computed again if a digest of its inputs moved. The digest is kept in the shared
 * Choice, so it is compared across calls. Digest feeds the fields into one running hash in a fixed
 * order, with lengths and end marks to keep neighbouring fields apart.
 */
#include "daemon/gate/network_changed.hpp"

#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/refresh.hpp"

namespace qv::daemon::gate {

namespace {

// FNV-1a, 64 bits: the digest never leaves the process.
class Digest {
public:
    void bytes(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 0x100000001b3ull;
        }
    }
    // Fed low byte first whatever the machine's own order: 258 goes in as 2, 1 and six zeros.
    void number(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 8);
    }
    // The end byte keeps texts apart: without it "ab", "c" and "a", "bc" would feed the same
    // bytes.
    void text(std::string_view s) {
        bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        const std::uint8_t end = 0xff;  // never inside UTF-8
        bytes(&end, 1);
    }
    void prefix(const IpPrefix& p) {
        const std::uint8_t head[2] = {static_cast<std::uint8_t>(p.family()), p.len()};
        bytes(head, 2);
        bytes(p.addr().data(), p.addr().size());
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

std::string network_text(const std::optional<IpPrefix>& p) { return p ? p->to_string() : "none"; }

}  // namespace

std::optional<IpPrefix> state_ipv4(const Side& side, const p2p::NodeId& me,
                                   const control::Definition& state) {
    if (side.is_customer()) return side.ipv4;
    const control::Node* node = control::definition_node_by_id(state, me);
    if (!node || !node->ipv4 || !state.pool) return std::nullopt;
    return IpPrefix(*node->ipv4, state.pool->len());
}

// Each list is preceded by its size, so an entry moving from the end of one list to the start of
// the next changes the bytes fed. A field that is not fed here can change without a new
// computation of the table.
std::uint64_t state_digest(const control::Definition& state) {
    Digest d;
    d.number(state.nodes.size());
    for (const auto& n : state.nodes) {
        d.bytes(n.id.data(), n.id.size());
        d.text(n.name);
        d.number(n.routes.size());
        for (const auto& r : n.routes) d.prefix(r);
        d.number(n.sets.size());
        for (const auto& s : n.sets) d.text(s);
        d.number(n.leaves_out.size());
        for (const auto& l : n.leaves_out) {
            // The index tells the two kinds apart before their contents follow.
            d.number(l.index());
            if (l.is_prefix()) d.prefix(l.as_prefix());
            else d.text(l.set_name());
        }
    }
    d.number(state.sets.size());
    for (const auto& [name, hash] : state.sets) {
        d.text(name);
        d.bytes(hash.data(), hash.size());
    }
    return d.value();
}

void on_network_changed(const GateFacts& gate, const control::Definition& state) {
    if (state.network != gate.network) return;
    // No network DNS server runs yet, so there is no view of the routers to refresh.
    const auto given = state_ipv4(gate.side, gate.me, state);
    // A state that no longer lists this node gives no address either, but that is no change of
    // address to warn about.
    if (given != gate.ipv4 && control::definition_node_by_id(state, gate.me)) {
        log::warn(kTarget, "this node's IPv4 address changed; restart the daemon to apply it",
                  {log::field("state", network_text(given)),
                   log::field("interface", network_text(gate.ipv4))});
    }
    // Must come first: refresh and compute_table both read the applied state from the Choice, not
    // the state passed in here.
    apply_network_state(*gate.choice, &state);
    refresh(gate.choice);
    const std::uint64_t digest = state_digest(state);
    // Stores the new digest and compares the old one in one step.
    if (std::exchange(gate.choice->computed.digest, digest) == digest) return;
    compute_table(*gate.choice);
}

std::vector<std::string> member_names(Choice& choice) {
    std::vector<std::string> out;
    out.reserve(choice.applied.state.nodes.size());
    for (const auto& n : choice.applied.state.nodes) out.push_back(n.name);
    return out;
}

}  // namespace qv::daemon::gate
