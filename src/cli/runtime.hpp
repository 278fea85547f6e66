#pragma once
// What a command needs of the world besides the daemon's socket: where its output goes, how it
// waits, and which daemon program it runs.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cli/view/primitives.hpp"

namespace qv::cli {

struct CliRuntime {
    ViewOutput out = ViewOutput::standard_output();
    std::function<void(std::string_view)> err;             // a complete text for standard error
    std::function<void(std::chrono::milliseconds)> sleep;  // the waits between pings and between stop queries
    std::string daemon_program = "quorvanetd";             // as daemon_program_path() finds it
};

}  // namespace qv::cli
