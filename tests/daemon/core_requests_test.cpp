// Every request type on its whole way: the tool's line, the server's reading of it, the
// handler's answer to a node outside any network, and the answer line. A request type that is
// added without a row here fails the coverage check; one without its tag or its answer does not
// build.

#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "daemon/api/server.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/support/core_daemon.hpp"
#include "ipc/records.hpp"
#include "ipc/request.hpp"

namespace qv::daemon::core {
namespace {

std::string error_line(std::string_view text) {
    return ipc::api_answer_line(ipc::ErrorText{std::string(text)});
}

std::string answer_line(const api::HandlerResult& r) {
    if (!r) return error_line(r.error());
    return ipc::api_answer_line(*r);
}

struct Row {
    ipc::Request request;
    std::string line;    // as the tool writes it
    std::string answer;  // the answer line to root outside a network, or its start for a report
};

class Requests : public testing::CoreDaemon {
protected:
    // One connection of the real server, given `line`; what it answered.
    std::string over_the_socket(api::Server& server, const std::string& line) {
        asio::local::stream_protocol::socket tool(io_), daemon(io_);
        asio::local::connect_pair(tool, daemon);
        asio::write(tool, asio::buffer(line));
        tool.shutdown(asio::socket_base::shutdown_send);
        const Status served = run(server.connection(std::move(daemon)));
        EXPECT_TRUE(served) << served.error().joined();
        std::string answer;
        asio::error_code ec;
        asio::read(tool, asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return answer;
    }
};

TEST_F(Requests, EveryTypeTravelsFromTheToolsLineThroughTheServerToItsAnswer) {
    const std::string outside = error_line(kNotInANetwork);
    const std::vector<Row> rows = {
        {ipc::req::Status{}, "{\"request\":\"status\"}\n", "{\"ok\":{\"reply\":\"status\",\"version\":"},
        {ipc::req::Peers{}, "{\"request\":\"peers\"}\n", outside},
        {ipc::req::Ping{"n1", 250}, "{\"request\":\"ping\",\"peer\":\"n1\",\"timeout_ms\":250}\n", outside},
        {ipc::req::Reload{}, "{\"request\":\"reload\"}\n", "{\"error\":\"reading "},
        {ipc::req::Join{"qvjoin0000"}, "{\"request\":\"join\",\"ticket\":\"qvjoin0000\"}\n",
         error_line("not a quorvanet join ticket")},
        {ipc::req::Publish{"!\n"}, "{\"request\":\"publish\",\"chain\":\"!\\n\"}\n",
         "{\"error\":\"the chain: "},
        {ipc::req::Chain{}, "{\"request\":\"chain\"}\n", outside},
        {ipc::req::Members{}, "{\"request\":\"members\"}\n", outside},
        {ipc::req::Links{}, "{\"request\":\"links\"}\n", outside},
        {ipc::req::Route{*IpAddr::parse("10.1.2.3")}, "{\"request\":\"route\",\"address\":\"10.1.2.3\"}\n",
         outside},
        {ipc::req::Leave{}, "{\"request\":\"leave\"}\n", outside},
        {ipc::req::Customers{}, "{\"request\":\"customers\"}\n", outside},
        {ipc::req::Restarting{}, "{\"request\":\"restarting\"}\n",
         "{\"ok\":{\"reply\":\"restarting\",\"fails_closed\":false,\"lapse_ms\":60000}}\n"},
    };
    auto handler = std::make_shared<Handler>(d_);
    // The test's own user owns the socket, so the tool is privileged whoever runs the test.
    auto server = api::Server::create(handler, ::getuid());
    std::set<std::size_t> covered;
    for (const Row& row : rows) {
        const std::string tag(ipc::request_tag(row.request));
        SCOPED_TRACE(tag);
        EXPECT_TRUE(covered.insert(row.request.index()).second) << "two rows of one type";

        EXPECT_EQ(ipc::api_request_line(row.request), row.line);
        EXPECT_EQ(row.line.rfind("{\"request\":\"" + tag + "\"", 0), 0u);
        const auto read = ipc::api_request_read_json(row.line);
        ASSERT_TRUE(read) << read.error().joined();
        EXPECT_EQ(*read, row.request);
        EXPECT_EQ(ipc::request_tag(*read), tag);

        const std::string answer = over_the_socket(*server, row.line);
        EXPECT_EQ(answer.rfind(row.answer, 0), 0u) << answer;
        EXPECT_EQ(answer.find('\n'), answer.size() - 1) << answer;

        // Another user: refused the requests that change the node before anything runs, and
        // answered the rest as root is.
        const std::string other = answer_line(run(handler->handle(row.request, false)));
        if (ipc::request_needs_privilege(row.request)) {
            EXPECT_EQ(other, error_line(ipc::kNeedsPrivilege));
        } else {
            EXPECT_EQ(other.rfind(row.answer, 0), 0u) << other;
        }
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<ipc::Request>) << "a request type without its row";
    std::vector<std::string_view> privileged;
    for (const Row& row : rows)
        if (ipc::request_needs_privilege(row.request)) privileged.push_back(ipc::request_tag(row.request));
    EXPECT_EQ(privileged, (std::vector<std::string_view>{"reload", "join", "leave", "restarting"}));
}

}  // namespace
}  // namespace qv::daemon::core
