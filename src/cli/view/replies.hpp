#pragma once
// Every reply of the daemon as text: the status view for the status, sentences and tables for the
// rest.

#include <string>

#include "cli/view/primitives.hpp"
#include "ipc/records.hpp"

namespace qv::cli {

void reply_view(ViewOutput& out, const ipc::Reply& reply);
// "joined network {} as {} ({}[, {}]); chain height {}, {} members", without a line feed.
std::string view_join_result(const ipc::JoinInfo& join);
// With `attached_only`, customers that are not connected get no row; the counts are of all.
void view_customers_table(ViewOutput& out, const ipc::CustomersInfo& info, bool attached_only);

}  // namespace qv::cli
