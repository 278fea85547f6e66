// TCP through the network between daemons in namespaces: a's SOCKS gate carries curl's
// connections to b, whose stream exit connects out to a web namespace behind it (busybox httpd
// at 203.0.113.10:8080) and looks names up through a dnsmasq there, named by b's own
// /etc/resolv.conf.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/support/gate_net.hpp"

namespace qv::daemon {
namespace {

using testing::GateMember;
namespace fs = std::filesystem;

IpAddr addr(std::string_view s) { return *IpAddr::parse(s); }
IpPrefix pfx(std::string_view s) { return *IpPrefix::parse(s); }

constexpr const char* kNoTun = "[interface]\nenabled = false\n[dns]\nservers = []\n";

std::string gate_config(std::string_view via) {
    return fmt::format("{}[socks]\nlisten = \"127.0.0.1:1080\"\nvia = \"{}\"\n", kNoTun, via);
}
const std::string kExit = std::string(kNoTun) + "[forwarding]\nenabled = true\n";

// The web namespace behind member b, with its web server and name server, removed with it.
class Web {
public:
    Web(const testing::GateNet& net, int b) : ns_(fmt::format("qvweb-{}", ::getpid())) {
        dir = net.node_dir(b).parent_path() / "web";
        fs::create_directories(dir / "www");
        const std::vector<std::string> setup = {
            "ip netns add " + ns_,
            fmt::format("ip -n {} link set lo up", ns_),
            fmt::format("ip -n {} link add web0 type veth peer name eth0 netns {}", net.ns(b), ns_),
            fmt::format("ip -n {} addr add 203.0.113.1/24 dev web0", net.ns(b)),
            fmt::format("ip -n {} link set web0 up", net.ns(b)),
            fmt::format("ip -n {} addr add 203.0.113.10/24 dev eth0", ns_),
            fmt::format("ip -n {} link set eth0 up", ns_),
        };
        for (const auto& c : setup) {
            int status = -1;
            const auto out = testing::command_output(c, &status);
            if (status != 0) {
                error = c + ": " + out;
                return;
            }
        }
        // 10 MiB that no compression or pattern hides.
        testing::command_output(
            fmt::format("head -c 10485760 /dev/urandom > {}", (dir / "www" / "f").string()));
        std::ofstream(dir / "www" / "small") << "hello through the exit\n";
        httpd_ = spawn(fmt::format("busybox httpd -f -p 203.0.113.10:8080 -h {}", (dir / "www").string()));
        dnsmasq_ = spawn(fmt::format(
            "dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --user=root "
            "--listen-address=203.0.113.10 --bind-interfaces --pid-file={} --log-queries --log-facility={} "
            "--host-record=web.test,203.0.113.10 --host-record=private.test,10.99.0.5 "
            "--host-record=loop.test,127.0.0.1",
            (dir / "dnsmasq.pid").string(), (dir / "dnsmasq.log").string()));
        std::ofstream(dir / "resolv.conf") << "nameserver 203.0.113.10\n";
        // Port 9000: reads until the client's half-close, then answers 2,000 bytes and closes.
        std::ofstream(dir / "upload.py") << "import socket\n"
                                            "s = socket.socket()\n"
                                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                            "s.bind(('203.0.113.10', 9000)); s.listen(16)\n"
                                            "while True:\n"
                                            "    c = s.accept()[0]\n"
                                            "    got = b''\n"
                                            "    while True:\n"
                                            "        b = c.recv(65536)\n"
                                            "        if not b: break\n"
                                            "        got += b\n"
                                            "    c.sendall(b'y' * (20 * len(got)))\n"
                                            "    c.close()\n";
        upload_ = spawn(fmt::format("python3 {}", (dir / "upload.py").string()));
        ok = true;
    }
    ~Web() {
        for (pid_t p : {httpd_, dnsmasq_, upload_})
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        (void)std::system(fmt::format("ip netns del {} >/dev/null 2>&1", ns_).c_str());
    }
    std::string in(const std::string& cmd) const {
        return testing::command_output(fmt::format("ip netns exec {} {}", ns_, cmd));
    }
    std::string dns_log() const { return testing::file_text(dir / "dnsmasq.log"); }
    const std::string& name() const { return ns_; }

    fs::path dir;
    bool ok = false;
    std::string error;

private:
    pid_t spawn(const std::string& cmd) { return testing::spawn_in_netns(ns_, cmd); }
    std::string ns_;
    pid_t httpd_ = -1, dnsmasq_ = -1, upload_ = -1;
};

bool eventually(const std::function<bool()>& ok, std::chrono::seconds within = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ok();
}

std::string curl(const testing::GateNet& net, const std::string& args, int* status) {
    return net.in(0, "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:1080 " + args, status);
}

#define QV_NEEDS(tool) \
    if (testing::command_output("command -v " tool).empty()) GTEST_SKIP() << tool " is not installed"

TEST(SocksNetns, CurlThroughTheExitAndWhatItRefuses) {
    QV_NEEDS("dnsmasq");
    QV_NEEDS("busybox");
    QV_NEEDS("curl");
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.211.0.1"), {}, gate_config("b")},
                 GateMember{"b", addr("10.211.0.2"), {pfx("0.0.0.0/0")}, kExit},
                 GateMember{"c", addr("10.211.0.3"), {}, kNoTun}},
                pfx("10.211.0.0/24"));
    Web web(net, 1);
    ASSERT_TRUE(web.ok) << web.error;
    net.resolv_conf[1] = (web.dir / "resolv.conf").string();
    ASSERT_TRUE(
        eventually([&] { return web.in("busybox wget -q -O - http://203.0.113.10:8080/small") != ""; }));
    ASSERT_TRUE(net.start(1).wait_log("in the network")) << net.log(1);
    ASSERT_TRUE(net.start(0).wait_log("SOCKS gate listening listen=127.0.0.1:1080 via=b")) << net.log(0);
    net.start(2);

    int status = -1;
    const fs::path got = net.node_dir(0) / "f";
    std::string out =
        curl(net, fmt::format("-o {} -w '%{{http_code}}' http://web.test:8080/f", got.string()), &status);
    EXPECT_EQ(out, "200") << out << net.logs();
    EXPECT_EQ(testing::file_text(got), testing::file_text(web.dir / "www" / "f"))
        << "the 10 MiB arrive unchanged";
    out = net.in(0, "curl -sS --max-time 30 --socks5 127.0.0.1:1080 http://203.0.113.10:8080/small", &status);
    EXPECT_EQ(out, "hello through the exit\n") << out << net.logs();

    const std::string status_json = net.cli(0, "--json status");
    EXPECT_NE(status_json.find("\"connections\":2,\"by_name\":1,\"open\":0,\"failed\":0,"), std::string::npos)
        << status_json;
    EXPECT_NE(status_json.find("\"path\":{\"kind\":\"direct\""), std::string::npos) << status_json;

    struct Refusal {
        std::string url;
        std::string code;
        std::string why;  // b's DEBUG record, when it gives one
    };
    const std::vector<Refusal> refusals = {
        {"http://private.test/", "(2)", "proxy request refused status=NotAllowed why=private.test:80"},
        {"http://loop.test:8080/", "(2)", "status=NotAllowed why=loop.test:8080"},
        {"http://nosuch.test/", "(4)", "status=NoSuchName why=nosuch.test:80"},
        {"http://web.test:9/", "(5)", "status=Refused why=web.test:9"},
        // web drops the SYNs to 8081: the exit's attempt times out after 10 s.
        {"http://web.test:8081/", "(6)", "status=TimedOut why=web.test:8081"},
    };
    ASSERT_EQ(web.in(
                  "nft add table inet qvdrop && ip netns exec " + web.name() +
                  " nft add chain inet qvdrop in '{ type filter hook input priority 0; }' && ip netns exec " +
                  web.name() + " nft add rule inet qvdrop in tcp dport 8081 drop && echo added"),
              "added\n");
    for (const auto& r : refusals) {
        out = curl(net, r.url, &status);
        EXPECT_EQ(status, 97) << r.url << ": " << out;
        EXPECT_NE(out.find(r.code), std::string::npos) << r.url << ": " << out;
        EXPECT_TRUE(net.daemon(1).wait_log(r.why, std::chrono::seconds(10))) << r.why << "\n" << net.log(1);
    }
    EXPECT_NE(net.cli(0, "--json status").find("\"connections\":7,\"by_name\":6,\"open\":0,\"failed\":5,"),
              std::string::npos)
        << net.cli(0, "--json status");
    // Exact bytes both ways across a half-close: ncat sends 100 bytes and shuts its writing half,
    // the server answers 2,000 only after that end arrived.
    if (!testing::command_output("command -v ncat").empty()) {
        const auto counter = [&](const std::string& name) {
            const std::string j = net.cli(0, "--json status");
            const auto socks = j.find("\"socks\":");
            const auto at = socks == std::string::npos ? socks : j.find("\"" + name + "\":", socks);
            return at == std::string::npos ? -1L : std::stol(j.substr(at + name.size() + 3));
        };
        const long sent = counter("sent"), received = counter("received");
        out = net.in(0,
                     "sh -c 'head -c 100 /dev/zero | ncat --proxy 127.0.0.1:1080 --proxy-type socks5 "
                     "203.0.113.10 9000 | wc -c'");
        EXPECT_EQ(out, "2000\n") << out << net.logs();
        EXPECT_EQ(counter("sent"), sent + 100);
        EXPECT_EQ(counter("received"), received + 2000);
        EXPECT_NE(net.cli(0, "--json status").find("\"open\":0,"), std::string::npos);
    }
    // The exit's names came from the web namespace's name server.
    EXPECT_NE(web.dns_log().find("query[A] web.test"), std::string::npos) << web.dns_log();

    // Leaving stops the listener; entering again binds the address again.
    const std::string chain = testing::file_text(StateDir(net.node_dir(0) / "state").chain());
    net.cli(0, "leave");
    EXPECT_TRUE(eventually([&] { return net.in(0, "ss -ltnH 'sport = :1080'").empty(); }))
        << net.in(0, "ss -ltn");
    const std::size_t from = net.log(0).size();
    const std::string published = testing::api_ask(net.socket(0), ipc::req::Publish{chain});
    EXPECT_TRUE(net.daemon(0).wait_log("SOCKS gate listening", std::chrono::seconds(30), from))
        << published << net.log(0);
    out = curl(net, "http://web.test:8080/small", &status);
    EXPECT_EQ(out, "hello through the exit\n") << out << net.logs();
}

TEST(SocksNetns, AnExitThatCannotBeReached) {
    QV_NEEDS("curl");
    QV_GATE_NET(net,
                {GateMember{"a", addr("10.212.0.1"), {}, gate_config("nobody")},
                 GateMember{"b", addr("10.212.0.2"), {pfx("0.0.0.0/0")}, kNoTun},
                 GateMember{"c", addr("10.212.0.3"), {}, kNoTun}},
                pfx("10.212.0.0/24"));
    ASSERT_TRUE(net.start(1).wait_log("in the network")) << net.log(1);
    ASSERT_TRUE(net.start(0).wait_log("SOCKS gate listening")) << net.log(0);
    int status = -1;
    std::string out = curl(net, "http://203.0.113.10:8080/", &status);
    EXPECT_EQ(status, 97) << out;
    EXPECT_NE(out.find("(3)"), std::string::npos) << out;
    EXPECT_TRUE(net.daemon(0).wait_log("cannot reach the exit: the network has no member nobody via=nobody"))
        << net.log(0);

    // b has no [forwarding] enabled: it offers no stream exit, and the handshake is refused.
    std::string config = testing::file_text(net.config_path(0));
    config.replace(config.find("\"nobody\""), 8, "\"b\"");
    std::ofstream(net.config_path(0), std::ios::trunc) << config;
    ASSERT_EQ(net.daemon(0).stop(), 0) << net.log(0);
    ASSERT_TRUE(net.start(0).wait_log("SOCKS gate listening listen=127.0.0.1:1080 via=b")) << net.log(0);
    out = curl(net, "http://203.0.113.10:8080/", &status);
    EXPECT_EQ(status, 97) << out;
    EXPECT_NE(out.find("(3)"), std::string::npos) << out;
    const std::string status_json = net.cli(0, "--json status");
    EXPECT_NE(status_json.find("\"failed\":1,"), std::string::npos) << status_json;
    EXPECT_NE(status_json.find("\"path\":null"), std::string::npos) << status_json;
}

}  // namespace
}  // namespace qv::daemon
