#pragma once
// The NAT lab of network namespaces, shared with the relay's tests: see relay/support/nat_lab.hpp.

#include "relay/support/nat_lab.hpp"

namespace qv::p2p::testing {

using relay::testing::NatKind;
using relay::testing::NatLab;
using relay::testing::NatLabOptions;

}  // namespace qv::p2p::testing
