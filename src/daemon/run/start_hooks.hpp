#pragma once
// The start-up's hooks as this build has them: the parts not built yet fail with a text saying
// so, and the reload re-reads the configuration file.

#include "daemon/node/node.hpp"

namespace qv::daemon {

StartHooks start_hooks_default();

}  // namespace qv::daemon
