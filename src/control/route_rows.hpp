#pragma once
// Building the rows of one evaluation: each destination's prefixes grouped by equal ways, and
// the rows that another says already dropped. Internal to the computation.

#include <cstdint>
#include <vector>

#include "control/route_context.hpp"
#include "control/route_evaluate.hpp"
#include "control/routes.hpp"

namespace qv::control::route_impl {

struct Dest {
    Destination to;
    std::uint32_t set = none;     // held set index of a Set destination, none when not held
    std::uint32_t direct = none;  // a direct entry with the prefix of a Prefix destination
};

std::vector<Row> build_rows(const Context& cx, const Merged& m, Evaluated& ev, const Mode& mode,
                            const std::vector<Dest>& dests);

}  // namespace qv::control::route_impl
