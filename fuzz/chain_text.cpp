// The chain-text reader on arbitrary text: lines, base32, block records and building the
// chain from them with the definition's rules. Nothing may crash; what reads must write back
// to text that reads as the same blocks.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/chain_text.hpp"
#include "control/network_chain.hpp"

using namespace qv;
using namespace qv::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto blocks = blocks_from_text(text);
    if (!blocks) return 0;
    std::string again = chain_to_text(*blocks);
    auto reread = blocks_from_text(again);
    if (!reread || *reread != *blocks) std::abort();
    auto chain = chain_from_text<Definition>(text);
    if (chain) {
        if (chain_to_text(chain->blocks()) != again) std::abort();
        (void)chain_locator(*chain);
    } else {
        (void)chain_load_error_text<Definition>(chain.error());
    }
    return 0;
}
