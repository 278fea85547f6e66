// Joining by ticket alone across two NATs, with one quorvanet-relay that both nodes list as their
// relay and as their lookup service, and no [[hint]] anywhere:
//
//   [home a: member] -- [nat a: cone] --+
//                                       [pub: quorvanet-relay on 10.<n>.0.200, lookup and discovery]
//   [home b: joiner] -- [nat b: cone] --+
//
// The joiner knows the member only by the id in the ticket: it looks the member's record up at
// the service, reaches it through the relay, and gets the chain.

#include <fcntl.h>
#include <sched.h>

#include <future>

#include "base/hex.hpp"
#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "control/ticket.hpp"
#include "daemon/membership/support.hpp"
#include "daemon/state.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "ipc/codec.hpp"
#include "ipc/records.hpp"
#include "p2p/support/nat_lab.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using testing::NetnsDaemon;
using testing::NodeDirs;

// The sanitizer's settings of this test, for the programs it starts: a race they find stops them.
std::string sanitizer_options() {
    const char* t = std::getenv("TSAN_OPTIONS");
    return t ? std::string("TSAN_OPTIONS=") + t : std::string();
}

// quorvanet-relay in a namespace, its standard error in a file; killed by its id at the end.
class NetnsRelay {
public:
    NetnsRelay(const std::string& ns, const fs::path& err, std::vector<std::string> args) : err_(err) {
        const auto program = fs::read_symlink("/proc/self/exe").parent_path() / "quorvanet-relay";
        pid_ = ::fork();
        if (pid_ == 0) {
            int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string debug = "QUORVANET_LOG=debug", tsan = sanitizer_options();
            std::vector<char*> envp{debug.data()};
            if (!tsan.empty()) envp.push_back(tsan.data());
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~NetnsRelay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return testing::file_text(err_); }
    bool wait_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kDaemonPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    fs::path err_;
    pid_t pid_ = -1;
};

class LookupJoin : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvd-lookupjoin-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(LookupJoin, TwoNodesBehindNatsJoinByTicketThroughOneRelayAndLookupService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces";
    p2p::testing::NatLab lab;
    ASSERT_TRUE(lab.ok) << lab.error;
    const std::string url = fmt::format("http://{}:3340/", lab.relay_ip());
    NetnsRelay relay(lab.pub, dir_ / "relay.err",
                     {"--listen", fmt::format("{}:3340", lab.relay_ip()), "--name", lab.relay_ip()});
    ASSERT_TRUE(relay.wait_log("relay serving")) << relay.log();

    NodeDirs member(dir_ / "member"), joiner(dir_ / "joiner");
    auto member_key = identity_load_or_create(StateDir(member.state).node_key());
    auto joiner_key = identity_load_or_create(StateDir(joiner.state).node_key());
    ASSERT_TRUE(member_key && joiner_key);
    const std::vector<control::SignedBlock> blocks{testing::genesis({*member_key, *joiner_key})};
    std::ofstream(StateDir(member.state).chain()) << control::chain_to_text(blocks);
    // Every default but these: no port, no hint.
    const std::string config =
        fmt::format("[interface]\nenabled = false\n[endpoint]\nrelays = [\"{0}\"]\nlookup = [\"{0}\"]\n",
                    url);
    std::ofstream(member.config) << config;
    std::ofstream(joiner.config) << config;

    testing::DaemonStart how{.log_level = "info,quorvanet::p2p=debug,quorvanetd::membership=debug",
                             .env = {},
                             .keep_log = false};
    if (auto t = sanitizer_options(); !t.empty()) how.env.push_back(t);
    NetnsDaemon m(lab.home[0], member.err, member.args(), how);
    NetnsDaemon j(lab.home[1], joiner.err, joiner.args(), how);
    ASSERT_TRUE(m.wait_log("address record published")) << m.log() << "\n----\n" << relay.log();
    ASSERT_TRUE(j.wait_log("local API listening")) << j.log();

    const control::NetworkId network = blocks[0].block.network;
    const std::string ticket =
        control::join_ticket_to_text(control::JoinTicket{network, member_key->public_key()});
    const std::string answer = testing::api_ask(joiner.socket, ipc::req::Join{ticket});
    auto read = ipc::api_answer_read_json(answer);
    ASSERT_TRUE(read && read->index() == 0) << answer << "\n"
                                            << j.log() << "\n----\n"
                                            << m.log() << "\n----\n"
                                            << relay.log();
    const auto& info = std::get<ipc::JoinInfo>(std::get<ipc::Reply>(*read));
    EXPECT_EQ(info.network, control::network_id_to_text(network));
    EXPECT_EQ(info.members, 2u);
    EXPECT_TRUE(j.wait_log("joined")) << j.log();
    // Each said once that the default lookup it is configured with does not exist.
    for (auto* d : {&m, &j}) {
        const std::string log = d->log();
        const std::string notice = "there is no default address lookup service";
        const auto first = log.find(notice);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << log;
    }
    for (const auto& log : {m.log(), j.log(), relay.log()})
        EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
    // The joiner found the member's record at the service; nothing else told it where to look.
    EXPECT_NE(j.log().find("address record found node=" + short_id(member_key->public_key())),
              std::string::npos)
        << j.log();
}

}  // namespace
}  // namespace qv::daemon
