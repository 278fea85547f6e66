#pragma once
// Chain text: one block per line, each line the lower-case unpadded base32 of the block's
// complete record. Readers also take CRLF line ends, a last line without its line feed, white
// space around the base32, blank lines, "#" comment lines and either case. This one text is the
// stored chain file, the configured chain file, the owner's published blocks and the chain reply.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base32.hpp"
#include "base/text.hpp"
#include "control/block.hpp"
#include "control/chain.hpp"
#include "control/record.hpp"

namespace qv::control {

// Lower-case RFC 4648 base32 without padding.
using qv::base32_encode;

// Trims white space, then decodes RFC 4648 base32 strictly in either case: no padding, no
// white space inside, a length that whole bytes give, unused trailing bits zero.
RecordResult<Bytes> base32_decode_relaxed(std::string_view text);

// One lower-case line per block, each ended by a line feed; the stored record bytes as read.
std::string chain_to_text(const std::vector<SignedBlock>& blocks);

// Every block line in order, each read and checked as a block record; the first line that
// fails ends the reading with its error and nothing is kept.
RecordResult<std::vector<SignedBlock>> blocks_from_text(std::string_view text);

// The error of chain_from_text: a line that is not a block, or blocks that do not make a chain.
// Displays as the held error's text.
template <class ChainErr>
class BasicChainLoadError {
public:
    static BasicChainLoadError line(RecordError e) { return BasicChainLoadError(std::move(e)); }
    static BasicChainLoadError build(ChainErr e) { return BasicChainLoadError(std::move(e)); }

    bool is_line() const { return v_.index() == 0; }
    const RecordError& line_error() const { return std::get<0>(v_); }
    const ChainErr& build_error() const { return std::get<1>(v_); }
    // The decode error behind a Malformed line, the one cause this error reports.
    std::optional<DecodeError> source() const {
        return is_line() ? line_error().decode_error() : std::nullopt;
    }

    friend bool operator==(const BasicChainLoadError&, const BasicChainLoadError&) = default;

private:
    explicit BasicChainLoadError(RecordError e) : v_(std::in_place_index<0>, std::move(e)) {}
    explicit BasicChainLoadError(ChainErr e) : v_(std::in_place_index<1>, std::move(e)) {}
    std::variant<RecordError, ChainErr> v_;
};

template <class State>
using ChainLoadErrorOf = BasicChainLoadError<typename BasicChain<State>::Error>;

template <class State>
std::string chain_load_error_text(const ChainLoadErrorOf<State>& e) {
    return e.is_line() ? e.line_error().to_string() : chain_error_text<State>(e.build_error());
}

// Reads the blocks and builds the chain from its genesis, checking everything on the way.
template <class State>
std::expected<BasicChain<State>, ChainLoadErrorOf<State>> chain_from_text(std::string_view text) {
    auto blocks = blocks_from_text(text);
    if (!blocks) return std::unexpected(ChainLoadErrorOf<State>::line(std::move(blocks).error()));
    auto chain = chain_from_blocks<State>(std::move(*blocks));
    if (!chain) return std::unexpected(ChainLoadErrorOf<State>::build(std::move(chain).error()));
    return std::move(*chain);
}

}  // namespace qv::control
