/*
 * Gives BasicChain a small state, an error type and the rules that join them, so a chain can be
 * built without the real definition. Transactions change the state through apply, while the height
 * moves through set_height alone.
 */
#pragma once
// A stand-in definition for the chain's tests: it tracks member ids and refuses adding an id
// twice and removing one that is not there. Everything else applies without change.

#include <algorithm>
#include <string>
#include <vector>

#include "control/chain.hpp"

namespace qv::control::testing {

struct FakeDefinition {
    NetworkId network{};
    std::uint64_t height = 0;
    // Kept in the order of adding, and equality compares that order too.
    std::vector<NodeId> nodes;
    std::vector<std::string> tags_seen;  // SetTags applied, in order
    friend bool operator==(const FakeDefinition&, const FakeDefinition&) = default;
};

struct FakeError {
    std::string text;
    friend bool operator==(const FakeError&, const FakeError&) = default;
};

}  // namespace qv::control::testing

// Must be seen before BasicChain<FakeDefinition> is first instantiated, hence its place between
// the two namespace blocks.
template <>
struct qv::control::ChainRules<qv::control::testing::FakeDefinition> {
    using State = testing::FakeDefinition;
    using Error = testing::FakeError;
    static State fresh(const NetworkId& n) { return State{n, 0, {}, {}}; }
    // Each check comes before its change, so a refused transaction leaves s as it was. Earlier
    // transactions applied to the same s stay applied.
    static std::expected<void, Error> apply(State& s, const Transaction& tx) {
        if (auto* a = std::get_if<AddNode>(&tx)) {
            if (std::find(s.nodes.begin(), s.nodes.end(), a->node.id) != s.nodes.end())
                return std::unexpected(Error{"node listed twice"});
            s.nodes.push_back(a->node.id);
        } else if (auto* r = std::get_if<RemoveNode>(&tx)) {
            auto it = std::find(s.nodes.begin(), s.nodes.end(), r->id);
            if (it == s.nodes.end()) return std::unexpected(Error{"not a member"});
            s.nodes.erase(it);
        } else if (auto* t = std::get_if<SetTags>(&tx)) {
            // The node id is not checked, and repeated tags are appended again.
            for (const auto& tag : t->tags) s.tags_seen.push_back(tag);
        }
        return {};
    }
    static const NetworkId& network(const State& s) { return s.network; }
    static std::uint64_t height(const State& s) { return s.height; }
    static void set_height(State& s, std::uint64_t h) { s.height = h; }
    static std::string error_text(const Error& e) { return e.text; }
};

namespace qv::control::testing {
using FakeChain = BasicChain<FakeDefinition>;
using FakeChainError = FakeChain::Error;
}  // namespace qv::control::testing
