// The quorvanet-relay program: its arguments' errors, and a start, a session and a clean stop.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "relay/protocol.hpp"

namespace qv::relay {
namespace {

struct Outcome {
    // Stays -1 when the program could not be started or died of a signal, so it can't be mistaken
    // for an exit status.
    int status = -1;
    std::string output;
};

// Runs the program with `args` (shell words), standard error merged into the output.
Outcome run(const std::string& args) {
    // popen hands this to a shell, so `args` may hold quoting and command substitution.
    std::string cmd = std::string(QUORVANET_RELAY_PATH) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    Outcome o;
    if (!p) return o;
    char buf[1024];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) o.output.append(buf, n);
    const int rc = ::pclose(p);
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return o;
}

// The table expects status 2 for a bad command line and 1 for a start that fails later, on an
// unreadable file. Each case must make the program exit by itself, since run() reads until the
// output ends.
TEST(RelayProgram, ArgumentErrorsNameWhatToFix) {
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"", 2, "--listen is needed"},
        {"--listen", 2, "--listen needs a value"},
        {"--listen relay.example.net", 2, "not an address with a port"},
        {"--listen 0.0.0.0:443", 2, "needs --name"},
        {"--listen 127.0.0.1:0 --tls-cert /nonexistent", 2, "--tls-cert and --tls-key go together"},
        {"--listen 127.0.0.1:0 --stun-port 70000", 2, "not a port number from 0 to 65535"},
        {"--listen 127.0.0.1:0 --frobnicate 1", 2, "unknown argument --frobnicate"},
        {"--listen 127.0.0.1:0 --tls-cert /nonexistent/c.pem --tls-key /nonexistent/k.pem", 1,
         "reading the TLS certificate /nonexistent/c.pem"},
    };
    for (auto& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << ": " << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << c.args << ": " << o.output;
    }
    // Control characters in what is quoted back are escaped.
    auto o = run("--bad\"$(printf '\\033[31m')\"");
    EXPECT_EQ(o.status, 2);
    // The shell's printf turns \033 into a real escape byte inside the argument, and that byte
    // must not come back raw.
    EXPECT_EQ(o.output.find('\x1b'), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("unknown argument --bad"), std::string::npos) << o.output;
    EXPECT_EQ(run("--help").status, 0);
}

TEST(RelayProgram, ServesAndStopsOnSigterm) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child makes the pipe its standard error. If exec fails it leaves with _exit, so it never
    // goes on to run the parent's tests.
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::execl(QUORVANET_RELAY_PATH, QUORVANET_RELAY_PATH, "--listen", "127.0.0.1:0", "--stun-port", "0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // A failed assertion below must not leave the program running.
    struct Reaper {
        pid_t pid;
        // Set once waitpid has collected the child: after that the pid may belong to another
        // process and must not be killed.
        bool reaped = false;
        ~Reaper() {
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    // The first line says where it listens.
    std::string line;
    // Read one byte at a time up to the newline. The parent has closed its own write end, so a
    // program that dies early ends the loop instead of hanging it.
    char c;
    while (line.find('\n') == std::string::npos && ::read(err[0], &c, 1) == 1) line.push_back(c);
    auto at = line.find("listen=127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    const int port = std::stoi(line.substr(at + 17));
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        auto req = upgrade_request("/", "127.0.0.1");
        asio::write(s, asio::buffer(req));
        std::string head;
        while (!http_head_length(head) && asio::read(s, asio::buffer(&c, 1)) == 1) head.push_back(c);
        EXPECT_TRUE(check_upgrade_response(head)) << head;
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.reaped = true;
    // An exit status of 0 means the program handled SIGTERM itself; the signal's default action
    // would show as death by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(err[0]);
}

}  // namespace
}  // namespace qv::relay
