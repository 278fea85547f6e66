#include "daemon/gate/forwarding_report.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

bool forwarding_switch_on(const std::filesystem::path& path) {
    (void)path;
    return false;
}

void report_forwarding(const InEffect& before, const InEffect& now, const std::set<std::string>& followed,
                       const ForwardingSwitches& switches) {
    (void)before, (void)now, (void)followed, (void)switches;
}

}  // namespace qv::daemon::gate
