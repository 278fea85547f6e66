/*
 * Checks the reader that turns one line of JSON into a Request and the writer that goes the other
 * way. Tables drive the tests: accepted lines with the value they give, refused lines with the
 * exact error text, and values with the exact line they are written as. Refusals come in two
 * kinds. Faults in the text or in the tag carry a line and column, while faults found when the
 * fields of the chosen request are built carry none. The last test reads its own expected lines
 * back and then walks the whole list of tags.
 */
#include "ipc/request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qv::ipc {
namespace {

// This list is compared letter for letter inside the "unknown variant" messages, so a new tag, or
// another order of the tags, has to be repeated here.
const std::string kTags =
    "one of `status`, `peers`, `ping`, `reload`, `join`, `publish`, `chain`, `members`, `links`, `route`, `leave`, "
    "`customers`, `restarting`";

// Used in both directions: the reading test takes `line` as input, the writing test takes it as
// the expected output.
struct Decoded {
    std::string line;
    Request want;
};

TEST(RequestRead, Decodes) {
    const Decoded cases[] = {
        {R"({"request":"status"})", req::Status{}},
        {"{\"request\":\"status\"}\n", req::Status{}},
        {"  {\"request\":\"status\"}  \r\n\t ", req::Status{}},
        {R"({"timeout_ms":1000,"peer":"a","request":"ping"})", req::Ping{"a", 1000}},
        {R"({"request":"ping","peer":"","timeout_ms":18446744073709551615})", req::Ping{"", UINT64_MAX}},
        {R"({"request":"status","verbose":true,"x":[1,2]})", req::Status{}},
        {R"({"request":"leave","chain":5})", req::Leave{}},
        {R"({"request":"join","ticket":"t","x":{"y":null}})", req::Join{"t"}},
        {R"({"request":"publish","chain":"a\nb\u00e9"})", req::Publish{"a\nb\xc3\xa9"}},
        {R"({"request":"route","address":"fd00::1"})", req::Route{*IpAddr::parse("fd00::1")}},
        {R"({"request":"route","address":"::ffff:1.2.3.4"})", req::Route{*IpAddr::parse("::ffff:1.2.3.4")}},
        {R"({"request":"route","address":"10.1.2.3"})", req::Route{*IpAddr::parse("10.1.2.3")}},
        {R"(["ping","a",5])", req::Ping{"a", 5}},
        {R"(["status"])", req::Status{}},
        {R"({"request":"peers","request2":"x"})", req::Peers{}},
        {R"({"request":"restarting"})", req::Restarting{}},
        {R"({"request":"customers"})", req::Customers{}},
        {R"({"request":"st\u0061tus"})", req::Status{}},
    };
    for (const auto& c : cases) {
        const auto got = api_request_read_json(c.line);
        // Stops the test on a refusal, because the next line reads the value and there is none
        // after an error. The message prints what the reader said.
        ASSERT_TRUE(got) << c.line << ": " << got.error().joined();
        EXPECT_EQ(*got, c.want) << c.line;
    }
}

struct Refused {
    std::string line;
    // The complete joined error text, compared for equality, so wording and position are both part
    // of what is checked.
    std::string message;
};

TEST(RequestRead, RefusesWithTheMessageAndPosition) {
    // The enclosing object counts as one level, so 126 arrays inside it make 127 levels and are
    // read, while 127 make 128 and are refused. In the refused row the text before the arrays is
    // 24 characters long, so the 127th bracket stands at column 24 + 127 = 151, the column in the
    // message.
    const std::string deep126 = std::string(126, '[') + std::string(126, ']');
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const Refused cases[] = {
        // The value and its tag.
        {R"({"request":"Status"})", "unknown variant `Status`, expected " + kTags + " at line 1 column 19"},
        {R"({"request":"nope",)", "unknown variant `nope`, expected " + kTags + " at line 1 column 17"},
        {R"({"x":1})", "missing field `request` at line 1 column 7"},
        {"{\n\"x\":1\n}", "missing field `request` at line 3 column 1"},
        {R"({"request":"status","request":"peers"})", "duplicate field `request` at line 1 column 29"},
        {R"([])", "missing field `request` at line 1 column 2"},
        {R"(null)", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
        {R"(-1.5)",
         "invalid type: floating point `-1.5`, expected internally tagged enum Request at line 1 column 4"},
        {R"("status")",
         "invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
        {R"(true)",
         "invalid type: boolean `true`, expected internally tagged enum Request at line 1 column 4"},
        {R"({"request":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
        {R"({"request":["status"]})",
         "invalid type: sequence, expected variant identifier at line 1 column 11"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"({"request":"status"}x)", "trailing characters at line 1 column 21"},
        {R"({"request":"status"} {"request":"peers"})", "trailing characters at line 1 column 22"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        // Building the variant: no position.
        {R"({"request":"ping","peer":"a"})", "missing field `timeout_ms`"},
        {R"({"request":"ping"})", "missing field `peer`"},
        {R"({"request":"ping","peer":"a","timeout_ms":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"request":"ping","peer":"a","timeout_ms":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"request":"ping","peer":"a","timeout_ms":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"request":"ping","peer":"a","timeout_ms":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"request":"ping","peer":"a","timeout_ms":"5"})", "invalid type: string \"5\", expected u64"},
        {R"({"request":"ping","peer":5,"timeout_ms":1})", "invalid type: integer `5`, expected a string"},
        {R"({"request":"ping","peer":null,"timeout_ms":1})", "invalid type: null, expected a string"},
        {R"({"request":"ping","peer":"a","peer":"b","timeout_ms":1})", "duplicate field `peer`"},
        {R"({"request":"join","ticket":{}})", "invalid type: map, expected a string"},
        {R"({"request":"route","address":"fd00::1/64"})", "invalid IP address syntax"},
        {R"({"request":"route","address":"[fd00::1]"})", "invalid IP address syntax"},
        {R"({"request":"route","address":"1.2.3.4:80"})", "invalid IP address syntax"},
        {R"({"request":"route","address":"fe80::1%2"})", "invalid IP address syntax"},
        {R"({"request":"route","address":5})", "invalid type: integer `5`, expected IP address"},
        {R"(["ping","a"])", "invalid length 1, expected struct variant Request::Ping with 2 elements"},
        {R"(["join"])", "invalid length 0, expected struct variant Request::Join with 1 element"},
        {R"(["join","t",1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["ping","a",1,2])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["ping",5,5])", "invalid type: integer `5`, expected a string"},
        // A fault in building comes before bytes after the value.
        {R"({"request":"ping"} x)", "missing field `peer`"},
        // The text itself.
        {R"({"request":"status",})", "trailing comma at line 1 column 21"},
        {R"(["status",])", "trailing comma at line 1 column 11"},
        {R"({"request" "status"})", "expected `:` at line 1 column 12"},
        {R"({"request":"status" "x":1})", "expected `,` or `}` at line 1 column 21"},
        {R"(["status" 2])", "expected `,` or `]` at line 1 column 11"},
        {R"({"request":"status","x":tru})", "expected ident at line 1 column 28"},
        {R"({"request":"status","x":nul)", "EOF while parsing a value at line 1 column 27"},
        {R"({"request":"status","x":})", "expected value at line 1 column 25"},
        {R"({"request":"status","x":'a'})", "expected value at line 1 column 25"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"request":"st\qatus"})", "invalid escape at line 1 column 16"},
        {R"({"request":"\u00zz"})", "invalid escape at line 1 column 18"},
        {R"({"request":"\u00)", "EOF while parsing a string at line 1 column 16"},
        {R"({"request":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
        {R"({"request":"\ud800\n"})", "unexpected end of hex escape at line 1 column 20"},
        {R"({"request":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
        {R"({"request":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
        {"{\"request\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {"{\"request\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
        {"{\"request\":\"\xc3\"}", "invalid unicode code point at line 1 column 14"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":1e})", "invalid number at line 1 column 8"},
        {R"({"x":+1})", "expected value at line 1 column 6"},
        {R"({"x":NaN})", "expected value at line 1 column 6"},
        {R"({"x":1e999})", "number out of range at line 1 column 10"},
        {R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
        {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"x")", "EOF while parsing an object at line 1 column 4"},
        {R"({)", "EOF while parsing an object at line 1 column 1"},
        {R"([)", "EOF while parsing a list at line 1 column 1"},
        {R"({"x":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"({"request":"status","x":)" + deep127 + "}", "recursion limit exceeded at line 1 column 151"},
        {R"(["status",)" + std::string(200, '['), "recursion limit exceeded at line 1 column 137"},
        {std::string(200, '['), "invalid type: sequence, expected variant identifier at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto got = api_request_read_json(c.line);
        // Stops the test if the line was accepted, because there is then no error for the next
        // line to read.
        ASSERT_FALSE(got) << c.line;
        EXPECT_EQ(got.error().joined(), c.message) << c.line;
    }
    // One level less is read.
    EXPECT_TRUE(api_request_read_json(R"({"request":"status","x":)" + deep126 + "}"));
}

TEST(RequestWrite, IsTheCompactLine) {
    // The tag comes first, the fields follow in a fixed order without spaces, and one newline ends
    // the line. Quotes and newlines inside values are escaped, so a chain of several lines still
    // travels as a single line. The address is written in its shortest form: 2001:db8:0:0::1 goes
    // out as 2001:db8::1.
    const Decoded cases[] = {
        {"{\"request\":\"status\"}\n", req::Status{}},
        {"{\"request\":\"ping\",\"peer\":\"a\",\"timeout_ms\":5000}\n", req::Ping{"a", 5000}},
        {"{\"request\":\"join\",\"ticket\":\"t\\\"\"}\n", req::Join{"t\""}},
        {"{\"request\":\"publish\",\"chain\":\"a\\nb\\n\"}\n", req::Publish{"a\nb\n"}},
        {"{\"request\":\"route\",\"address\":\"2001:db8::1\"}\n",
         req::Route{*IpAddr::parse("2001:db8:0:0::1")}},
        {"{\"request\":\"restarting\"}\n", req::Restarting{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_request_line(c.want), c.line);
        // Reads the expected text with its newline still attached, which the reader has to accept
        // for the round trip to work.
        const auto back = api_request_read_json(c.line);
        ASSERT_TRUE(back) << c.line;
        EXPECT_EQ(*back, c.want);
    }
    // Every tag travels and comes back.
    for (const auto& tag : request_tags()) {
        // Builds an object that holds the tag and nothing else.
        const auto got = api_request_read_json(R"({"request":")" + std::string(tag) + R"("})");
        // These four requests have required fields, so the tag alone is refused. A new tag whose
        // request has a required field must be added to this condition, or the branch below fails
        // for it.
        if (tag == "ping" || tag == "join" || tag == "publish" || tag == "route") {
            EXPECT_FALSE(got) << tag;
        } else {
            ASSERT_TRUE(got) << tag;
            // Closes the circle: the decoded request must name the same tag it was read from,
            // which would catch two tags mapped to one request.
            EXPECT_EQ(request_tag(*got), tag);
        }
    }
}

}  // namespace
}  // namespace qv::ipc
