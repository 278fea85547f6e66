#pragma once
// Debug text forms of the network control model's values, as the daemon's logs and error
// reports print them: Node { id: PublicKey(…), name: "a", ... }, AddNode(Node { ... }).

#include "control/block.hpp"
#include "control/definition.hpp"
#include "control/node.hpp"
#include "control/transaction.hpp"
#include "ipc/debug.hpp"

namespace qv::ipc::debug {

Form form(const control::Destination& d, Layout layout = Layout::compact);
Form form(const control::Node& n, Layout layout = Layout::compact);
Form form(const control::Transaction& t, Layout layout = Layout::compact);
Form form(const control::Block& b, Layout layout = Layout::compact);
// `by_id` in the byte order of the ids, so that the form does not depend on hashing.
Form form(const control::Customers& c, Layout layout = Layout::compact);
Form form(const control::Definition& d, Layout layout = Layout::compact);

}  // namespace qv::ipc::debug
