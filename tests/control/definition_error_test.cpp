/*
 * Pins the message of each DefinitionError variant, word for word. A single table pairs one error
 * of each kind with its text, in the order of the variant's alternatives, and one loop checks the
 * index and the ways to get the text. A new, removed or moved alternative therefore needs the same
 * change in the table.
 */
#include "control/definition_error.hpp"

#include <gtest/gtest.h>

#include "control/support/control_values.hpp"

namespace qv::control {
namespace {

using test::A;
using test::P;
using E = DefinitionError;

// Fills all the bytes with one value, so the id prints as one pair of hex digits repeated.
NodeId id_of(std::uint8_t b) {
    NodeId id;
    id.fill(b);
    return id;
}

TEST(DefinitionErrorText, EveryVariantInIndexOrder) {
    // An id prints as 64 hex digits, two for each of its 32 bytes. Only the first byte differs
    // (0xab, the rest 0xaa), so the text also shows that byte 0 is printed first.
    const std::string ab = std::string(64, 'a').replace(0, 2, "ab");
    NodeId idab = id_of(0xaa);
    idab[0] = 0xab;
    struct Case {
        DefinitionError error;
        std::string text;
    };
    const Case cases[] = {
        {E::TooManyNodes{}, "more than 1000 nodes"},
        {E::BadName{"Relay"}, "Relay is not a valid name (lowercase letters, digits and inner hyphens)"},
        {E::BadTags{"relay"}, "bad tags on relay: at most 16, each a DNS label"},
        {E::DuplicateNode{idab}, "node " + ab + " is listed twice"},
        {E::DuplicateName{"relay"}, "the name relay is taken"},
        {E::DuplicateAddress{A("10.1.0.1")}, "the address 10.1.0.1 is taken"},
        {E::NoPool{"relay"}, "relay has an IPv4 address but the network has no IPv4 pool"},
        {E::PoolHostBits{P("10.1.0.1/16")}, "the pool 10.1.0.1/16 has host bits set"},
        {E::PublicPool{P("8.8.0.0/16")},
         "the pool 8.8.0.0/16 is not inside a private-use range (10/8, 172.16/12, 192.168/16, 100.64/10)"},
        {E::NotInPool{A("10.2.0.1"), P("10.1.0.0/16")},
         "10.2.0.1 is not a host address in the pool 10.1.0.0/16"},
        {E::NotAMember{idab}, "node " + ab + " is not a member"},
        {E::NoSuchNode{"gate"}, "no node is named gate"},
        {E::PoolFull{P("10.1.0.0/30")}, "the pool 10.1.0.0/30 is full"},
        {E::BadRoute{"relay", P("fd00:1::/32"), "it lies inside the overlay"},
         "relay cannot hold the route fd00:1::/32: it lies inside the overlay"},
        {E::TooManyRoutes{"relay"}, "relay holds more than 16 routes"},
        {E::PoolsOverlap{P("10.0.0.0/8"), P("10.64.0.0/16")},
         "the pools 10.0.0.0/8 and 10.64.0.0/16 overlap: members and customers need ranges of their own"},
        {E::NoCustomerPool{}, "the network has no customer pool"},
        {E::RoutersAddress{A("100.64.0.1")}, "100.64.0.1 is the routers' own address on the customers' side"},
        {E::CustomerOutsidePool{A("100.64.0.9")},
         "a customer holds 100.64.0.9, which the new customer pool leaves out"},
        {E::IsAMember{idab}, "node " + ab + " is a member, so it cannot be a customer"},
        {E::IsACustomer{idab}, "node " + ab + " is a customer, so it cannot be a member"},
        {E::DuplicateCustomer{idab}, "node " + ab + " is a customer already"},
        {E::NotACustomer{idab}, "node " + ab + " is not a customer"},
        {E::TooManyCustomers{}, "more than 50000 customers"},
        {E::BadSetName{"uplink"},
         "uplink is not a set's name (lowercase letters, digits and inner hyphens; not \"uplink\")"},
        {E::TooManySets{}, "more than 64 sets"},
        {E::NoSuchSet{"web"}, "the network has no set web"},
        {E::SetInUse{"web", "relay"}, "relay names the set web: change its announcement first"},
        {E::BadAnnouncement{"relay", "web", "it is listed twice"},
         "relay cannot announce web: it is listed twice"},
        {E::TooManyLeftOut{"relay"}, "relay leaves out more than 16 destinations"},
    };
    // Together with the index check in the loop, equal counts prove that each alternative has
    // exactly one row. A mismatch stops the test here, before rows are compared one by one.
    ASSERT_EQ(std::size(cases), std::variant_size_v<E::Variant>);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].error.index(), i);
        // to_string, the fmt formatter and the joined text of the general error must agree, so a
        // message reads the same whichever way it is reported.
        EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
        EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
        EXPECT_EQ(cases[i].error.to_error().joined(), cases[i].text);
    }
}

}  // namespace
}  // namespace qv::control
