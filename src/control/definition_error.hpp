/*
 * Declares the ways a change to a definition can be refused, and the size limits that go with
 * them. DefinitionRefusals holds one small struct per refusal and the variant that lists them;
 * DefinitionError inherits its names and takes storage and constructors from VariantError. A
 * refusal is thus made as one struct, carried as a DefinitionError, compared by value, and worded
 * by to_string or by the fmt formatter at the end.
 */
#pragma once
// The refusals of the definition's rules. Each variant's position is its index (the owner tools
// show the same texts), so the order of the alternatives must not change.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/types.hpp"
#include "control/variant_error.hpp"

namespace qv::control {

// Limits of a definition; the error texts are filled in from these same constants.
inline constexpr std::size_t max_nodes = 1000;
// A count equal to the limit is still within it: the texts say "more than", so 50000 customers fit
// and the next one is refused.
inline constexpr std::size_t max_customers = 50000;
inline constexpr std::size_t max_sets = 64;
inline constexpr std::size_t max_tags = 16;
// Both kinds share one allowance: ten prefixes and six set names already fill it.
inline constexpr std::size_t max_routes = 16;    // prefixes plus set names let out, per node
inline constexpr std::size_t max_left_out = 16;  // left-out destinations, per node

// The refusals, in the order of their indexes.
struct DefinitionRefusals {
    // Carries no data, since the text needs only the constant; two values of it are therefore
    // always equal.
    struct TooManyNodes {
        // std::variant compares two values of the same alternative with that alternative's own ==,
        // so each refusal struct declares one.
        bool operator==(const TooManyNodes&) const = default;
    };
    struct BadName {
        std::string name;
        bool operator==(const BadName&) const = default;
    };
    struct BadTags {
        std::string node;
        bool operator==(const BadTags&) const = default;
    };
    // Identified by key and not by name; DuplicateName below covers a clash of names between
    // nodes.
    struct DuplicateNode {
        NodeId id;
        bool operator==(const DuplicateNode&) const = default;
    };
    struct DuplicateName {
        std::string name;
        bool operator==(const DuplicateName&) const = default;
    };
    struct DuplicateAddress {
        IpAddr address;
        bool operator==(const DuplicateAddress&) const = default;
    };
    struct NoPool {
        std::string node;
        bool operator==(const NoPool&) const = default;
    };
    struct PoolHostBits {
        IpPrefix pool;
        bool operator==(const PoolHostBits&) const = default;
    };
    struct PublicPool {
        IpPrefix pool;
        bool operator==(const PublicPool&) const = default;
    };
    // Holds the pool as well as the address, because the message has to show which range the
    // address failed to fit.
    struct NotInPool {
        IpAddr address;
        IpPrefix pool;
        bool operator==(const NotInPool&) const = default;
    };
    struct NotAMember {
        NodeId id;
        bool operator==(const NotAMember&) const = default;
    };
    // The counterpart of NotAMember for lookups by name: it can only repeat the name asked for, as
    // there is no id to show.
    struct NoSuchNode {
        std::string name;
        bool operator==(const NoSuchNode&) const = default;
    };
    struct PoolFull {
        IpPrefix pool;
        bool operator==(const PoolFull&) const = default;
    };
    // The strings are owned copies, so the error stays valid after the node and the definition it
    // speaks of are gone.
    struct BadRoute {
        std::string node;
        IpPrefix route;
        std::string reason;
        bool operator==(const BadRoute&) const = default;
    };
    struct TooManyRoutes {
        std::string node;
        bool operator==(const TooManyRoutes&) const = default;
    };
    struct PoolsOverlap {
        IpPrefix members;
        IpPrefix customers;
        bool operator==(const PoolsOverlap&) const = default;
    };
    struct NoCustomerPool {
        bool operator==(const NoCustomerPool&) const = default;
    };
    struct RoutersAddress {
        IpAddr address;
        bool operator==(const RoutersAddress&) const = default;
    };
    struct CustomerOutsidePool {
        IpAddr address;
        bool operator==(const CustomerOutsidePool&) const = default;
    };
    struct IsAMember {
        NodeId id;
        bool operator==(const IsAMember&) const = default;
    };
    struct IsACustomer {
        NodeId id;
        bool operator==(const IsACustomer&) const = default;
    };
    struct DuplicateCustomer {
        NodeId id;
        bool operator==(const DuplicateCustomer&) const = default;
    };
    struct NotACustomer {
        NodeId id;
        bool operator==(const NotACustomer&) const = default;
    };
    struct TooManyCustomers {
        bool operator==(const TooManyCustomers&) const = default;
    };
    struct BadSetName {
        std::string name;
        bool operator==(const BadSetName&) const = default;
    };
    struct TooManySets {
        bool operator==(const TooManySets&) const = default;
    };
    struct NoSuchSet {
        std::string name;
        bool operator==(const NoSuchSet&) const = default;
    };
    // Two strings side by side: a braced initializer must give the set first and the node second,
    // and swapping them compiles without complaint but yields a misleading message.
    struct SetInUse {
        std::string set;
        std::string node;
        bool operator==(const SetInUse&) const = default;
    };
    // Three strings in a row, so the order in an initializer matters here too: node, destination,
    // reason.
    struct BadAnnouncement {
        std::string node;
        std::string destination;  // the destination's text form
        std::string reason;
        bool operator==(const BadAnnouncement&) const = default;
    };
    struct TooManyLeftOut {
        std::string node;
        bool operator==(const TooManyLeftOut&) const = default;
    };

    using Alternatives =
        std::variant<TooManyNodes, BadName, BadTags, DuplicateNode, DuplicateName, DuplicateAddress, NoPool,
                     PoolHostBits, PublicPool, NotInPool, NotAMember, NoSuchNode, PoolFull, BadRoute,
                     TooManyRoutes, PoolsOverlap, NoCustomerPool, RoutersAddress, CustomerOutsidePool,
                     IsAMember, IsACustomer, DuplicateCustomer, NotACustomer, TooManyCustomers, BadSetName,
                     TooManySets, NoSuchSet, SetInUse, BadAnnouncement, TooManyLeftOut>;

    // The struct has no data members, so this always yields true. It exists because the defaulted
    // comparison of DefinitionError also compares its base classes and would be deleted if this
    // base had no ==.
    bool operator==(const DefinitionRefusals&) const = default;
};

// Inheriting DefinitionRefusals lets callers write DefinitionError::BadName and the like, while
// VariantError receives both this class and the list of alternatives as template arguments.
class DefinitionError : public DefinitionRefusals,
                        public VariantError<DefinitionError, DefinitionRefusals::Alternatives> {
public:
    using VariantError::VariantError;

    std::string to_string() const;

    // Compares the bases in turn; the refusals base always matches, so the result rests on
    // VariantError.
    friend bool operator==(const DefinitionError&, const DefinitionError&) = default;
};

// Fixed reasons of BadRoute and BadAnnouncement.
namespace reason {
// These are clauses whose "it" is the route or destination named just before the colon in the
// message. As character arrays they convert to the std::string reason fields.
inline constexpr char host_bits[] = "it has host bits set";
inline constexpr char inside_overlay[] = "it lies inside the overlay";
inline constexpr char listed_twice[] = "it is listed twice";
inline constexpr char left_out_twice[] = "it is left out twice";
inline constexpr char let_and_left_out[] = "it is both let out and left out";
inline constexpr char nothing_let_out[] = "it leaves out of nothing: it lets nothing out";
}  // namespace reason

}  // namespace qv::control

// Lets a DefinitionError be passed straight to fmt::format. The format options are parsed by the
// string_view formatter, so width and alignment work as for text.
template <>
struct fmt::formatter<qv::control::DefinitionError> : fmt::formatter<std::string_view> {
    // The temporary string from to_string lives until the full expression ends, so the view taken
    // of it stays valid while it is being written.
    auto format(const qv::control::DefinitionError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
