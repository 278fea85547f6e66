// The configuration edits that the exit and attach commands share, on real texts, read back by
// the daemon's TOML library where the bytes are the editor's own.

#include <gtest/gtest.h>

#include "cli/config_edit.hpp"
#include "cli/support/toml_oracle.hpp"

namespace qv::cli {
namespace {

// The text's trailing white space is cut before the table is added, so the gap is one blank line
// however the text ended.
TEST(ConfigEdit, AppendTableLeavesOneBlankLine) {
    const std::string table = "[socks]\nlisten = \"127.0.0.1:1080\"\nvia = \"gw\"\n";
    // Text that is empty or all white space, the wide space U+3000 included, gives the table alone
    // with no blank line before it. Indentation at the start stays, a CRLF at the end goes, and a
    // last comment is kept without its trailing spaces.
    const std::pair<std::string, std::string> cases[] = {
        {"", table},
        {" \n\t\n\u3000", table},
        {"a = 1", "a = 1\n\n" + table},
        {"a = 1\n\n\n", "a = 1\n\n" + table},
        {"  a = 1\r\n  \r\n", "  a = 1\n\n" + table},
        {"a = 1\n# the end  \n", "a = 1\n# the end\n\n" + table},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cli_config_append_table(text, table), want) << text;
}

// The error is a chain of two links, the configuration and the place in it, which joined() puts on
// one line. "network = " fills ten columns, so the value is missing at column 11.
TEST(ConfigEdit, ParseErrorIsTheConfiguration) {
    auto r = cli_config_set_access_pin("[access]\nnetwork = \n", "r1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "the configuration: line 2, column 11: a value is missing");
    EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(ConfigEdit, SetAccessPin) {
    const std::string base =
        "# attached\n[access]\nnetwork = \"n\" # ours\n\n# the routers\n[[access.router]]\nname = \"r1\"\n";
    // An empty want can mark a refusal because no successful edit in this table gives an empty
    // text.
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::string want;  // "" for the error
    };
    // A new pin goes after the last key of [access], ahead of the blank line and the next table's
    // comment. A changed pin keeps its place and its trailing comment; a removed one leaves the
    // comment above it. Removing a pin that isn't there returns the text unchanged. Inline,
    // dotted, empty, implied and absent [access] tables are all refused.
    const Case cases[] = {
        {base, "r1",
         "# attached\n[access]\nnetwork = \"n\" # ours\npin = \"r1\"\n\n# the routers\n[[access.router]]\nname = \"r1\"\n"},
        {"[access]\npin = \"r1\" # mine\nnetwork = \"n\"\n", "r\"2",
         "[access]\npin = \"r\\\"2\" # mine\nnetwork = \"n\"\n"},
        {"[access]\nnetwork = \"n\"\n# the pin\npin = \"r1\"\n[x]\n", std::nullopt,
         "[access]\nnetwork = \"n\"\n# the pin\n[x]\n"},
        {base, std::nullopt, base},
        {"access = { network = \"n\" }\n", "r1", ""},
        {"access.network = \"n\"\n", "r1", ""},
        {"[access]\n", "r1", ""},
        {"[access.router]\nname = \"r1\"\n", "r1", ""},
        {"a = 1\n", "r1", ""},
    };
    for (const Case& c : cases) {
        auto r = cli_config_set_access_pin(c.text, c.name);
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().joined(), "[access] in the configuration");
            // A refused edit holds no text, so the checks below must not read it.
            continue;
        }
        ASSERT_TRUE(r) << r.error().joined();
        EXPECT_EQ(*r, c.want);
        auto tree = testing::oracle_parse(*r);
        ASSERT_TRUE(tree);
        // Both sides are optional, so this one comparison also proves that the key is gone when
        // the name is nullopt.
        EXPECT_EQ((*tree)["access"]["pin"].value<std::string>(), c.name);
    }
}

TEST(ConfigEdit, PutRouterFirst) {
    // Two routers are named r2, and the text ends without a newline: the first match has to move,
    // and the last block has to stay as it is.
    const std::string text =
        "[access]\nnetwork = \"n\"\n\n[[access.router]]\nname = \"r1\"\n\n# second\n[[access.router]]\nname = \"r2\"\n"
        "direct = [\"192.0.2.1:7842\"]\n\n[[access.router]]\nname = \"r2\"\nid = \"the other r2\"";
    auto r = cli_config_put_router_first(text, "r2");
    ASSERT_TRUE(r) << r.error().joined();
    // The comment "# second" travels with its table, and the routers that were not moved keep
    // their order.
    EXPECT_EQ(
        *r,
        "[access]\nnetwork = \"n\"\n\n# second\n[[access.router]]\nname = \"r2\"\ndirect = [\"192.0.2.1:7842\"]\n\n"
        "[[access.router]]\nname = \"r1\"\n\n[[access.router]]\nname = \"r2\"\nid = \"the other r2\"");
    auto tree = testing::oracle_parse(*r);
    ASSERT_TRUE(tree);
    // The two r2 tables are told apart by their other keys: the one with direct is now at index 0,
    // the one with its own id still at index 2.
    EXPECT_EQ((*tree)["access"]["router"][0]["direct"][0].value<std::string>(), "192.0.2.1:7842");
    EXPECT_EQ((*tree)["access"]["router"][2]["id"].value<std::string>(), "the other r2");

    // A missing list and an inline one get the same message, since neither has [[access.router]]
    // tables to move. A proper list without the name gets a message that names the router.
    const std::pair<std::string, std::string> refusals[] = {
        {"[access]\nnetwork = \"n\"\n", "[[access.router]] in the configuration"},
        {"[access]\nrouter = [{ name = \"r2\" }]\n", "[[access.router]] in the configuration"},
        {"[[access.router]]\nname = \"r1\"\n", "no router r2 in [[access.router]]"},
    };
    for (const auto& [t, message] : refusals) {
        auto e = cli_config_put_router_first(t, "r2");
        ASSERT_FALSE(e) << t;
        EXPECT_EQ(e.error().joined(), message);
    }
}

// Dropping a route removes its header and keys but not the comment above it, which may be the
// user's own note.
TEST(ConfigEdit, DefaultRoutesGoAndTheirCommentsStay) {
    struct Case {
        std::string text;
        std::string want;
        const char* what;
    };
    const Case cases[] = {
        {"# exit\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"gw\"\n\n# lan\n[[route]]\nprefix = \"10.9.0.0/16\"\nvia = \"b\"\n",
         "# exit\n\n# lan\n[[route]]\nprefix = \"10.9.0.0/16\"\nvia = \"b\"\n", "above the route left"},
        {"a = 1\n# exit\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"gw\"\n# six\n[[route]]\nprefix = \"::/0\"\nvia = \"gw\"\n# end\n",
         "a = 1\n# exit\n# six\n# end\n", "none left: the key goes, the comments end the file"},
        {"[[route]]\nprefix = \"0.0.0.0/00\"\nvia = \"gw\"\n[[route]]\nvia = \"gw\"\n[[route]]\nprefix = 1\n",
         "[[route]]\nprefix = \"0.0.0.0/00\"\nvia = \"gw\"\n[[route]]\nvia = \"gw\"\n[[route]]\nprefix = 1\n",
         "only the exact texts are default routes"},
        {"a = 1\n", "a = 1\n", "no route at all"},
    };
    for (const Case& c : cases) {
        auto doc = cli_config_parse(c.text);
        ASSERT_TRUE(doc) << c.what;
        // Having nothing to drop counts as success, as the last row shows.
        ASSERT_TRUE(cli_config_drop_default_routes(*doc)) << c.what;
        EXPECT_EQ(doc->render(), c.want) << c.what;
        EXPECT_TRUE(testing::oracle_parse(doc->render())) << c.what;
    }
    // Here route exists in a form other than [[route]] tables. Even the inline list that does hold
    // a default route is refused rather than edited.
    for (const char* text :
         {"route = \"x\"\n", "route = [1]\n", "route = [{ prefix = \"::/0\" }]\n", "[route]\n"}) {
        auto doc = cli_config_parse(text);
        ASSERT_TRUE(doc);
        auto s = cli_config_drop_default_routes(*doc);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().joined(), "`route` in the configuration is not a list of tables");
    }
}

// A file as large as the daemon reads, of default routes but one: one pass drops them all.
TEST(ConfigEdit, DroppingManyRoutesTakesOnePass) {
    // The loop stops while the text is still more than 100 bytes under the limit. The last table
    // is 42 bytes long, so the whole stays within what the parser accepts.
    std::string text;
    const std::string route = "# r\n[[route]]\nprefix = \"::/0\"\nvia = \"gw\"\n";
    while (text.size() + route.size() < kTomlTextLimit - 100) text += route;
    text += "[[route]]\nprefix = \"10.0.0.0/8\"\nvia = \"b\"\n";
    auto doc = cli_config_parse(text);
    ASSERT_TRUE(doc) << doc.error().joined();
    ASSERT_TRUE(cli_config_drop_default_routes(*doc));
    const std::string out = doc->render();
    // Each dropped route leaves its "# r" line behind, so the last of these ends up directly above
    // the one route that is kept.
    EXPECT_TRUE(out.ends_with("# r\n[[route]]\nprefix = \"10.0.0.0/8\"\nvia = \"b\"\n"));
    EXPECT_EQ(doc->elements(*doc->find(doc->root(), "route")).size(), 1u);
}

// What the exit command then appends: two default routes after the comments, read back whole.
TEST(ConfigEdit, ExitEditOfAMemberFile) {
    // The old default routes sit between two comments, and both comments must outlive them.
    const std::string member =
        "chain = \"/etc/quorvanet/home.chain\"\n\n[dns]\n# ours\nservers = []\n\n# old exit\n[[route]]\n"
        "prefix = \"0.0.0.0/0\"\nvia = \"old\"\n\n[[route]]\nprefix = \"::/0\"\nvia = \"old\"\n\n# the end\n";
    auto doc = cli_config_parse(member);
    ASSERT_TRUE(doc);
    // Has to come before the append: afterwards it would drop the new default routes along with
    // the old.
    ASSERT_TRUE(cli_config_drop_default_routes(*doc));
    // The result already carries its quotes, so it is joined in below without any more.
    const std::string via = cli_config_toml_string("g\"w");
    const std::string routes = "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = " + via +
                               "\n\n[[route]]\nprefix = \"::/0\"\nvia = " + via + "\n";
    const std::string out = cli_config_append_table(doc->render(), routes);
    EXPECT_EQ(
        out,
        "chain = \"/etc/quorvanet/home.chain\"\n\n[dns]\n# ours\nservers = []\n\n# old exit\n\n# the end\n\n"
        "[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"g\\\"w\"\n\n[[route]]\nprefix = \"::/0\"\nvia = \"g\\\"w\"\n");
    auto tree = testing::oracle_parse(out);
    ASSERT_TRUE(tree);
    // Two and not four: the old pair is gone, and the new pair reads back as one list.
    EXPECT_EQ((*tree)["route"].as_array()->size(), 2u);
    EXPECT_EQ((*tree)["route"][1]["via"].value<std::string>(), "g\"w");
}

}  // namespace
}  // namespace qv::cli
