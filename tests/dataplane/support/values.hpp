#pragma once
// Short spellings for the data-plane tests' tables.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/ip.hpp"
#include "control/support/control_values.hpp"
#include "dataplane/reassembly.hpp"
#include "p2p/types.hpp"

namespace qv::dataplane::test {

using control::test::A;
using control::test::P;

// A node id whose first byte is `first` and whose other bytes are `rest`.
inline p2p::NodeId Id(std::uint8_t first, std::uint8_t rest = 0) {
    p2p::NodeId id;
    id.fill(rest);
    id[0] = first;
    return id;
}

// A monotonic instant at `ms` milliseconds of a clock the test moves by hand.
inline MonoTime T(std::int64_t ms) {
    return MonoTime{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

}  // namespace qv::dataplane::test
