/*
 * Turns each refusal of the definition's rules into one line of English.
 * DefinitionError::to_string visits the held variant with Text, which has one overload per
 * alternative and builds the line from that alternative's fields and from the limits in the
 * header. Nothing here decides whether a rule is broken; the code only words a refusal already
 * made.
 */
#include "control/definition_error.hpp"

#include "base/hex.hpp"

namespace qv::control {
namespace {

using E = DefinitionError;

// Keys are shown as hex, so a 32-byte id takes 64 characters in a message.
std::string id_text(const NodeId& id) { return to_hex(id); }

// There is no catch-all overload, so an alternative added to the variant without a text here fails
// to compile at std::visit instead of showing a wrong message.
struct Text {
    std::string operator()(const E::TooManyNodes&) const {
        return fmt::format("more than {} nodes", max_nodes);
    }
    std::string operator()(const E::BadName& e) const {
        return fmt::format("{} is not a valid name (lowercase letters, digits and inner hyphens)", e.name);
    }
    std::string operator()(const E::BadTags& e) const {
        // The node's name comes from the error and the limit from the constant: for node a1 the
        // text begins "bad tags on a1: at most 16".
        return fmt::format("bad tags on {}: at most {}, each a DNS label", e.node, max_tags);
    }
    std::string operator()(const E::DuplicateNode& e) const {
        return fmt::format("node {} is listed twice", id_text(e.id));
    }
    std::string operator()(const E::DuplicateName& e) const {
        return fmt::format("the name {} is taken", e.name);
    }
    std::string operator()(const E::DuplicateAddress& e) const {
        return fmt::format("the address {} is taken", e.address);
    }
    std::string operator()(const E::NoPool& e) const {
        return fmt::format("{} has an IPv4 address but the network has no IPv4 pool", e.node);
    }
    std::string operator()(const E::PoolHostBits& e) const {
        return fmt::format("the pool {} has host bits set", e.pool);
    }
    std::string operator()(const E::PublicPool& e) const {
        // The ranges are spelled out by hand, unlike the numeric limits, so this text must be kept
        // in step with whatever test raises PublicPool.
        return fmt::format(
            "the pool {} is not inside a private-use range (10/8, 172.16/12, 192.168/16, 100.64/10)", e.pool);
    }
    std::string operator()(const E::NotInPool& e) const {
        return fmt::format("{} is not a host address in the pool {}", e.address, e.pool);
    }
    std::string operator()(const E::NotAMember& e) const {
        return fmt::format("node {} is not a member", id_text(e.id));
    }
    std::string operator()(const E::NoSuchNode& e) const {
        return fmt::format("no node is named {}", e.name);
    }
    std::string operator()(const E::PoolFull& e) const { return fmt::format("the pool {} is full", e.pool); }
    std::string operator()(const E::BadRoute& e) const {
        // The reason follows a colon and has to read on from it, as the constants in namespace
        // reason do: "...: it is listed twice".
        return fmt::format("{} cannot hold the route {}: {}", e.node, e.route, e.reason);
    }
    std::string operator()(const E::TooManyRoutes& e) const {
        return fmt::format("{} holds more than {} routes", e.node, max_routes);
    }
    std::string operator()(const E::PoolsOverlap& e) const {
        return fmt::format("the pools {} and {} overlap: members and customers need ranges of their own",
                           e.members, e.customers);
    }
    std::string operator()(const E::NoCustomerPool&) const { return "the network has no customer pool"; }
    std::string operator()(const E::RoutersAddress& e) const {
        return fmt::format("{} is the routers' own address on the customers' side", e.address);
    }
    std::string operator()(const E::CustomerOutsidePool& e) const {
        return fmt::format("a customer holds {}, which the new customer pool leaves out", e.address);
    }
    std::string operator()(const E::IsAMember& e) const {
        return fmt::format("node {} is a member, so it cannot be a customer", id_text(e.id));
    }
    std::string operator()(const E::IsACustomer& e) const {
        return fmt::format("node {} is a customer, so it cannot be a member", id_text(e.id));
    }
    std::string operator()(const E::DuplicateCustomer& e) const {
        return fmt::format("node {} is a customer already", id_text(e.id));
    }
    std::string operator()(const E::NotACustomer& e) const {
        return fmt::format("node {} is not a customer", id_text(e.id));
    }
    std::string operator()(const E::TooManyCustomers&) const {
        return fmt::format("more than {} customers", max_customers);
    }
    std::string operator()(const E::BadSetName& e) const {
        // The reserved word uplink is part of the literal, so reserving another name means editing
        // this text too.
        return fmt::format(
            "{} is not a set's name (lowercase letters, digits and inner hyphens; not \"uplink\")", e.name);
    }
    std::string operator()(const E::TooManySets&) const { return fmt::format("more than {} sets", max_sets); }
    std::string operator()(const E::NoSuchSet& e) const {
        return fmt::format("the network has no set {}", e.name);
    }
    std::string operator()(const E::SetInUse& e) const {
        // The node is printed first although the struct declares the set first; the fields are
        // picked by name, so the declaration order has no effect here.
        return fmt::format("{} names the set {}: change its announcement first", e.node, e.set);
    }
    std::string operator()(const E::BadAnnouncement& e) const {
        // The destination is text already, so prefixes and set names share this one message.
        return fmt::format("{} cannot announce {}: {}", e.node, e.destination, e.reason);
    }
    std::string operator()(const E::TooManyLeftOut& e) const {
        return fmt::format("{} leaves out more than {} destinations", e.node, max_left_out);
    }
};

}  // namespace

// Builds a new string on each call; callers that need the text repeatedly should keep it.
std::string DefinitionError::to_string() const { return std::visit(Text{}, v_); }

}  // namespace qv::control
