// The owner's commands and the local daemon over its API socket: what is asked, and what the
// answers make of the owner's copy.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "cli/dispatch.hpp"
#include "cli/owner_daemon.hpp"
#include "cli/support/fake_daemon.hpp"
#include "cli/support/owner_fixture.hpp"
#include "ipc/records.hpp"

namespace qv::cli {
namespace {

using test::Act;
using test::FakeDaemon;

// Goes through the ipc layer's own serialiser, so the scripted answers keep the exact form that
// the client has to parse.
std::string answer(ipc::Reply reply) { return ipc::api_answer_line(ipc::ApiResponse(std::move(reply))); }

// `network` is passed through as given, so a test can report the owner's own network, another one,
// or none. The endpoint id is fixed at 64 characters, and Status expects it back unchanged.
std::string status_answer(std::optional<std::string> network) {
    ipc::NodeInfo node;
    node.version = "0.1.0";
    node.endpoint_id = std::string(64, 'e');
    node.network = std::move(network);
    return answer(ipc::Boxed<ipc::NodeInfo>(std::move(node)));
}

// The text after `error` must reach the user word for word; Publish and
// ARefusalIsReportedAndTheCopyKept look for it.
const std::string kRefused = "{\"error\":\"chain refused: bad block\"}\n";

TEST(ApiOwnerDaemon, Status) {
    struct Case {
        Act act;
        std::optional<DaemonStatus> want;
    };
    // Only a complete status reply gives a value. A reply of another kind, an error, a status
    // without its fields and a closed connection all come out as nullopt, so the caller learns
    // that there is no usable daemon but not why.
    const std::vector<Case> cases = {
        {Act::answer(status_answer("abc")), DaemonStatus{std::string(64, 'e'), "abc"}},
        {Act::answer(status_answer(std::nullopt)), DaemonStatus{std::string(64, 'e'), std::nullopt}},
        {Act::answer(answer(ipc::LeaveInfo{"n"})), std::nullopt},
        {Act::answer(kRefused), std::nullopt},
        {Act::answer("{\"ok\":{\"reply\":\"status\"}}\n"), std::nullopt},
        {Act::close(), std::nullopt},
    };
    for (const Case& c : cases) {
        // A new daemon for each case keeps `requests()` down to the one line this case sent.
        FakeDaemon d({c.act});
        ApiOwnerDaemon daemon(d.socket());
        EXPECT_EQ(daemon.status(), c.want);
        EXPECT_EQ(d.requests(), std::vector<std::string>{"{\"request\":\"status\"}\n"});
    }
    ApiOwnerDaemon absent(FakeDaemon::absent_socket());
    EXPECT_EQ(absent.status(), std::nullopt);
}

TEST(ApiOwnerDaemon, Chain) {
    struct Case {
        Act act;
        std::optional<std::string> want;
    };
    // The chain text comes back byte for byte, its last newline included; each other outcome is
    // nullopt, as with `status()`.
    const std::vector<Case> cases = {
        {Act::answer(answer(ipc::ChainReply{"b1\nb2\n"})), "b1\nb2\n"},
        {Act::answer(answer(ipc::LeaveInfo{"n"})), std::nullopt},
        {Act::answer(kRefused), std::nullopt},
        {Act::close(), std::nullopt},
    };
    for (const Case& c : cases) {
        FakeDaemon d({c.act});
        ApiOwnerDaemon daemon(d.socket());
        EXPECT_EQ(daemon.chain(), c.want);
        EXPECT_EQ(d.requests(), std::vector<std::string>{"{\"request\":\"chain\"}\n"});
    }
}

TEST(ApiOwnerDaemon, Publish) {
    const ipc::JoinInfo join{"net", "laptop", *IpAddr::parse("fd00::1"), std::nullopt, 2, 2};
    // The acts are used in order, one for each request, so the five `publish` calls below must
    // keep this order.
    FakeDaemon d({Act::answer(answer(ipc::PublishInfo{3, "h", std::nullopt})),
                  Act::answer(answer(ipc::PublishInfo{2, "g", join})),
                  Act::answer(answer(ipc::LeaveInfo{"n"})), Act::answer(kRefused), Act::close()});
    ApiOwnerDaemon daemon(d.socket());
    auto published = daemon.publish("b1\nb2");
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(*published, (DaemonPublished{3, "h", std::nullopt}));
    published = daemon.publish("b1\nb2");
    ASSERT_TRUE(published.has_value());
    // Only the name is taken from the join details: `laptop`, the second field of `join`.
    EXPECT_EQ(*published, (DaemonPublished{2, "g", "laptop"}));
    published = daemon.publish("b1\nb2");
    ASSERT_TRUE(published.has_value());
    // The result has two layers. A reply of another kind is no failure: the outer value is there
    // and the optional inside it is empty. A refusal or a lost connection fails the outer one.
    EXPECT_EQ(*published, std::nullopt);
    published = daemon.publish("b1\nb2");
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().joined(), "chain refused: bad block");
    published = daemon.publish("b1\nb2");
    ASSERT_FALSE(published.has_value());
    EXPECT_TRUE(published.error().joined().starts_with("cannot reach quorvanetd at "));
    ASSERT_EQ(d.requests().size(), 5u);
    // The newline inside the chain is sent escaped, because a bare one would end the request line
    // early.
    EXPECT_EQ(d.requests()[0], "{\"request\":\"publish\",\"chain\":\"b1\\nb2\"}\n");
}

// Runs whole owner commands through `run_command` on the fixture's folder, with a scripted daemon
// at the socket, and keeps what they print.
class OwnerOverTheApi : public test::OwnerDir {
protected:
    struct Ran {
        std::string out;
        std::string err;
        qv::Status result;
    };
    Ran run(const std::filesystem::path& socket, bool offline, NetworkCommand command) {
        Ran r;
        CliRuntime rt;
        rt.out = ViewOutput::into(r.out);
        rt.err = [&r](std::string_view t) { r.err += t; };
        // Waits return at once, so a command that pauses or retries does not slow the tests.
        rt.sleep = [](std::chrono::milliseconds) {};
        r.result = run_command(Cli{socket, false, Network{dir_, offline, false, std::move(command)}}, rt);
        return r;
    }
    // A network made offline; its id as the daemon would report it.
    std::string create() {
        // Offline, so the socket path is never needed and may point nowhere.
        const Ran made = run("/nowhere", true, NetworkCreate{"home", std::nullopt});
        EXPECT_TRUE(made.result.has_value());
        // The output starts with the id in 64 characters. Tests give it to `status_answer` to make
        // the daemon a member of this network.
        return made.out.substr(0, 64);
    }
    NetworkCommand add_laptop() const {
        return NetworkAdd{"home", "laptop", to_hex(test::new_node_id()), std::nullopt, {}};
    }
};

TEST_F(OwnerOverTheApi, OfflineAsksNothing) {
    create();
    // The daemon is there with an answer ready, so an empty request list shows that the offline
    // flag alone kept the command silent.
    FakeDaemon d({Act::answer(status_answer(std::nullopt))});
    const Ran r = run(d.socket(), true, add_laptop());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().joined();
    EXPECT_TRUE(d.requests().empty());
    EXPECT_NE(r.err.find("height 1 is in "), std::string::npos) << r.err;
}

TEST_F(OwnerOverTheApi, ADaemonOfAnotherNetworkIsAskedOnlyItsStatus) {
    create();
    // An id other than the one `create` returned. The command must stop asking after the status,
    // yet still sign its block on the owner's copy.
    FakeDaemon d({Act::answer(status_answer(std::string(64, 'f')))});
    const Ran r = run(d.socket(), false, add_laptop());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().joined();
    EXPECT_EQ(d.requests(), std::vector<std::string>{"{\"request\":\"status\"}\n"});
    EXPECT_NE(r.err.find("height 1 is in "), std::string::npos) << r.err;
}

TEST_F(OwnerOverTheApi, AMemberIsAskedItsChainAndToldTheNewOne) {
    const std::string network = create();
    // Read before the add, so the daemon's chain equals the owner's copy and there is nothing to
    // adopt or refuse before signing.
    const std::string chain = test::slurp(dir_ / "home" / "chain");
    FakeDaemon d({Act::answer(status_answer(network)), Act::answer(answer(ipc::ChainReply{chain})),
                  Act::answer(answer(ipc::PublishInfo{7, std::string(64, '0'), std::nullopt}))});
    const Ran r = run(d.socket(), false, add_laptop());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().joined();
    const auto requests = d.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "{\"request\":\"status\"}\n");
    EXPECT_EQ(requests[1], "{\"request\":\"chain\"}\n");
    EXPECT_TRUE(requests[2].starts_with("{\"request\":\"publish\",\"chain\":\"")) << requests[2];
    // The add signs block 1, but the daemon answers the publish with height 7, so the two cannot
    // hold the same chain and the user is told.
    EXPECT_NE(r.err.find("the local daemon holds another chain (height 7)"), std::string::npos) << r.err;
}

TEST_F(OwnerOverTheApi, ARefusalIsReportedAndTheCopyKept) {
    const std::string network = create();
    // The connection closes on the chain request, and the add still goes on to sign and publish.
    // The refusal that follows is only a note on `err`, since the block is already in the owner's
    // copy.
    FakeDaemon d({Act::answer(status_answer(network)), Act::close(), Act::answer(kRefused)});
    const Ran r = run(d.socket(), false, add_laptop());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().joined();
    EXPECT_NE(r.err.find("but the local daemon did not take it: chain refused: bad block\n"),
              std::string::npos)
        << r.err;
    // Here publishing is the whole command, so a daemon that does not take the chain makes the
    // command itself fail.
    const Ran publish = run(d.socket(), false, NetworkPublish{"home"});
    EXPECT_FALSE(publish.result.has_value());
}

}  // namespace
}  // namespace qv::cli
