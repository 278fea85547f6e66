/*
 * Exercises the daemon's command-line parser without touching the real environment. Tests hand
 * words and a lookup function to parse_command_line, which yields either Args or a CliExit with a
 * status and a text. The variables come from fake_env, which the tests share, so a test that
 * counts on defaults clears it first.
 */
#include "daemon/entry/cli.hpp"

#include <map>

#include <gtest/gtest.h>

namespace qv::daemon {
namespace {

std::map<std::string, std::string> fake_env;
// Returns a pointer into the map's own string, good only while that entry is unchanged. An unset
// variable gives null, as getenv does.
const char* fake_getenv(const char* name) {
    auto it = fake_env.find(name);
    return it == fake_env.end() ? nullptr : it->second.c_str();
}

// Adds the program name that the parser expects as the first word. A CliExit records a failure
// with its text, and the default Args returned lets the test go on.
Args parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/sbin/quorvanetd");
    auto r = parse_command_line(words, fake_getenv);
    EXPECT_TRUE(std::holds_alternative<Args>(r))
        << (std::holds_alternative<CliExit>(r) ? std::get<CliExit>(r).text : "");
    return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

TEST(CommandLine, CommandLineThenEnvironmentThenDefault) {
    fake_env.clear();
    auto d = parse({"run"});
    EXPECT_EQ(d.state_dir, "/var/lib/quorvanet");
    EXPECT_EQ(std::get<RunArgs>(d.command).config, "/etc/quorvanet/quorvanet.toml");
    EXPECT_EQ(std::get<RunArgs>(d.command).socket, "/run/quorvanet/quorvanetd.sock");

    // The same words as above now give other values, so the environment beats the defaults; below,
    // options beat both.
    fake_env = {{"QUORVANET_CONFIG", "/env.toml"},
                {"QUORVANET_STATE_DIR", "/envstate"},
                {"QUORVANET_SOCKET", "/env.sock"}};
    auto e = parse({"run"});
    EXPECT_EQ(e.state_dir, "/envstate");
    EXPECT_EQ(std::get<RunArgs>(e.command).config, "/env.toml");
    EXPECT_EQ(std::get<ResetArgs>(parse({"reset"}).command).socket, "/env.sock");

    auto c = parse({"run", "-c", "/cli.toml", "--socket=/cli.sock", "--state-dir", "/clistate"});
    EXPECT_EQ(c.state_dir, "/clistate");
    EXPECT_EQ(std::get<RunArgs>(c.command).config, "/cli.toml");
    EXPECT_EQ(std::get<RunArgs>(c.command).socket, "/cli.sock");
    EXPECT_EQ(std::get<RunArgs>(parse({"run", "--config=/x"}).command).config, "/x");
    // A short option may have its value attached: -c/y gives /y.
    EXPECT_EQ(std::get<RunArgs>(parse({"run", "-c/y"}).command).config, "/y");
    // check takes its path from the command line only
    EXPECT_EQ(std::get<CheckArgs>(parse({"check", "rel.toml"}).command).config, "rel.toml");
    fake_env.clear();
}

TEST(CommandLine, StateDirBeforeOrAfterTheSubcommand) {
    fake_env.clear();
    EXPECT_EQ(parse({"--state-dir", "/a", "id"}).state_dir, "/a");
    EXPECT_EQ(parse({"id", "--state-dir", "/a"}).state_dir, "/a");
    EXPECT_EQ(parse({"--state-dir=/a", "id"}).state_dir, "/a");
}

TEST(CommandLine, NetworkOption) {
    fake_env.clear();
    // Two hex digits make one byte, so 64 of them give 32 bytes, each AA read as 0xaa; upper case
    // is accepted.
    std::string upper(64, 'A');
    auto a = parse({"put-back", "--network", upper});
    ASSERT_TRUE(std::get<PutBackArgs>(a.command).network);
    EXPECT_EQ(std::get<PutBackArgs>(a.command).network->at(0), 0xaa);
    EXPECT_FALSE(std::get<PutBackArgs>(parse({"put-back"}).command).network);
}

TEST(CommandLine, UsageShowsTheFileNameItWasStartedUnder) {
    auto r = parse_command_line({"/opt/x/qvd-custom", "nope"}, fake_getenv);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    EXPECT_EQ(std::get<CliExit>(r).status, 2);
    EXPECT_EQ(
        std::get<CliExit>(r).text,
        "error: unrecognized subcommand 'nope'\n\nUsage: qvd-custom [OPTIONS] <COMMAND>\n\nFor more information, "
        "try '--help'.\n");
}

// Words of the command line are quoted in errors with their control characters escaped.
TEST(CommandLine, ErrorsEscapeTheWordsTheyQuote) {
    fake_env.clear();
    // The hex escape in this literal ends at the bracket, so the word holds the single byte 0x1b.
    auto r = parse_command_line({"quorvanetd", "id", "--\x1b[2J"}, fake_getenv);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    EXPECT_TRUE(std::get<CliExit>(r).text.starts_with("error: unexpected argument '--\\u{1b}[2J' found\n"))
        << std::get<CliExit>(r).text;
    auto sub = parse_command_line({"quorvanetd", "a\nb"}, fake_getenv);
    EXPECT_TRUE(std::get<CliExit>(sub).text.starts_with("error: unrecognized subcommand 'a\\nb'\n"));
}

}  // namespace
}  // namespace qv::daemon
