#pragma once
// The parsed `network` owner command: one plain record per subcommand, each field named after the
// argument that fills it. The command line builds these; the owner's operations take them.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "control/types.hpp"

namespace qv::cli {

// The value of an `--ipv4` option: `auto` (the lowest free address) or one IPv4 address.
struct Ipv4Choice {
    std::optional<IpAddr> address;  // absent: `auto`

    static Ipv4Choice automatic() { return {}; }
    static Ipv4Choice of(IpAddr a) { return Ipv4Choice{a}; }
    bool is_auto() const { return !address; }
    friend bool operator==(const Ipv4Choice&, const Ipv4Choice&) = default;
};

struct NetworkCreate {
    std::string name;
    std::optional<IpPrefix> pool;  // IPv4, as typed (host bits included)
    friend bool operator==(const NetworkCreate&, const NetworkCreate&) = default;
};

struct NetworkAdd {
    std::string network;
    std::string node;
    std::optional<std::string> id;
    std::optional<Ipv4Choice> ipv4;
    std::vector<std::string> tags;
    friend bool operator==(const NetworkAdd&, const NetworkAdd&) = default;
};

struct NetworkRemove {
    std::string network;
    std::string node;
    friend bool operator==(const NetworkRemove&, const NetworkRemove&) = default;
};

struct NetworkRoutes {
    std::string network;
    std::string node;
    std::vector<IpPrefix> routes;  // as typed, host bits included
    bool exit = false;
    std::vector<std::string> sets;
    std::vector<control::Destination> leaves_out;
    friend bool operator==(const NetworkRoutes&, const NetworkRoutes&) = default;
};

struct NetworkSet {
    std::string network;
    std::string name;
    std::optional<std::filesystem::path> file;  // absent exactly when `remove` is set
    bool remove = false;
    friend bool operator==(const NetworkSet&, const NetworkSet&) = default;
};

struct NetworkList {
    std::string network;
    bool customers = false;
    friend bool operator==(const NetworkList&, const NetworkList&) = default;
};

struct CustomerAdd {
    std::string network;
    std::string id;
    std::optional<Ipv4Choice> ipv4;
    std::vector<std::string> routers;
    std::vector<std::string> hints;
    friend bool operator==(const CustomerAdd&, const CustomerAdd&) = default;
};

struct CustomerRemove {
    std::string network;
    std::string id;
    friend bool operator==(const CustomerRemove&, const CustomerRemove&) = default;
};

struct CustomerPool {
    std::string network;
    std::optional<IpPrefix> pool;  // absent: `none`, the pool is cleared
    friend bool operator==(const CustomerPool&, const CustomerPool&) = default;
};

using CustomerCommand = std::variant<CustomerAdd, CustomerRemove, CustomerPool>;

struct NetworkCustomer {
    CustomerCommand command;
    friend bool operator==(const NetworkCustomer&, const NetworkCustomer&) = default;
};

struct NetworkPublish {
    std::string network;
    friend bool operator==(const NetworkPublish&, const NetworkPublish&) = default;
};

struct NetworkTicket {
    std::string network;
    std::optional<std::string> contact;
    friend bool operator==(const NetworkTicket&, const NetworkTicket&) = default;
};

// In the order of the subcommands: create, add, remove, routes, set, list, customer, publish,
// ticket.
using NetworkCommand = std::variant<NetworkCreate, NetworkAdd, NetworkRemove, NetworkRoutes, NetworkSet,
                                    NetworkList, NetworkCustomer, NetworkPublish, NetworkTicket>;

}  // namespace qv::cli
