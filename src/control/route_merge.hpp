#pragma once
// The one merge of every source of a computation in prefix order (a k-way merge over a binary
// heap), which evaluates each entry for deciding as it goes. Internal to the computation.

#include <optional>

#include "control/route_context.hpp"
#include "control/route_evaluate.hpp"

namespace qv::control::route_impl {

struct Decided {
    Merged merged;
    Evaluated decided;  // the deciding evaluation
};
// The merged entries and their deciding evaluation, or none when a held set turns out not to
// be in prefix order (the caller then orders the sets and merges again).
std::optional<Decided> merge(const Context& cx, const Mode& deciding, const Mode& carrying);

}  // namespace qv::control::route_impl
