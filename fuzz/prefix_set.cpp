// The set reader and the hash and network id parsers on arbitrary text: every input ends in a
// set or in one of the reader's errors; an accepted set's canonical text reads back to the same
// prefixes and hash, and the hash is BLAKE3 of that text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/network_id.hpp"
#include "control/prefix_set.hpp"
#include "crypto/blake3.hpp"

using namespace qv;
using namespace qv::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto set = prefix_set_parse(text)) {
        const std::string canonical = prefix_set_text(set->prefixes);
        if (set->hash != crypto::blake3(as_bytes(canonical))) std::abort();
        auto again = prefix_set_parse(canonical);
        if (!again || again->prefixes != set->prefixes || again->hash != set->hash) std::abort();
        for (std::size_t i = 1; i < set->prefixes.size(); ++i) {
            if (!(set->prefixes[i - 1] < set->prefixes[i])) std::abort();
        }
    } else if (set.error().to_string().empty()) {
        std::abort();
    }
    if (auto h = set_hash_parse(text); h && hash_to_hex(*h) != text) std::abort();
    if (auto id = network_id_parse(text); id && network_id_to_text(*id).size() != 64) std::abort();
    return 0;
}
