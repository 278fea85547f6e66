#pragma once
// Debug text forms of name resolution's values: the `[resolver]` section, the DNS front and the
// view service with their state, and the servers the gate runs. Every lock is only tried: a
// value held elsewhere (a lookup holding the cache) shows `data: "<locked>"`, and a form never
// waits.

#include "daemon/config/config.hpp"
#include "daemon/gate/resolver.hpp"
#include "dns/front.hpp"
#include "dns/start.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

Form form(const config::Resolver& r, Layout layout = Layout::compact);
// Here, or Router("r1").
Form form(const dns::View& v, Layout layout = Layout::compact);
Form form(const dns::Settings& s, Layout layout = Layout::compact);
// Ranges { v4: [(first, last), ..], v6: [..] }, the addresses as numbers.
Form form(const dns::SetRanges& r, Layout layout = Layout::compact);
Form form(const dns::Sets& s, Layout layout = Layout::compact);
Form form(const dns::Key& k, Layout layout = Layout::compact);
Form form(const dns::Origin& o, Layout layout = Layout::compact);
Form form(const dns::Entry& e, Layout layout = Layout::compact);
// Entries in their use order.
Form form(const dns::Cache& c, Layout layout = Layout::compact);
Form form(dns::Front& f, Layout layout = Layout::compact);
Form form(dns::ViewService& v, Layout layout = Layout::compact);
Form form(const dns::FrontServer& s, Layout layout = Layout::compact);
Form form(const dns::ViewServer& s, Layout layout = Layout::compact);
// Front(FrontServer { .. }) or Views(ViewServer { .. }); None when the gate runs neither.
Form form(const gate::GateResolver& r, Layout layout = Layout::compact);

}  // namespace qv::daemon::debug
