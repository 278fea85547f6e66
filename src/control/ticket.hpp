#pragma once
// Join and access tickets: one line of text that gives a node what it needs to enter a network.
// A join ticket names the network and a member to contact; an access ticket names the network,
// a customer device's IPv4 address in its pool and the routers the device attaches to. Both are
// a case-insensitive prefix followed by base32.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/socket_addr.hpp"
#include "control/types.hpp"

namespace qv::control {

inline constexpr std::size_t access_ticket_max_size = 8192;
inline constexpr std::size_t ticket_routers_max = 16;
inline constexpr std::size_t ticket_router_direct_max = 8;

struct JoinTicket {
    NetworkId network{};
    NodeId contact{};
    friend bool operator==(const JoinTicket&, const JoinTicket&) = default;
};

struct TicketError {
    static constexpr std::string_view text = "not a quorvanet join ticket";
    std::string to_string() const { return std::string(text); }
    Error to_error() const { return Error(to_string()); }
    friend bool operator==(const TicketError&, const TicketError&) = default;
};

struct TicketRouter {
    std::string name;
    NodeId id{};
    std::optional<std::string> relay;  // the relay server's URL as text
    std::vector<SocketAddr> direct;
    friend bool operator==(const TicketRouter&, const TicketRouter&) = default;
};

struct AccessTicket {
    NetworkId network{};
    std::optional<IpPrefix> ipv4;  // the device's address with its pool's length
    std::vector<TicketRouter> routers;
    friend bool operator==(const AccessTicket&, const AccessTicket&) = default;
};

struct AccessTicketError {
    std::string reason;
    std::string to_string() const { return "not a quorvanet access ticket: " + reason; }
    Error to_error() const { return Error(to_string()); }
    friend bool operator==(const AccessTicketError&, const AccessTicketError&) = default;
};

std::expected<JoinTicket, TicketError> join_ticket_parse(std::string_view text);
std::expected<AccessTicket, AccessTicketError> access_ticket_parse(std::string_view text);
// The first broken rule's reason, or none.
std::optional<std::string> router_list_check(const std::vector<TicketRouter>& routers);

// The owner tools' side: the text forms the readers take ("qvjoin…", "qvaccess…", lower case).
std::string join_ticket_to_text(const JoinTicket& t);
Bytes access_ticket_body(const AccessTicket& t);
std::string access_ticket_to_text(const AccessTicket& t);

}  // namespace qv::control
