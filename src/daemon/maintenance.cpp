#include "daemon/maintenance.hpp"

#include <ostream>

#include "base/hex.hpp"
#include "daemon/config/load.hpp"
#include "daemon/state.hpp"

namespace qv::daemon {

Status maintenance_id(const std::filesystem::path& state_dir, std::ostream& out) {
    QV_TRY(auto key, identity_load_or_create(state_dir / "node.key"));
    auto id = key.public_key();
    out << to_hex(id) << '\n' << std::flush;
    return {};
}

Status maintenance_check(const std::filesystem::path& config, std::ostream& out) {
    QV_TRY_VOID(config::config_load_file(config));
    out << config.string() << ": a configuration quorvanetd runs with\n" << std::flush;
    return {};
}

}  // namespace qv::daemon
