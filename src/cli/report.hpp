#pragma once
// `quorvanet report`: one plain-text report for testers to send in: the system, the daemon's
// status and network check, its peers, pings to the members its routes go through, and the last
// hour of the service's log. Every step that cannot be done says so in its place; only a
// standard output that cannot be written ends it early.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_run.hpp"
#include "cli/runtime.hpp"

namespace qv::cli {

// Without `is_private` each line goes out as it is made; with it the whole report is collected,
// its home folders and addresses redacted, and written once at the end.
void report_command(const std::filesystem::path& socket, const std::string& unit, bool is_private,
                    CliRuntime& rt);

// The program's standard output, decoded with invalid bytes replaced and trailing white space
// removed, when it ran and exited with 0; none otherwise. Its standard error is dropped.
std::optional<std::string> report_run_capture(const CommandLine& command);

// "YYYY-MM-DD HH:MM" in UTC for seconds since the epoch (a time before it counts as 0).
std::string report_time_stamp(std::int64_t unix_seconds);

// A relay's latency as the report writes it: 1.23ms below 10 ms, 12ms from there.
std::string report_latency(std::uint64_t micros);

// The value of the PRETTY_NAME line of an os-release text, none without one.
std::optional<std::string> report_pretty_name(std::string_view os_release);

// The nameserver entries of a resolv.conf text, two spaces apart, or "none".
std::string report_resolvers(std::string_view resolv_conf);

}  // namespace qv::cli
