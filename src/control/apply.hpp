#pragma once
// The definition's rule book: how each transaction changes a definition and which refusal it
// reports. Every node applies the same blocks with the same rules and must reach the same
// definition, so the order of the checks and the error chosen are part of the contract.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "base/error.hpp"
#include "control/block.hpp"
#include "control/definition.hpp"
#include "control/definition_error.hpp"
#include "control/transaction.hpp"

namespace qv::control {

// Applies `tx` whole, or leaves `d` exactly as it was and returns the refusal. Never changes
// `height`.
std::expected<void, DefinitionError> apply_transaction(Definition& d, const Transaction& tx);

// The whole-definition check that every node or set transaction ends with. Exposed so that
// tools and tests can check a definition they built by hand.
std::expected<void, DefinitionError> definition_check(const Definition& d);

struct BlockApplyError {
    std::uint64_t height;
    std::size_t tx;  // index of the refused transaction in its block, from 0
    DefinitionError error;

    std::string to_string() const;  // "block {}, transaction {}: {}"
    friend bool operator==(const BlockApplyError&, const BlockApplyError&) = default;
};

// Applies the block's transactions in order and stops at the first refusal; transactions before
// it stay applied (apply to a copy when the block must be all or nothing). Sets `height` to the
// block's height once all applied.
std::expected<void, BlockApplyError> definition_apply_block(Definition& d, const Block& block);

template <class State>
struct ChainRules;

// How the chain drives the definition.
template <>
struct ChainRules<Definition> {
    using Error = DefinitionError;
    static Definition fresh(const NetworkId& network) { return definition_new(network); }
    static std::expected<void, Error> apply(Definition& d, const Transaction& tx) {
        return apply_transaction(d, tx);
    }
    static const NetworkId& network(const Definition& d) { return d.network; }
    static std::uint64_t height(const Definition& d) { return d.height; }
    static void set_height(Definition& d, std::uint64_t h) { d.height = h; }
    static std::string error_text(const Error& e) { return e.to_string(); }
};

}  // namespace qv::control
