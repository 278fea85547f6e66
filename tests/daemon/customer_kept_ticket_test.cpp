// The kept ticket: its file's form, a writer killed at any moment, and which ticket the start
// works from for each kind of kept file.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "control/ticket.hpp"
#include "daemon/customer/kept_ticket.hpp"
#include "daemon/customer/startup.hpp"
#include "daemon/support/customer.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::customer {
namespace {

using namespace std::chrono_literals;

using test::key_of;

// Kept tickets are written to a temporary folder, or replaced there by something unusable, and
// then read back. The first test checks the text form alone, without a file. The second kills a
// writing child process and requires a whole ticket afterwards. The third gives ticket_in_use one
// configured router and various kept files, and tells from the router count, the age and the log
// which ticket was taken. The helpers build tickets from small key numbers, so equal numbers give
// the same network or router throughout.
struct Folder : test::TempFolder {
    std::filesystem::path ticket() const { return dir / "access.ticket"; }
};

// Network and address are fixed, so tickets from here differ only in their routers unless a test
// changes a copy.
control::AccessTicket ticket_of(std::vector<std::pair<std::string, std::uint8_t>> routers) {
    control::AccessTicket t;
    t.network = key_of(70).public_key();
    t.ipv4 = IpPrefix::parse("10.75.0.2/16");
    for (auto& [name, n] : routers) {
        control::TicketRouter r;
        r.name = name;
        r.id = key_of(n).public_key();
        t.routers.push_back(r);
    }
    return t;
}

// in_place_of names the configured routers the ticket stands in for. The fetch time is fixed at
// 1'800'000'000 seconds, from which the ages below are worked out.
KeptTicket kept_of(const control::AccessTicket& t, std::vector<std::string> in_place_of) {
    return KeptTicket{control::access_ticket_to_text(t), 1'800'000'000, "https://registrar.test/",
                      std::move(in_place_of)};
}

TEST(KeptTicket, TheFileReadsBackAndRefusesAnyOtherForm) {
    // The quotes and the backslash would end or alter a TOML string if they were written
    // unescaped, so reading back equal proves the escaping.
    const KeptTicket kept{"tic\"ket\\", 12, "https://r.test/?a=\"b\"", {"aa", "bb"}};
    const auto text = kept_ticket_text(kept);
    EXPECT_EQ(text.substr(0, text.find('\n')), kKeptTicketComment);
    EXPECT_EQ(kept_ticket_parse(text), kept);
    // Zero as the fetch time and an empty id list are valid values, not signs of a missing key.
    EXPECT_EQ(kept_ticket_parse(kept_ticket_text(KeptTicket{"t", 0, "u", {}})),
              (KeptTicket{"t", 0, "u", {}}));
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"an extra key", "ticket = \"t\"\nfetched = 1\nregistrar = \"u\"\nin_place_of = []\nmore = 1\n",
         "unknown key `more`"},
        {"no ticket", "fetched = 1\nregistrar = \"u\"\nin_place_of = []\n", "`ticket`: a string is needed"},
        {"a repeated key",
         "ticket = \"t\"\nticket = \"t\"\nfetched = 1\nregistrar = \"u\"\nin_place_of = []\n", "not TOML: "},
        {"fetched as text", "ticket = \"t\"\nfetched = \"1\"\nregistrar = \"u\"\nin_place_of = []\n",
         "`fetched`: seconds since the Unix epoch are needed"},
        {"fetched past any time",
         "ticket = \"t\"\nfetched = 9223372036854775807\nregistrar = \"u\"\nin_place_of = []\n",
         "`fetched` = 9223372036854775807 lies past the last time this system can hold"},
        {"ids not texts", "ticket = \"t\"\nfetched = 1\nregistrar = \"u\"\nin_place_of = [1]\n",
         "`in_place_of`: an array of strings is needed"},
    };
    // The expected text has to stand at the start of the joined error. That lets the repeated-key
    // row leave out the TOML parser's own wording after "not TOML: ".
    for (const auto& c : cases) {
        auto got = kept_ticket_parse(c.text);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().joined().rfind(c.error, 0), 0u) << c.what << ": " << got.error().joined();
    }
}

// A writer killed at random moments leaves the old ticket or the new one, whole.
TEST(KeptTicket, AKillInTheMiddleOfKeepingLosesNothing) {
    Folder f;
    const KeptTicket a = kept_of(ticket_of({{"r1", 1}}), {"a"});
    // The two tickets differ in length as well as content, so a mixture of both could not pass as
    // either.
    const KeptTicket b = kept_of(ticket_of({{"r1", 1}, {"r2", 2}}), {"b"});
    ASSERT_TRUE(kept_ticket_write(f.ticket(), a));
    // The fixed seed repeats the same sequence of delays in every run, though where a kill lands
    // still depends on scheduling.
    std::mt19937 rng(12345);
    for (int i = 0; i < 200; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the test. It
            // begins with b, because a may already be on disk, and then alternates.
            for (std::uint64_t n = 0;; ++n) (void)kept_ticket_write(f.ticket(), n % 2 ? a : b);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
        ::kill(child, SIGKILL);
        // Reaping the child before reading makes sure that no writer is still at work on the file.
        int status = 0;
        ::waitpid(child, &status, 0);
        auto text = read_file(f.ticket(), kKeptTicketLimit);
        ASSERT_TRUE(text) << i;
        auto got = kept_ticket_parse(*text);
        ASSERT_TRUE(got) << i << ": " << *text;
        // Either ticket is right, as the kill may come before or after the new file takes its
        // place. The file left here is also the starting point of the next round.
        EXPECT_TRUE(*got == a || *got == b) << i;
    }
    // A torn temporary is overwritten by the next write.
    ASSERT_TRUE(write_file_atomic(kept_ticket_partial(f.ticket()), as_bytes("ticket = \"to"), 0644,
                                  f.dir / "other.tmp"));
    // The leftover is planted at the path the writer uses for its own partial file. A writer that
    // refused an existing partial file would fail here after one interrupted write.
    EXPECT_TRUE(kept_ticket_write(f.ticket(), a));
    EXPECT_EQ(kept_ticket_parse(*read_file(f.ticket(), kKeptTicketLimit)), a);
}

TEST(KeptTicket, WhichTicketTheStartWorksFrom) {
    const auto two = ticket_of({{"r1", 1}, {"r2", 2}});
    // The configuration knows r1 only, while the kept ticket has r1 and r2. The number of routers
    // in the result thus tells which of the two was used.
    AccessTarget configured;
    configured.network = two.network;
    configured.ipv4 = two.ipv4;
    configured.routers = {config::AccessRouter{"r1", key_of(1).public_key(), std::nullopt, {}}};
    // A kept ticket is accepted only if its in_place_of matches the configured routers' ids,
    // written in hex. The "other routers" case uses "00" to break this.
    const auto ids = std::vector<std::string>{to_hex(key_of(1).public_key())};
    auto other_net = two;
    other_net.network = key_of(80).public_key();
    // Same address, but /24 in place of /16: the prefix length counts in the comparison, not just
    // the address.
    auto other_len = two;
    other_len.ipv4 = IpPrefix::parse("10.75.0.2/24");
    auto bad_relay = two;
    bad_relay.routers[1].relay = "https://[bad/";
    // Takes the kept ticket by value, lets f spoil one field and renders the result, so the
    // original stays good for the other cases.
    const auto with = [](KeptTicket k, auto f) {
        f(k);
        return kept_ticket_text(k);
    };
    enum class Put { none, file, dir, fifo };
    struct Case {
        const char* what;
        Put put;
        std::string text;
        bool kept;
        std::string log;  // a part of the one record, or empty for none
    } cases[] = {
        {"none", Put::none, "", false, ""},
        {"a kept ticket that fits", Put::file, kept_ticket_text(kept_of(two, ids)), true, ""},
        {"unreadable", Put::dir, "", false, "WARN quorvanetd::renew: the registrar's ticket kept: reading "},
        {"a FIFO", Put::fifo, "", false, "the registrar's ticket kept: reading "},
        {"an extra key", Put::file, kept_ticket_text(kept_of(two, ids)) + "more = 1\n", false,
         "the registrar's ticket kept, put aside: its form: unknown key `more`"},
        {"not a ticket", Put::file, with(kept_of(two, ids), [](auto& k) { k.ticket = "qv1x"; }), false,
         "the registrar's ticket kept, put aside: its ticket: not a quorvanet access ticket"},
        {"other routers", Put::file, kept_ticket_text(kept_of(two, {"00"})), false,
         "INFO quorvanetd::renew: the registrar's ticket kept is for other routers than the configuration's"},
        {"another network", Put::file, kept_ticket_text(kept_of(other_net, ids)), false,
         "the registrar's ticket kept is for another network or address: put aside"},
        {"another prefix length", Put::file, kept_ticket_text(kept_of(other_len, ids)), false,
         "the registrar's ticket kept is for another network or address: put aside"},
        {"a router's relay no URL", Put::file, kept_ticket_text(kept_of(bad_relay, ids)), false,
         "the registrar's ticket kept, put aside: its ticket: not a quorvanet access ticket: a router's relay is "
         "no URL"},
        {"fetched past any time", Put::file,
         with(kept_of(two, ids), [](auto& k) { k.fetched = 9223372036854775807u; }), false,
         "its form: `fetched` = 9223372036854775807"},
    };
    // A fresh folder for each case keeps a file, directory or FIFO from one case out of the next.
    for (const auto& c : cases) {
        Folder f;
        if (c.put == Put::file) {
            ASSERT_TRUE(write_file_atomic(f.ticket(), as_bytes(c.text)));
        } else if (c.put == Put::dir) {
            // A directory at the ticket's path cannot be read as a file even by root, whereas
            // removed permissions would not stop root.
            std::filesystem::create_directory(f.ticket());
        } else if (c.put == Put::fifo) {
            // Nobody writes to this FIFO, so a plain blocking open for reading would hang the
            // start. The case passes only if the read gives up with an error.
            ASSERT_EQ(::mkfifo(f.ticket().c_str(), 0600), 0);
        }
        testing::CapturedLog log("quorvanetd::renew=debug");
        // The 5s is the age to report for the configuration's own ticket, and the last argument is
        // the present time in milliseconds. For the kept ticket the age is 1'800'000'100 -
        // 1'800'000'000 = 100 seconds.
        const auto got = ticket_in_use(configured, f.ticket(), 5s, 1'800'000'100'000);
        const auto records = log.records();
        if (c.kept) {
            ASSERT_EQ(got.target.routers.size(), 2u) << c.what << ": " << log.text();
            EXPECT_EQ(got.target.routers[1].name, "r2") << c.what;
            EXPECT_EQ(got.age, 100s) << c.what;
            EXPECT_EQ(got.fetched, 1'800'000'000u) << c.what;
        } else {
            // Whatever is wrong with the kept file, the start goes on with the configured router
            // and the age passed in, and reports no fetch time.
            EXPECT_EQ(got.target.routers.size(), 1u) << c.what;
            EXPECT_EQ(got.age, 5s) << c.what;
            EXPECT_FALSE(got.fetched) << c.what;
        }
        if (c.log.empty()) {
            EXPECT_TRUE(log.text().empty()) << c.what << ": " << log.text();
        } else {
            // Exactly one record, so a rejected file is not reported a second time further along
            // the start.
            ASSERT_EQ(records.size(), 1u) << c.what << ": " << log.text();
            EXPECT_NE(records[0].find(c.log), std::string::npos) << c.what << ": " << records[0];
        }
    }
    // A kept ticket fetched in the future is used, with age zero.
    Folder f;
    auto future = kept_of(two, ids);
    // This lies 99'999'900 seconds after the given present, as after a clock set back. The age
    // stops at zero and does not go negative or wrap.
    future.fetched = 1'900'000'000;
    ASSERT_TRUE(kept_ticket_write(f.ticket(), future));
    const auto got = ticket_in_use(configured, f.ticket(), 5s, 1'800'000'100'000);
    EXPECT_EQ(got.target.routers.size(), 2u);
    EXPECT_EQ(got.age, 0s);
}

}  // namespace
}  // namespace qv::daemon::customer
