/*
 * Pins the text helpers of the owner commands: reading a node ID argument, writing a member's
 * routes as one line, and laying out table rows. The helpers are called directly with values built
 * in place, with no daemon involved. Results are compared as exact strings or IDs, so order,
 * spacing and wording are part of what is checked.
 */
#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "cli/owner/listing.hpp"
#include "cli/owner/text.hpp"
#include "cli/support/owner_fixture.hpp"

namespace qv::cli {
namespace {

using namespace test;

TEST(ParseNodeIdArg, TakesLowerCaseHexOrBase32OfAKey) {
    auto id = new_node_id();
    EXPECT_EQ(parse_node_id_arg(to_hex(id)), id);
    std::string b32 = base32_encode(id);
    EXPECT_EQ(parse_node_id_arg(b32), id);
    for (auto& c : b32) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_node_id_arg(b32), id);

    // Hex is taken in lower case only, while base32 passes in either case.
    std::string upper_hex = to_hex(id);
    for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Not a point: y = 2^255 - 1 is no canonical coordinate.
    const std::string not_a_key = "ff" + std::string(60, 'f') + "7f";
    for (const std::string& bad :
         {upper_hex, std::string("abc"), std::string(), not_a_key, std::string("x\ny")}) {
        auto r = parse_node_id_arg(bad);
        ASSERT_FALSE(r) << bad;
        // The outermost message quotes the input with its controls escaped, so the line break in
        // "x\ny" does not split it.
        EXPECT_EQ(r.error().chain().front(), "bad node ID " + escape_controls(bad));
    }
    EXPECT_EQ(parse_node_id_arg(not_a_key).error().root(), "it is not an Ed25519 public key");
}

TEST(MemberRoutesText, ExitFirstThenPrefixesThenSetsThenWhatIsLeftOut) {
    control::Node n;
    EXPECT_EQ(member_routes_text(n), "");
    n.routes = {P("10.1.0.0/16"), P("0.0.0.0/0"), P("::/0")};
    EXPECT_EQ(member_routes_text(n), "exit,10.1.0.0/16");
    n.routes = {P("0.0.0.0/0"), P("10.1.0.0/16")};
    n.sets = {"office", "lab"};
    n.leaves_out = {control::Destination::prefix(P("192.168.0.0/16")), control::Destination::set("guests")};
    EXPECT_EQ(member_routes_text(n), "0.0.0.0/0,10.1.0.0/16,office,lab (not 192.168.0.0/16,guests)");
}

TEST(TableLines, PadsColumnsAndCutsTrailingBlanks) {
    auto lines = table_lines({{"NAME", "IPV4", "TAGS"}, {"gw", "10.7.0.1", ""}, {"laptop", "", "dev"}});
    EXPECT_EQ(lines, (std::vector<std::string>{"NAME    IPV4      TAGS\n", "gw      10.7.0.1\n",
                                               "laptop            dev\n"}));
}

}  // namespace
}  // namespace qv::cli
