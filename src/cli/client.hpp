#pragma once
// The API client's transport: one connection to the daemon's Unix socket, one request line
// written, one reply line read, the connection closed. Nothing is kept between calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::cli {

// How an exchange failed. The caller tells a slow daemon (timed_out) from one it cannot reach
// (every other kind).
enum class IoKind { timed_out, unexpected_eof, invalid_data, invalid_input, write_zero, os };

struct IoFailure {
    IoKind kind = IoKind::os;
    std::string text;  // for `os`: the system's message and "(os error N)"
    friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

// A time limit on each blocking read and each blocking write; never zero.
struct Limit {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const Limit&, const Limit&) = default;
};

inline constexpr std::size_t kLongestSocketPath = 107;
inline constexpr std::size_t kReadStep = 8192;
inline constexpr std::size_t kReplyBudget = 64 * 1024 * 1024;

// The daemon's state directory when nothing else names one.
inline std::filesystem::path cli_default_state_dir() { return "/var/lib/quorvanet"; }

// Writes `line` (one request, line feed included) and returns the reply's first line, without
// its line feed. Bytes after the first line feed are dropped; a reply longer than the budget is
// cut there (its reader then refuses it).
std::expected<std::string, IoFailure> exchange_line(const std::filesystem::path& socket,
                                                    std::string_view line, Limit limit);

}  // namespace qv::cli
