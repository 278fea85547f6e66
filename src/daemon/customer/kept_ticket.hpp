#pragma once
// The registrar's newest ticket for this device, kept in the state folder as "access.ticket":
// a comment line, then exactly four TOML keys in this order: ticket, fetched, registrar,
// in_place_of. Written whole through a temporary sibling, "access.partial", fsynced and renamed,
// so a kill or a power loss leaves the old ticket or the new one; read bounded, regular files
// only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qv::daemon::customer {

inline constexpr std::string_view kKeptTicketComment =
    "# quorvanetd's: the registrar's newest ticket for this device (ADR 0036, stage 2)";
// A ticket is at most 8192 bytes; the record around it is a few hundred more.
inline constexpr std::size_t kKeptTicketLimit = 16 * 1024;

struct KeptTicket {
    std::string ticket;
    std::uint64_t fetched = 0;  // whole seconds since the Unix epoch
    std::string registrar;
    std::vector<std::string> in_place_of;
    friend bool operator==(const KeptTicket&, const KeptTicket&) = default;
};

// The whole file's text.
std::string kept_ticket_text(const KeptTicket& kept);

// The record from the file's text. Any other key, a missing or repeated key, a value of another
// type, or a `fetched` past the last time this system can represent fails.
Result<KeptTicket> kept_ticket_parse(std::string_view text);

// The temporary sibling the writer uses.
std::filesystem::path kept_ticket_partial(const std::filesystem::path& path);

// Replaces `path` by the record; the error carries "writing {path}".
Status kept_ticket_write(const std::filesystem::path& path, const KeptTicket& kept);

}  // namespace qv::daemon::customer
