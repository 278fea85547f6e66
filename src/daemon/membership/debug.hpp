#pragma once
// Debug text forms of the membership's values, as the daemon's logs and error reports print
// them. The membership is read on its owner like every other use of it; the watch channels,
// which other threads set, are only tried, never waited for. The node's secret key never
// shows: its field reads "SecretKey(..)".

#include "daemon/config/config.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/membership/links.hpp"
#include "daemon/membership/membership.hpp"
#include "ipc/debug.hpp"
#include "ipc/debug_control.hpp"
#include "streams/stream_exit.hpp"

namespace qv::daemon::debug {

using ipc::debug::Form;
using ipc::debug::Layout;

Form form(const config::Hint& h, Layout layout = Layout::compact);
// Local { hints: [...] }: what this node was told of where members are.
Form local_form(const std::vector<config::Hint>& hints, Layout layout = Layout::compact);
Form form(const LinkRecord& r, Layout layout = Layout::compact);
Form form(const LinkStore& s, Layout layout = Layout::compact);
Form form(const Links& l, Layout layout = Layout::compact);
Form form(const RecordDue& r, Layout layout = Layout::compact);
// Maps and sets keyed by node id print in the ids' byte order, so that a form does not depend
// on hashing.
Form form(const AdmissionTable& t, Layout layout = Layout::compact);
Form form(const Admission& a, Layout layout = Layout::compact);
Form form(const MembershipState& s, Layout layout = Layout::compact);
// On the membership's owner (as every read of its state).
Form form(const Membership& m, Layout layout = Layout::compact);
// StreamExit { me, membership, limits }: the exit holds only a way to read its membership's
// definition, so `membership` prints the definition it reads now (and no key can show). On the
// membership's owner.
Form form(const streams::StreamExit& e, Layout layout = Layout::compact);

}  // namespace qv::daemon::debug
