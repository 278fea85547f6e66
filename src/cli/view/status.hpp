#pragma once
// `quorvanet status` as text: one aspect of the node per line, an 11-character label column on the
// left and the value on the right. Every combination of present and absent fields has its text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/view/primitives.hpp"
#include "control/network_id.hpp"
#include "ipc/records.hpp"

namespace qv::cli {

void status_view(ViewOutput& out, const ipc::NodeInfo& node);
// The "left" lines of the networks this node left and the "detached" line of a kept attachment.
void view_left_attachment(ViewOutput& out, const ipc::NodeInfo& node);
// "UDP over IPv4 yes, over IPv6 no; a captive portal; nearest relay ..."
std::string view_net_report(const ipc::NetInfo& net);
// "name value" pairs joined by ", ", each name without the leading occurrences of `remove`.
std::string view_counter_list(const std::vector<ipc::Counter>& counters, std::string_view remove);
// "direct", "relay" or "other".
std::string_view view_path_kind(ipc::PathKind kind);
// Whether the daemon whose status this is belongs to the network (its id, lower-case hex).
bool status_names_network(const control::NetworkId& network, const ipc::NodeInfo* node);

}  // namespace qv::cli
