/*
 * Holds the chain code that does not depend on the definition type: coding of head references, the
 * choice of locator heights and the text of merge outcomes. BasicChain::locator pairs the heights
 * with block ids.
 */
#include "control/chain.hpp"

namespace qv::control {

void write_head_ref(Encoder& e, const HeadRef& h) { e.varint(h.height).array32(h.hash); }

Decoded<HeadRef> read_head_ref(Decoder& d) {
    HeadRef h;
    QV_TRY(h.height, d.u64());
    QV_TRY(h.hash, d.array32());
    return h;
}

std::vector<std::uint64_t> locator_heights(std::uint64_t h) {
    std::vector<std::uint64_t> out;
    std::uint64_t step = 1;
    for (int taken = 0;; ++taken) {
        out.push_back(h);
        if (h == 0) break;
        // Clamps to 0 instead of wrapping, so the genesis always ends the list.
        h = h > step ? h - step : 0;
        // From 10 the result is 10, 9, 8, 6, 2, 0. The bound stops doubling at 2^63, before step
        // could overflow to 0.
        if (taken >= 1 && step <= (std::uint64_t{1} << 62)) step *= 2;  // steps 1, 1, 2, 4, ...
    }
    return out;
}

std::string to_string(const MergeOutcome& o) {
    struct V {
        std::string operator()(const merge::AllHeld&) const { return "all held"; }
        std::string operator()(const merge::Extended& e) const {
            return fmt::format("extended from {} to {}", e.from, e.to);
        }
        std::string operator()(const merge::LongerBranch& l) const {
            return fmt::format("longer branch at {} to {}", l.at, l.height);
        }
        std::string operator()(const merge::NotLonger& n) const {
            return fmt::format("not longer, at {}", n.at);
        }
        std::string operator()(const merge::Unlinked&) const { return "unlinked"; }
    };
    return std::visit(V{}, o);
}

}  // namespace qv::control
