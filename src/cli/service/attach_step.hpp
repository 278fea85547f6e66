#pragma once
// The step of `attach` that runs while no daemon runs: the checked new configuration takes the
// old one's place, and the daemon program puts the node's membership aside. When it cannot,
// the old configuration goes back.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/runtime.hpp"

namespace qv::cli {

struct AttachStep {
    std::filesystem::path new_config;  // written and checked by the caller
    std::filesystem::path config;
    std::filesystem::path state_dir;
    std::string old_text;  // what goes back when the step fails
};

// The daemon program's lines that begin with "put aside", joined by line feeds; none when no line
// does.
Result<std::optional<std::string>> attach_put_membership_aside(const AttachStep& step, CliRuntime& rt);

}  // namespace qv::cli
