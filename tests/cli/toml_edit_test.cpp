// The configuration editor against the daemon's TOML library: same verdict on every text,
// byte-identical rendering, the same logical view, and after each edit the library's tree of
// our output equals its tree of the input with the same change made to the tree.

#include <gtest/gtest.h>

#include <random>

#include "cli/config_edit.hpp"
#include "cli/support/toml_oracle.hpp"
#include "cli/toml_edit/document.hpp"

namespace qv::cli {
namespace {

using testing::canonical;
using testing::oracle_parse;

// Adds a CR before each LF without looking at what precedes it, so a line that already ends in
// CRLF ends in CR CR LF. That suits check_text, which asks only that both parsers agree.
std::string crlf(std::string_view text) {
    std::string r;
    for (char c : text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// The texts of the corpus, each also with CRLF lines, without its final line end and with a
// final line of white space.
std::vector<std::string> variants() {
    // Four texts come out for each one in the corpus. The last adds a space and a tab with no line
    // end, so a text that ended in LF gains an unfinished line of white space.
    std::vector<std::string> out;
    for (const std::string& t : testing::configuration_corpus()) {
        out.push_back(t);
        out.push_back(crlf(t));
        std::string trimmed = t;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        out.push_back(trimmed);
        out.push_back(t + " \t");
    }
    return out;
}

// Matches "a key nests deeper than 128 tables" but not "values nest deeper than 256", which has
// "nest" without the s. Only the limit on keys may therefore differ from the library's verdict.
bool refused_for_depth(const TomlParseError& e) { return e.reason.find("nests deeper") != std::string::npos; }

// The edits of one document, each checked on a fresh parse against the same edit of the tree.
void check_edits(const std::string& text, const toml::table& tree) {
    // The text must already have been accepted by toml_parse, as the result is dereferenced
    // unchecked; check_text calls this only after both parsers took it.
    const TomlDocument doc = *toml_parse(text);
    // Checks an edit in three steps: the library accepts the rendered text, its tree equals the
    // expected one, and our own parse of that text shows the same view. An ASSERT in here leaves
    // only the lambda, so the remaining edits still run.
    auto expect_tree = [&](const TomlDocument& edited, const toml::table& want, const std::string& what) {
        const std::string out = edited.render();
        auto got = oracle_parse(out);
        ASSERT_TRUE(got) << what << " made a text the library refuses:\n" << out;
        EXPECT_EQ(canonical(*got), canonical(want)) << what << ":\n" << out;
        auto again = toml_parse(out);
        ASSERT_TRUE(again) << what << ": " << again.error().message();
        EXPECT_EQ(testing::view_difference(*again, *got), "") << what;
    };
    // Limited to [[route]] tables, the form without_default_routes can handle, since it
    // dereferences each element as a table.
    if (doc.kind_of(doc.root(), "route") == TomlKind::array_of_tables) {
        TomlDocument d = doc;
        ASSERT_TRUE(cli_config_drop_default_routes(d));
        expect_tree(d, testing::without_default_routes(tree), "dropping the default routes");
    }
    for (const std::string& key : doc.keys(doc.root())) {
        {
            // Each edit works on its own copy, so one edit cannot hide or cause a failure in the
            // next. Nodes found in doc are used with the copies too, as they refer to a node by
            // its index.
            TomlDocument d = doc;
            d.remove(d.root(), key);
            toml::table want = tree;
            want.erase(key);
            expect_tree(d, want, "removing " + key);
        }
        const TomlNode node = *doc.find(doc.root(), key);
        if (doc.kind(node) == TomlKind::section) {
            // Holds a quote, a backslash, two control characters, a two-byte UTF-8 letter and a
            // tab, so the written string is right only if escaping works and other bytes pass
            // through unchanged.
            const std::string value = "r\"1\\\x01\x7f\xC3\xA9\t";
            std::vector<std::string> keys = doc.keys(node);
            // Every key of the section is overwritten, whatever it holds, sub-tables included.
            // Adding "pin" also tests insertion in sections that lack it.
            keys.push_back("pin");
            for (const std::string& sub : keys) {
                TomlDocument d = doc;
                ASSERT_TRUE(d.set_string(node, sub, value));
                toml::table want = tree;
                want[key].as_table()->insert_or_assign(sub, value);
                expect_tree(d, want, "setting " + key + "." + sub);
            }
        }
        if (doc.kind(node) == TomlKind::array_of_tables) {
            const std::size_t n = doc.elements(node).size();
            for (std::size_t k = 0; k < n; ++k) {
                TomlDocument moved = doc;
                moved.move_element_first(node, k);
                toml::table want = tree;
                const toml::array& list = *tree.get_as<toml::array>(key);
                // The chosen element goes to the front and the others keep their order: moving
                // index 2 of a, b, c gives c, a, b.
                toml::array reordered;
                reordered.push_back(*list[k].as_table());
                for (std::size_t j = 0; j < n; ++j)
                    if (j != k) reordered.push_back(*list[j].as_table());
                want.insert_or_assign(key, std::move(reordered));
                expect_tree(moved, want, "moving " + key + "[" + std::to_string(k) + "] first");

                TomlDocument removed = doc;
                removed.remove_element(node, k);
                toml::table cut = tree;
                toml::array& rest = *cut[key].as_array();
                rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
                // An array of tables exists in the text only through its headers, so removing the
                // last element must make the key itself disappear, not leave an empty array.
                if (rest.empty()) cut.erase(key);
                expect_tree(removed, cut, "removing " + key + "[" + std::to_string(k) + "]");
            }
        }
    }
}

// One text judged by both: what the library takes we take (but keys deeper than the daemon's
// bound) and render back byte for byte; what we take, the library takes. Returns our verdict.
bool check_text(const std::string& text, bool with_edits) {
    auto ours = toml_parse(text);
    auto theirs = oracle_parse(text);
    if (!ours) {
        // A refusal on our side fails the test only if the library took the text and the reason
        // was not key depth.
        EXPECT_FALSE(theirs && !refused_for_depth(ours.error()))
            << "the library takes what we refuse (" << ours.error().message() << "):\n"
            << text;
        return false;
    }
    EXPECT_TRUE(theirs) << "we take what the library refuses:\n" << text;
    // The failure is already recorded by the line above; without a library tree there is nothing
    // to compare with.
    if (!theirs) return true;
    EXPECT_EQ(ours->render(), text);
    EXPECT_EQ(testing::view_difference(*ours, *theirs), "") << text;
    if (with_edits) check_edits(text, *theirs);
    return true;
}

TEST(TomlEdit, AgreesWithTheLibraryOnTheCorpus) {
    const auto texts = variants();
    // Each corpus text yields four variants, so this asks for at least 11 texts and guards against
    // a corpus that was hardly found.
    ASSERT_GT(texts.size(), 40u);
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 200));
        check_text(t, true);
    }
}

// Small changes of the corpus's TOML texts: a character of TOML's syntax put in, taken out or
// doubled, a line doubled. A fixed seed, so a failure replays.
TEST(TomlEdit, AgreesWithTheLibraryOnMutations) {
    // Starting from texts our parser accepts keeps the mutated ones close to valid, so that both
    // verdicts come up often. The size bound keeps the 30000 rounds affordable.
    std::vector<std::string> texts;
    for (const std::string& t : variants())
        if (t.size() < 4000 && toml_parse(t)) texts.push_back(t);
    const std::string alphabet = "[]{}=.,\"'#\\\n\r\t 0_+-:eExzTtu";
    std::mt19937 rng(42);
    int taken = 0, refused = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string t = texts[rng() % texts.size()];
        const int changes = 1 + static_cast<int>(rng() % 2);
        for (int c = 0; c < changes; ++c) {
            // The position may equal the size, which lets an insertion land at the very end;
            // erasing and doubling a character check for that case first.
            const std::size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
            switch (rng() % 4) {
            case 0: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            case 1:
                // Removes one to three bytes, fewer at the end of the text. It counts bytes, so it
                // can split a UTF-8 character, which makes the text invalid for both parsers.
                if (at < t.size()) t.erase(at, 1 + rng() % 3);
                break;
            case 2:
                if (at < t.size()) t.insert(at, 1, t[at]);
                break;
            default: {
                // Finds the line around the position and inserts a copy after it. In "a\nb\n" with
                // position 2, start is 2 and end is 4, giving "a\nb\nb\n". A last line without a
                // line end is doubled on the same line. The search starts one before the position,
                // so a position on a line feed selects the line it ends.
                std::size_t start = t.rfind('\n', at == 0 ? 0 : at - 1);
                start = start == std::string::npos ? 0 : start + 1;
                std::size_t end = t.find('\n', at);
                end = end == std::string::npos ? t.size() : end + 1;
                t.insert(end, t.substr(start, end - start));
            }
            }
        }
        // Every tenth round also runs the edits, which parse and render the text many times over.
        SCOPED_TRACE(t);
        (check_text(t, round % 10 == 0) ? taken : refused) += 1;
        // Stops at the first failing text, so its trace is not buried under thousands of later
        // ones.
        if (::testing::Test::HasFailure()) return;
    }
    // Both verdicts are exercised, or the comparison says little.
    EXPECT_GT(taken, 3000);
    EXPECT_GT(refused, 3000);
}

TEST(TomlEdit, DeepInputIsRefusedWithoutRecursion) {
    struct Case {
        std::string text;
        // A null reason means that both parsers must accept the text.
        const char* reason;
    };
    auto repeat = [](std::string_view s, std::size_t n) {
        std::string r;
        for (std::size_t k = 0; k < n; ++k) r += s;
        return r;
    };
    // The pairs stand on either side of each limit. A scalar counts as a level: 255 brackets
    // around 1 pass, 256 empty ones pass, 256 around 1 do not. Key parts add up with those of the
    // header: 64 + 64 = 128 pass, 64 + 65 = 129 do not. A line opening with many brackets is read
    // as a header, hence the complaint about a key part.
    const std::vector<Case> cases = {
        {"a = " + repeat("[", 100000), "values nest deeper than 256"},
        {"a = " + repeat("{b = ", 100000), "a key nests deeper than 128 tables"},
        {"a" + repeat(".a", 35000) + " = 1\n", "a key nests deeper than 128 tables"},
        {"[a" + repeat(".a", 35000) + "]\n", "a key nests deeper than 128 tables"},
        {repeat("[", 100000), "a key part should be bare"},
        {"a = " + repeat("[", 255) + "1" + repeat("]", 255) + "\n", nullptr},
        {"a = " + repeat("[", 256) + repeat("]", 256) + "\n", nullptr},
        {"a = " + repeat("[", 256) + "1" + repeat("]", 256) + "\n", "values nest deeper than 256"},
        {"a" + repeat(".a", 127) + " = 1\n", nullptr},
        {"a" + repeat(".a", 128) + " = 1\n", "a key nests deeper than 128 tables"},
        {"[a" + repeat(".a", 63) + "]\n" + "a" + repeat(".a", 63) + " = 1\n", nullptr},
        {"[a" + repeat(".a", 63) + "]\n" + "a" + repeat(".a", 64) + " = 1\n",
         "a key nests deeper than 128 tables"},
    };
    for (const Case& c : cases) {
        auto doc = toml_parse(c.text);
        if (!c.reason) {
            ASSERT_TRUE(doc) << doc.error().message();
            EXPECT_TRUE(oracle_parse(c.text));
            continue;
        }
        ASSERT_FALSE(doc) << c.reason;
        EXPECT_NE(doc.error().reason.find(c.reason), std::string::npos) << doc.error().message();
        // In effect only the two value nesting cases reach the library. The texts with 35000 dots
        // must stay away from its recursive key parser.
        if (c.text.size() < 2000 || std::count(c.text.begin(), c.text.end(), '.') < 2000) {
            // The library refuses value nesting too; deep keys it would take, the daemon does not.
            if (std::string_view(c.reason).starts_with("values")) {
                EXPECT_FALSE(oracle_parse(c.text));
            }
        }
    }
}

TEST(TomlEdit, OversizeAndNonUtf8TextIsRefused) {
    std::string big(kTomlTextLimit, '\n');
    EXPECT_TRUE(toml_parse(big));
    big += '\n';
    auto refused = toml_parse(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "line 1, column 1: the text is longer than the 4194304 bytes a configuration may have");
    // The byte C3 opens a two-byte character, but 28 cannot continue it. The error points at the
    // C3, third on its line after "#" and a space.
    auto bad = toml_parse("a = 1\n# \xC3\x28\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "line 2, column 3: the text is not UTF-8");
}

TEST(TomlEdit, ErrorsNameTheirPlace) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Columns count from 1 and point at the offending character: in b = "\q" the quote is column 5
    // and the backslash column 6. A duplicate is reported where the second definition starts. The
    // library must refuse each of these texts too.
    const Case cases[] = {
        {"a = 1\nb = \"\\q\"\n", "line 2, column 6: an escape that TOML does not have"},
        {"[a]\n[a]\n", "line 2, column 1: the table a is defined twice"},
        {"a = 1\na = 2\n", "line 2, column 1: the key a is defined twice"},
        {"a = 012\n", "line 1, column 5: 012 is no TOML value"},
        {"é = 1\n", "line 1, column 1: a key part should be bare (A-Z a-z 0-9 _ -) or quoted"},
        {"a = \"x\u0001\"\n", "line 1, column 7: a control character in a string"},
        {"a = 1 b\n", "line 1, column 7: more after a statement, where its line should end"},
    };
    for (const Case& c : cases) {
        auto doc = toml_parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().message(), c.message);
        EXPECT_FALSE(oracle_parse(c.text)) << c.text;
    }
}

TEST(TomlEdit, ErrorsCutLongKeys) {
    std::string long_part;
    // Makes a part of 52 two-byte letters, 104 bytes. The message keeps "a." and 98 bytes of it,
    // 100 in all, then an ellipsis. The cut falls between two letters, so the message remains
    // valid UTF-8.
    for (int k = 0; k < 52; ++k) long_part += "\u00e9";
    const std::string header = "[a.\"" + long_part + "\"]\n";
    auto doc = toml_parse(header + header);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(),
              "line 2, column 1: the table a." + long_part.substr(0, 98) + "\u2026 is defined twice");
}

TEST(TomlEdit, KindsOfRootKeys) {
    // The kind depends on how a key is written, not just on its value: l holds a table in an array
    // but counts as a plain value because it is inline, and t is implicit because only [t.u]
    // mentions it.
    const std::string text = "v = 1\nd.x = 1\ni = { x = 1 }\nl = [{ x = 1 }]\n[s]\n[t.u]\n[[r]]\n";
    auto doc = toml_parse(text);
    ASSERT_TRUE(doc);
    const std::pair<const char*, TomlKind> want[] = {
        {"v", TomlKind::value},           {"d", TomlKind::dotted_table}, {"i", TomlKind::inline_table},
        {"l", TomlKind::value},           {"s", TomlKind::section},      {"t", TomlKind::implicit_table},
        {"r", TomlKind::array_of_tables}, {"nosuch", TomlKind::missing},
    };
    for (const auto& [key, kind] : want) EXPECT_EQ(doc->kind_of(doc->root(), key), kind) << key;
}

TEST(TomlEdit, BooleansReadAsWritten) {
    auto doc = toml_parse("t = true\nf = false\ns = \"true\"\nn = 1\ni = { e = false }\na = [true]\n");
    ASSERT_TRUE(doc);
    const TomlNode root = doc->root();
    EXPECT_EQ(doc->bool_of(*doc->find(root, "t")), true);
    EXPECT_EQ(doc->bool_of(*doc->find(root, "f")), false);
    EXPECT_EQ(doc->bool_of(*doc->find(*doc->find(root, "i"), "e")), false);
    // A string that says true, a number and an array holding a boolean are not booleans
    // themselves, so there is no conversion.
    for (const char* key : {"s", "n", "a"})
        EXPECT_EQ(doc->bool_of(*doc->find(root, key)), std::nullopt) << key;
}

TEST(TomlEdit, SetStringKeepsTheRestOfTheFile) {
    struct Case {
        const char* text;
        const char* want;
        const char* what;
    };
    // An existing plain value changes in place and keeps its trailing comment. A new key goes
    // after the section's last entry, before the blank line and comment that lead to the next
    // header. A pin written as a dotted or sub-table is taken out first, and the new line goes
    // where a new key would. The added line ends in CRLF when the entry before it does, and in LF
    // when that entry had no line end.
    const Case cases[] = {
        {"[access]\nnetwork = \"n\" # mine\npin = 'r1'   # chosen\n[[access.router]]\n",
         "[access]\nnetwork = \"n\" # mine\npin = \"r2\"   # chosen\n[[access.router]]\n",
         "replaced in place"},
        {"[access]\n  network = \"n\"\n\n# routers\n[[access.router]]\n",
         "[access]\n  network = \"n\"\n  pin = \"r2\"\n\n# routers\n[[access.router]]\n",
         "after the last line"},
        {"[access]\r\nnetwork = \"n\"", "[access]\r\nnetwork = \"n\"\npin = \"r2\"\n", "no final line end"},
        {"[access]\r\nnetwork = \"n\"\r\n", "[access]\r\nnetwork = \"n\"\r\npin = \"r2\"\r\n", "CRLF kept"},
        {"[access]\npin.x = 1\nnetwork = \"n\"\n", "[access]\nnetwork = \"n\"\npin = \"r2\"\n",
         "a table replaced"},
        {"[access]\n[access.pin]\nx = 1\n", "[access]\npin = \"r2\"\n", "a sub-table replaced"},
    };
    for (const Case& c : cases) {
        auto doc = toml_parse(c.text);
        ASSERT_TRUE(doc) << c.what;
        auto access = *doc->find(doc->root(), "access");
        ASSERT_TRUE(doc->set_string(access, "pin", "r2"));
        EXPECT_EQ(doc->render(), c.want) << c.what;
    }
}

TEST(TomlEdit, RemovingAndMovingKeepComments) {
    // The last [x.y] belongs to the second [[x]] although [z] stands between them, since TOML ties
    // a sub-table to the latest element.
    const std::string text =
        "# top\n[[x]]\nname = \"a\"\n# about a's y\n[x.y]\nv = 1\n\n# b\n[[x]] # b's header\nname = \"b\"\n"
        "[z]\n# c's sub-table, far from c\n[x.y]\nv = 2\n# the end\n";
    auto doc = toml_parse(text);
    ASSERT_TRUE(doc);
    auto x = *doc->find(doc->root(), "x");
    TomlDocument moved = *doc;
    // The distant sub-table has to move along with its element; left behind [z], it would attach
    // to the element that is now last. Comments and blank lines above a header travel with it.
    moved.move_element_first(x, 1);
    EXPECT_EQ(moved.render(),
              "\n# b\n[[x]] # b's header\nname = \"b\"\n# c's sub-table, far from c\n[x.y]\nv = 2\n"
              "# top\n[[x]]\nname = \"a\"\n# about a's y\n[x.y]\nv = 1\n[z]\n# the end\n");
    TomlDocument removed = *doc;
    // The return value holds the comment lines that went with the element, so a caller can still
    // show or keep them.
    EXPECT_EQ(removed.remove_element(x, 0), "# top\n# about a's y\n");
    EXPECT_EQ(removed.render(),
              "\n# b\n[[x]] # b's header\nname = \"b\"\n[z]\n# c's sub-table, far from c\n[x.y]\nv = 2\n"
              "# the end\n");
    // Removing a single key leaves the comment above it, unlike removing an element.
    TomlDocument key = *toml_parse("a = 1\n# about b\nb = 2\nc = 3\n");
    key.remove(key.root(), "b");
    EXPECT_EQ(key.render(), "a = 1\n# about b\nc = 3\n");
}

TEST(TomlEdit, BasicStringForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"gw", "\"gw\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\""},
        {std::string("\x00\x1b\x7f", 3), "\"\\u0000\\u001B\\u007F\""},
        {"é\xff", "\"é\xEF\xBF\xBD\""},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(toml_basic_string(text), want);
        auto tree = oracle_parse("a = " + want);
        ASSERT_TRUE(tree) << want;
        // The replaced byte cannot be read back, so that case checks only that the library accepts
        // the string.
        if (text.find('\xff') == std::string::npos) {
            EXPECT_EQ((*tree)["a"].value<std::string>(), text);
        }
    }
}

}  // namespace
}  // namespace qv::cli
