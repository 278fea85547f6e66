#pragma once
// Debug text forms of the network control model's values, as the daemon's logs and error
// reports print them: Node { id: PublicKey(…), name: "a", ... }, AddNode(Node { ... }).

#include "control/block.hpp"
#include "control/chain.hpp"
#include "control/definition.hpp"
#include "control/definition_error.hpp"
#include "control/encoding.hpp"
#include "control/gossip.hpp"
#include "control/network_chain.hpp"
#include "control/network_id.hpp"
#include "control/node.hpp"
#include "control/prefix_set.hpp"
#include "control/record.hpp"
#include "control/ticket.hpp"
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

// Signed(Block { ... }): the block alone; its record bytes say nothing the block does not.
Form form(const control::SignedBlock& b, Layout layout = Layout::compact);
Form form(const control::HeadRef& h, Layout layout = Layout::compact);
Form form(const control::Chain& c, Layout layout = Layout::compact);
Form form(const control::Announce& a, Layout layout = Layout::compact);

// The errors, each as the variant it holds: BadName("x"), Invalid { height: 3, tx: 0, error: ... }.
Form form(const control::DefinitionError& e, Layout layout = Layout::compact);
Form form(const control::ChainError& e, Layout layout = Layout::compact);
// The decoder's failure kind by its bare name: UnexpectedEnd, BadVarint, ...
Form form(const control::DecodeError& e, Layout layout = Layout::compact);
Form form(const control::RecordError& e, Layout layout = Layout::compact);
// A chain file's failure: Record(...) for a line that is no block, Chain(...) for blocks that
// make no chain.
Form form(const control::ChainLoadError& e, Layout layout = Layout::compact);
Form form(const control::SetFileError& e, Layout layout = Layout::compact);
Form form(const control::TicketError& e, Layout layout = Layout::compact);
Form form(const control::AccessTicketError& e, Layout layout = Layout::compact);
Form form(const control::ParseNetworkIdError& e, Layout layout = Layout::compact);

}  // namespace qv::ipc::debug
