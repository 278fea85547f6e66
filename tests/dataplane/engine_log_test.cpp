// What the engine logs about a peer's connections when they come and go many times a second:
// each kind of event once at INFO, the rest at DEBUG, and their count in a summary line.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dataplane/support/engine_fixture.hpp"

namespace qv::dataplane {
namespace {

using test::Id;
using test::T;

// The records the filter lets through while it lives, one a line without the time stamp.
class CapturedLog {
public:
    explicit CapturedLog(const char* filter) {
        log::init(*log::Filter::parse(filter), false);
        ::testing::internal::CaptureStderr();
    }
    ~CapturedLog() { lines(); }
    std::vector<std::string> lines() {
        if (!done_) {
            done_ = true;
            const std::string text = ::testing::internal::GetCapturedStderr();
            log::init(*log::Filter::parse(""), false);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t end = std::min(text.find('\n', at), text.size());
                std::string line = text.substr(at, end - at);
                if (auto z = line.find("Z "); z != std::string::npos) line.erase(0, z + 2);
                line.erase(0, line.find_first_not_of(' '));
                lines_.push_back(std::move(line));
                at = end + 1;
            }
        }
        return lines_;
    }

private:
    bool done_ = false;
    std::vector<std::string> lines_;
};

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
}

struct EngineLog : test::EngineFixture {
    // Peer b dials in, its path is selected, and it closes: one reconnect.
    void reconnect() {
        auto link = connect(Id(0x60));
        PathReport path;
        path.address.kind = PathAddress::Kind::relay;
        path.address.text = "https://relay.example/";
        link->paths.push_back(path);
        link->ready.notify_all();
        settle();
        link->peer_closes(0, "bye");
        settle();
    }
};

constexpr const char* kConnected = "INFO quorvanet_dataplane::engine::lifecycle: connected peer=b";
constexpr const char* kPath = "INFO quorvanet_dataplane::engine::lifecycle: path selected peer=b";
constexpr const char* kEnd = "INFO quorvanet_dataplane::engine::inbound: disconnected peer=b";

TEST_F(EngineLog, AReconnectingPeerIsSaidOnceAWhileWithTheCountOfTheRest) {
    struct Case {
        const char* what;
        std::string prefix;  // the INFO record of each reconnect
        std::string summary;
    };
    const std::vector<Case> cases = {
        {"connected", kConnected,
         "INFO quorvanet_dataplane::engine::lifecycle: said at debug level since the last at info peer=b "
         "event=connected count=199"},
        {"path selected", kPath,
         "INFO quorvanet_dataplane::engine::lifecycle: said at debug level since the last at info peer=b "
         "event=path selected count=199"},
        {"disconnected", kEnd,
         "INFO quorvanet_dataplane::engine::inbound: said at debug level since the last at info peer=b "
         "event=disconnected count=199"},
    };
    std::vector<std::string> info, all;
    {
        CapturedLog log("quorvanet_dataplane=info");
        // 20 reconnects a second for 10 s.
        for (int i = 0; i < 200; ++i) {
            reconnect();
            now += std::chrono::milliseconds(50);
        }
        // Once the series is old, the next reconnect says the count of the ones left unsaid.
        now += std::chrono::seconds(1);
        reconnect();
        info = log.lines();
    }
    {
        CapturedLog log("quorvanet_dataplane=debug");
        for (int i = 0; i < 5; ++i) reconnect();
        all = log.lines();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first and the one after the summary; none of the 199 between them.
        EXPECT_EQ(count(info, c.prefix), 2u);
        EXPECT_EQ(count(info, c.summary), 1u);
        // At DEBUG, every one is there with its fields.
        std::string debug = c.prefix;
        debug.replace(0, 4, "DEBUG");
        EXPECT_EQ(count(all, debug), 5u);
    }
    EXPECT_LE(info.size(), 12u) << "INFO lines in 10 s of reconnects";
}

// A peer that connects once now and then is said at INFO every time, without summaries.
TEST_F(EngineLog, AnOccasionalReconnectIsSaidEveryTime) {
    CapturedLog log("quorvanet_dataplane=info");
    for (int i = 0; i < 3; ++i) {
        reconnect();
        now += std::chrono::minutes(5);
    }
    const auto lines = log.lines();
    EXPECT_EQ(count(lines, kConnected), 3u);
    EXPECT_EQ(count(lines, kPath), 3u);
    EXPECT_EQ(count(lines, kEnd), 3u);
    EXPECT_EQ(count(lines, "INFO quorvanet_dataplane::engine::lifecycle: said at debug level"), 0u);
}

}  // namespace
}  // namespace qv::dataplane
