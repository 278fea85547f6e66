/*
 * Feeds the command-line parser 20,000 random lists of up to eight words after the program's name.
 * A list that parses is accepted without looking at the record. Otherwise the exit must carry
 * status 0 or 2 and a text that is not empty, ends in a line feed, is valid UTF-8 and has no
 * control character but line feeds.
 */
#include <random>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/command_line.hpp"

namespace qv::cli {
namespace {

// Whatever the words, the parse gives a record or ends with a text that is safe on a terminal.
TEST(CommandLineRandom, AnyWordsGiveARecordOrASafeReport) {
    // Real commands and options are mixed with values at the edges: an empty word, terminal
    // escapes, a line feed, bytes that are not UTF-8, and runs of 64 and 70 characters. Words are
    // drawn with repetition, so an option given twice comes up too.
    const std::vector<std::string> words = {"status",
                                            "ping",
                                            "route",
                                            "network",
                                            "customer",
                                            "add",
                                            "pool",
                                            "set",
                                            "hash",
                                            "routes",
                                            "create",
                                            "help",
                                            "keep-closed",
                                            "detach",
                                            "attach",
                                            "exit",
                                            "--json",
                                            "--socket",
                                            "--socket=/s",
                                            "-c",
                                            "-c7",
                                            "--count",
                                            "--timeout",
                                            "--network",
                                            "--not",
                                            "--ipv4",
                                            "--remove",
                                            "--offline",
                                            "--dir",
                                            "--tag",
                                            "-h",
                                            "-V",
                                            "--version",
                                            "--",
                                            "-",
                                            "10.0.0.0/8",
                                            "fd00::1",
                                            "auto",
                                            "none",
                                            "x",
                                            "",
                                            "\x1b[2J",
                                            "a\nb",
                                            "\xff\xfe",
                                            "\xc3\xa9",
                                            std::string(70, 'a'),
                                            "--json=1",
                                            "-x",
                                            "--exit",
                                            std::string(64, 'f'),
                                            "uplink"};
    // The fixed seed gives the same lists on each run with the same standard library. The standard
    // leaves the distributions' algorithm open, so another library may draw others; that is why a
    // failure prints its arguments.
    std::mt19937 rng(23);
    // Both bounds are inclusive, hence the minus one: words.size() itself would index past the
    // end.
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(0, 8);
    // HOME holds an escape byte, so a text that quotes a path built from it has to escape that as
    // well.
    const EnvLookup env = [](std::string_view n) -> std::optional<std::string> {
        if (n == "HOME") return "/home/\x1b[u";
        return std::nullopt;
    };
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::string> args{"quorvanet"};
        const int n = length(rng);
        for (int k = 0; k < n; ++k) args.push_back(words[pick(rng)]);
        auto got = cli_parse(args, env);
        if (got) continue;
        const ParseExit& e = got.error();
        // Status 0 is help or version and its text is in out; a refusal has its text in err.
        const std::string& text = e.status == 0 ? e.out : e.err;
        ASSERT_TRUE(e.status == 0 || e.status == 2) << testing::PrintToString(args);
        ASSERT_FALSE(text.empty()) << testing::PrintToString(args);
        ASSERT_TRUE(text.ends_with("\n")) << testing::PrintToString(args);
        ASSERT_TRUE(is_utf8(text)) << testing::PrintToString(args);
        for (char c : text) {
            // Where char is signed, the bytes of a legal UTF-8 sequence such as 0xc3 are negative
            // and would fail the comparison with 0x20, so the check is made on the unsigned value.
            const auto b = static_cast<unsigned char>(c);
            ASSERT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << testing::PrintToString(args) << text;
        }
    }
}

}  // namespace
}  // namespace qv::cli
