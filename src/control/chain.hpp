#pragma once
// A network's chain: its blocks from the genesis on (index = height) and the definition after
// all of them. A chain exists only whole: it is built from blocks, grows by appending one
// block, or is replaced as a whole by a merge; on any error it is exactly as before.
//
// The chain does not know the definition's rules. It drives them through ChainRules<State>,
// which the definition provides:
//
//   template <> struct ChainRules<Definition> {
//       using Error = DefinitionError;
//       static Definition fresh(const NetworkId&);                 // height 0, nothing in it
//       static std::expected<void, Error> apply(Definition&, const Transaction&);  // whole or nothing
//       static const NetworkId& network(const Definition&);
//       static std::uint64_t height(const Definition&);
//       static void set_height(Definition&, std::uint64_t);
//       static std::string error_text(const Error&);
//   };
//
// The chain is a plain value without locks; its holder serialises access.

#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "control/block.hpp"
#include "control/encoding.hpp"

namespace qv::control {

template <class State>
struct ChainRules;

// A reference to one block: its height and id. Encoded as the height (varint), then the id.
struct HeadRef {
    std::uint64_t height = 0;
    BlockId hash{};
    friend bool operator==(const HeadRef&, const HeadRef&) = default;
};
void write_head_ref(Encoder& e, const HeadRef& h);
Decoded<HeadRef> read_head_ref(Decoder& d);

// The heights a locator names for a chain at height h: h, h-1, h-2, h-4, h-8, ... down to 0.
std::vector<std::uint64_t> locator_heights(std::uint64_t h);

namespace merge {
struct AllHeld {
    friend bool operator==(const AllHeld&, const AllHeld&) = default;
};
struct Extended {
    std::uint64_t from = 0, to = 0;
    friend bool operator==(const Extended&, const Extended&) = default;
};
struct LongerBranch {
    std::uint64_t at = 0, height = 0;
    friend bool operator==(const LongerBranch&, const LongerBranch&) = default;
};
struct NotLonger {
    std::uint64_t at = 0;
    friend bool operator==(const NotLonger&, const NotLonger&) = default;
};
struct Unlinked {
    friend bool operator==(const Unlinked&, const Unlinked&) = default;
};
}  // namespace merge
using MergeOutcome =
    std::variant<merge::AllHeld, merge::Extended, merge::LongerBranch, merge::NotLonger, merge::Unlinked>;
std::string to_string(const MergeOutcome& o);

template <class DefError>
class BasicChainError {
public:
    enum class Kind : std::uint8_t { NoGenesis, OtherNetwork, DoesNotLink, Invalid };

    static BasicChainError no_genesis() { return BasicChainError(Kind::NoGenesis, 0); }
    static BasicChainError other_network(std::uint64_t height) {
        return BasicChainError(Kind::OtherNetwork, height);
    }
    static BasicChainError does_not_link(std::uint64_t height) {
        return BasicChainError(Kind::DoesNotLink, height);
    }
    static BasicChainError invalid(std::uint64_t height, std::size_t tx, DefError e) {
        BasicChainError c(Kind::Invalid, height);
        c.tx_ = tx;
        c.error_ = std::move(e);
        return c;
    }

    Kind kind() const { return kind_; }
    std::uint64_t height() const { return height_; }
    std::size_t tx() const { return tx_; }
    // The definition's refusal of an Invalid block.
    const std::optional<DefError>& error() const { return error_; }

    // `error_text` shows the definition error.
    template <class Text>
    std::string to_string(Text&& error_text) const {
        switch (kind_) {
        case Kind::NoGenesis: return "the chain does not start with a genesis block";
        case Kind::OtherNetwork: return fmt::format("block {} belongs to another network", height_);
        case Kind::DoesNotLink:
            // A block at height 0 here is a second genesis: there is no block before it to name.
            if (height_ == 0) return "block 0 does not follow the chain: it is a second genesis block";
            return fmt::format("block {} does not follow block {}", height_, height_ - 1);
        case Kind::Invalid:
            return fmt::format("block {}, transaction {}: {}", height_, tx_, error_text(*error_));
        }
        return {};
    }

    friend bool operator==(const BasicChainError&, const BasicChainError&) = default;

private:
    BasicChainError(Kind k, std::uint64_t h) : kind_(k), height_(h) {}
    Kind kind_;
    std::uint64_t height_;
    std::size_t tx_ = 0;
    std::optional<DefError> error_;
};

template <class State>
class BasicChain {
public:
    using Rules = ChainRules<State>;
    using Error = BasicChainError<typename Rules::Error>;
    template <class T>
    using Result = std::expected<T, Error>;

    // Checks the whole list from the genesis on: linkage, networks and every transaction.
    static Result<BasicChain> from_blocks(std::vector<SignedBlock> blocks);

    const std::vector<SignedBlock>& blocks() const { return blocks_; }
    const State& state() const { return state_; }
    std::uint64_t height() const { return blocks_.back().block.height; }
    const NetworkId& network() const { return Rules::network(state_); }

    // Appends one block; on error the chain is exactly as before.
    std::expected<void, Error> append(SignedBlock block);

    HeadRef head() const { return {height(), blocks_.back().id()}; }
    std::vector<HeadRef> locator() const;
    // The height of the first entry, in order, naming a block this chain holds.
    std::optional<std::uint64_t> find_block_by_hash(const std::vector<HeadRef>& entries) const;
    // Blocks from after+1 (or the genesis): the first always, then while the records' total
    // size stays within the budget.
    std::vector<SignedBlock> blocks_after(std::optional<std::uint64_t> after, std::size_t budget) const;
    // Merges received blocks; the chain changes only on Extended and LongerBranch.
    Result<MergeOutcome> merge_blocks(const std::vector<SignedBlock>& received);

    std::string error_text(const Error& e) const { return chain_error_text<State>(e); }

private:
    BasicChain(std::vector<SignedBlock> b, State s) : blocks_(std::move(b)), state_(std::move(s)) {}
    std::expected<void, Error> apply_block(State& target, const SignedBlock& block) const;

    std::vector<SignedBlock> blocks_;  // never empty
    State state_;
};

template <class State>
std::string chain_error_text(const typename BasicChain<State>::Error& e) {
    return e.to_string([](const auto& d) { return ChainRules<State>::error_text(d); });
}

// ---- The operations under their own names ----

template <class State>
auto chain_from_blocks(std::vector<SignedBlock> blocks) {
    return BasicChain<State>::from_blocks(std::move(blocks));
}
template <class State>
auto chain_append_block(BasicChain<State>& chain, SignedBlock block) {
    return chain.append(std::move(block));
}
template <class State>
HeadRef chain_head(const BasicChain<State>& chain) {
    return chain.head();
}
template <class State>
std::vector<HeadRef> chain_locator(const BasicChain<State>& chain) {
    return chain.locator();
}
template <class State>
std::optional<std::uint64_t> find_block_by_hash(const BasicChain<State>& chain,
                                                const std::vector<HeadRef>& entries) {
    return chain.find_block_by_hash(entries);
}
template <class State>
std::vector<SignedBlock> chain_blocks_after(const BasicChain<State>& chain,
                                            std::optional<std::uint64_t> after, std::size_t budget) {
    return chain.blocks_after(after, budget);
}
template <class State>
auto chain_merge_blocks(BasicChain<State>& chain, const std::vector<SignedBlock>& received) {
    return chain.merge_blocks(received);
}

// The owner's next block on top of `chain`: its height and the head's id, in the lowest format
// the transactions need, signed. Whether the definition takes it is for chain_append_block.
template <class State>
SignedBlock chain_next_block(const BasicChain<State>& chain, const crypto::SecretKey& owner,
                             std::uint64_t time_ms, std::vector<Transaction> txs) {
    HeadRef head = chain.head();
    return block_new(owner, head.height + 1, head.hash, time_ms, std::move(txs));
}

// ---- Implementation ----

template <class State>
std::expected<void, typename BasicChain<State>::Error> BasicChain<State>::apply_block(
    State& target, const SignedBlock& sb) const {
    const Block& b = sb.block;
    for (std::size_t i = 0; i < b.txs.size(); ++i) {
        auto r = Rules::apply(target, b.txs[i]);
        if (!r) return std::unexpected(Error::invalid(b.height, i, std::move(r).error()));
    }
    return {};
}

template <class State>
auto BasicChain<State>::from_blocks(std::vector<SignedBlock> blocks) -> Result<BasicChain> {
    if (blocks.empty() || blocks.front().block.height != 0) return std::unexpected(Error::no_genesis());
    std::vector<SignedBlock> rest(std::make_move_iterator(blocks.begin() + 1),
                                  std::make_move_iterator(blocks.end()));
    blocks.resize(1);
    State fresh = Rules::fresh(blocks.front().block.network);
    BasicChain chain(std::move(blocks), std::move(fresh));
    // A fresh definition is only this chain's: its genesis applies in place.
    if (auto r = chain.apply_block(chain.state_, chain.blocks_.front()); !r)
        return std::unexpected(r.error());
    Rules::set_height(chain.state_, 0);
    chain.blocks_.reserve(rest.size() + 1);
    for (auto& b : rest) {
        if (auto r = chain.append(std::move(b)); !r) return std::unexpected(r.error());
    }
    return chain;
}

template <class State>
std::expected<void, typename BasicChain<State>::Error> BasicChain<State>::append(SignedBlock sb) {
    const Block& b = sb.block;
    if (b.network != network()) return std::unexpected(Error::other_network(b.height));
    if (b.height != Rules::height(state_) + 1 || b.prev != blocks_.back().id())
        return std::unexpected(Error::does_not_link(b.height));
    if (b.txs.size() >= 2) {
        State copy = state_;
        if (auto r = apply_block(copy, sb); !r) return r;
        state_ = std::move(copy);
    } else if (auto r = apply_block(state_, sb); !r) {
        return r;  // one transaction: applying it changed nothing
    }
    Rules::set_height(state_, b.height);
    blocks_.push_back(std::move(sb));
    return {};
}

template <class State>
std::vector<HeadRef> BasicChain<State>::locator() const {
    std::vector<HeadRef> out;
    for (std::uint64_t h : locator_heights(height()))
        if (h < blocks_.size()) out.push_back({h, blocks_[h].id()});
    return out;
}

template <class State>
std::optional<std::uint64_t> BasicChain<State>::find_block_by_hash(
    const std::vector<HeadRef>& entries) const {
    for (const auto& e : entries)
        if (e.height < blocks_.size() && blocks_[e.height].id() == e.hash) return e.height;
    return std::nullopt;
}

template <class State>
std::vector<SignedBlock> BasicChain<State>::blocks_after(std::optional<std::uint64_t> after,
                                                         std::size_t budget) const {
    std::vector<SignedBlock> out;
    if (after && *after >= blocks_.size() - 1) return out;
    std::size_t i = after ? static_cast<std::size_t>(*after) + 1 : 0;
    std::size_t total = blocks_[i].record.size();
    out.push_back(blocks_[i]);
    for (++i; i < blocks_.size(); ++i) {
        total += blocks_[i].record.size();
        if (total > budget) break;
        out.push_back(blocks_[i]);
    }
    return out;
}

template <class State>
auto BasicChain<State>::merge_blocks(const std::vector<SignedBlock>& received) -> Result<MergeOutcome> {
    if (received.empty()) return merge::AllHeld{};
    for (const auto& r : received)
        if (r.block.network != network()) return std::unexpected(Error::other_network(r.block.height));
    const std::uint64_t h = height();
    const Block& f = received.front().block;
    if (f.height > h + 1) return merge::Unlinked{};
    if (f.height > 0 && blocks_[f.height - 1].id() != f.prev) return merge::Unlinked{};

    std::size_t x = 0;
    while (x < received.size()) {
        std::uint64_t rh = received[x].block.height;
        if (rh >= blocks_.size() || blocks_[rh] != received[x]) break;
        ++x;
    }
    if (x == received.size()) return merge::AllHeld{};

    const std::uint64_t xh = received[x].block.height;
    if (xh == h + 1) {
        BasicChain copy = *this;
        for (std::size_t i = x; i < received.size(); ++i)
            if (auto r = copy.append(received[i]); !r) return std::unexpected(r.error());
        *this = std::move(copy);
        return merge::Extended{h, height()};
    }
    if (received.back().block.height <= h) return merge::NotLonger{xh};
    // A branch from xh: rebuild from the genesis. A list that skips heights past the chain's
    // end takes only the blocks this chain has, and the rebuild reports the gap.
    std::vector<SignedBlock> branch(blocks_.begin(),
                                    blocks_.begin() + std::min<std::uint64_t>(xh, blocks_.size()));
    branch.insert(branch.end(), received.begin() + x, received.end());
    auto rebuilt = from_blocks(std::move(branch));
    if (!rebuilt) return std::unexpected(rebuilt.error());
    *this = std::move(*rebuilt);
    return merge::LongerBranch{xh, height()};
}

}  // namespace qv::control
