// What `exit` and `attach` answer to configurations, names and tickets they must not act on: a
// clear error naming what to fix, and the configuration's folder exactly as it was (nothing
// written, nothing left beside the file).

#include <gtest/gtest.h>

#include <functional>

#include "base/text.hpp"
#include "cli/support/attach_lab.hpp"
#include "cli/support/child.hpp"
#include "cli/support/fake_daemon.hpp"
#include "cli/support/service_shims.hpp"
#include "ipc/records.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::Act;
using test::FakeDaemon;
using test::slurp_file;

// Gives the line a daemon sends back to a status question. Only the version and the endpoint id
// are set and access is left unset, so the answer describes no attachment.
std::string status_answer() {
    ipc::NodeInfo node;
    node.version = "0.1.0";
    node.endpoint_id = std::string(64, 'e');
    return ipc::api_answer_line(ipc::ApiResponse(ipc::Reply(ipc::Boxed<ipc::NodeInfo>(std::move(node)))));
}

// Must stay above kAttached, whose initializer reads it: within one source file, such objects are
// initialized in the order they are written.
const std::string kNet(64, 'a');
// An attached device with r1 pinned out of two routers. The error for an unknown router lists them
// in this order, as "r1, r2".
const std::string kAttached =
    "[access]\nnetwork = \"" + kNet + "\"\npin = \"r1\"\n\n[[access.router]]\nname = \"r1\"\nid = \"" +
    std::string(64, '1') + "\"\n\n[[access.router]]\nname = \"r2\"\nid = \"" + std::string(64, '2') + "\"\n";

// The etc and config paths come from AttachLab; this class adds a ticket and the service shims.
// Each test gets a fresh object, but all rows of a table share one.
class BadInputs : public ::testing::Test, public test::AttachLab {
public:
    // A failed ASSERT here keeps the test body from running, so the tests can count on a member
    // configuration and a ticket that is not empty.
    void SetUp() override {
        ASSERT_EQ(make_member(), "");
        ticket = customer_ticket({"r1"});
        ASSERT_FALSE(ticket.empty());
        // The check is handed to the daemon program itself, so its own rules decide what is
        // refused. The single quotes keep a path with spaces in one piece, "$@" passes the
        // arguments on unchanged, and exec makes the program's exit status the script's.
        s.check = "exec '" + test::kDaemonProgram + "' \"$@\"";
        s.put_back = s.check;
        s.install();
    }
    // Runs against a socket with no daemon behind it. The words "off" and "auto" go in through the
    // same argument as a router's name.
    Ran exit(std::string arg) {
        return run(FakeDaemon::absent_socket(), Exit{arg, config, "quorvanetd"}, program());
    }
    // The socket is a parameter because one case needs a daemon that answers. A registrar of
    // nullopt means none was given, which is not the same as an empty one.
    Ran attach(const fs::path& socket, std::string t, std::optional<std::string> registrar = std::nullopt) {
        return run(socket, Attach{std::move(t), std::move(registrar), config, "quorvanetd", state},
                   program());
    }
    std::string program() const { return s.daemon_program.string(); }

    std::string ticket;
    test::Systemd s;
};

TEST_F(BadInputs, AreRefusedAndLeaveTheFolderAsItWas) {
    const std::string proxy_refusal =
        "this node runs in proxy mode ([socks], or [interface] enabled = false): a device attaches with its TUN gate, "
        "and customers have no SOCKS gate yet (ADR 0034). Where Kelvora can run for the whole computer (as "
        "administrator), install it so; or stay in your network";
    // An empty config stands for member_text, and an empty out means that the command must print
    // nothing.
    struct Case {
        std::string name;
        std::string config;  // "" keeps the member's configuration
        // Takes the fixture as an argument, so the rows capture nothing of it and read its ticket
        // and shims only when they run.
        std::function<Ran(BadInputs&)> act;
        std::string outcome;  // the error, or its beginning when it ends in "…"
        std::string out = "";
    };
    // The inner lambda copies arg, because the parameter is gone by the time the row runs; a
    // reference would dangle.
    auto exit_with = [](std::string arg) { return [arg](BadInputs& t) { return t.exit(arg); }; };
    auto attach_with = [](std::optional<std::string> registrar = std::nullopt) {
        return
            [registrar](BadInputs& t) { return t.attach(FakeDaemon::absent_socket(), t.ticket, registrar); };
    };
    // Rows with the outcome "ok" ask for what already holds, so they too must leave the file
    // alone. In the first row "[dns" fills columns 1 to 4, so the missing bracket is reported at
    // column 5. The resolver row also has [socks], and fixes which of the two refusals comes
    // first.
    const std::vector<Case> cases = {
        {"not TOML", "[dns\nservers = []\n", exit_with("gw"), "the configuration: line 1, column 5: …"},
        {"route a string", "route = \"x\"\n", exit_with("gw"),
         "`route` in the configuration is not a list of tables"},
        {"route a list", "route = [1]\n", exit_with("off"),
         "`route` in the configuration is not a list of tables"},
        {"socks inline",
         "socks = { listen = \"127.0.0.1:1080\", via = \"a\" }\n[interface]\nenabled = false\n",
         exit_with("gw"),
         "`socks` in the configuration is not written as a [socks] section: write it as one, and `quorvanet exit` "
         "changes its via"},
        {"attached, off", kAttached, exit_with("off"),
         "this device attaches to network " + kNet +
             "'s routers in order to send everything through them: there is no exit to turn off. `quorvanet stop` "
             "gives this computer its own connection back until `quorvanet start`; to attach no more, take [access] "
             "out of CONFIG"},
        {"attached, no such router", kAttached, exit_with("nosuch"),
         "network " + kNet + "'s routers here are r1, r2: no nosuch"},
        {"attached, no such router, escaped", kAttached, exit_with("r\x1b[2J"),
         "network " + kNet + "'s routers here are r1, r2: no " + escape_controls("r\x1b[2J")},
        {"attached, the pinned one", kAttached, exit_with("r1"), "ok", "r1 is pinned already\n"},
        {"attached, auto without a pin", "[access]\nnetwork = \"n\"\n", exit_with("auto"), "ok",
         "measurement chooses this device's router already: none is pinned\n"},
        {"attached, access inline", "access = { network = \"n\", pin = \"r1\" }\n", exit_with("auto"),
         "[access] in the configuration"},
        {"attach, a join ticket", "",
         [](BadInputs& t) { return t.attach(FakeDaemon::absent_socket(), "qvjoinabc"); },
         "not a quorvanet access ticket: …"},
        {"attach, a truncated ticket", "",
         [](BadInputs& t) {
             // Half of a real ticket keeps the right beginning and loses its end, unlike the join
             // ticket above, which begins differently.
             return t.attach(FakeDaemon::absent_socket(), t.ticket.substr(0, t.ticket.size() / 2));
         },
         "not a quorvanet access ticket: …"},
        {"attach, a router", "[access]\nserve = false\n", attach_with(),
         "this node is a router ([access] serve): it serves access, and attaches to no other router"},
        {"attach, a forwarder", "[forwarding]\nenabled = true\n", attach_with(),
         "this node carries traffic for others ([forwarding]): a member's work, which a device does not do. Take "
         "[forwarding] out first, if this computer is to be a device"},
        {"attach, a resolver before socks", "[resolver]\n[socks]\nlisten = \"127.0.0.1:1080\"\nvia = \"a\"\n",
         attach_with(),
         "this node answers its network's DNS ([resolver]), a member's work: take [resolver] out first, if this "
         "computer is to be a device"},
        {"attach, socks", "[socks]\nlisten = \"127.0.0.1:1080\"\nvia = \"a\"\n", attach_with(),
         proxy_refusal},
        {"attach, no interface", "[interface]\nenabled = false\n", attach_with(), proxy_refusal},
        {"attach, a VRF", "[interface]\nvrf = 0\n", attach_with(),
         "this node's TUN gate is in a VRF ([interface] vrf): a device's default routes are the host's. Take vrf "
         "out first"},
        {"attach, a daemon started by hand", "",
         [](BadInputs& t) {
             // A daemon answers on the socket while the service shims are not set running:
             // together these make the daemon one started by hand.
             FakeDaemon d({Act::answer(status_answer())});
             return t.attach(d.socket(), t.ticket);
         },
         "quorvanetd runs here, and no service runs it (a daemon started by hand): stop it, then attach again; it "
         "takes the new configuration at its next start"},
        {"attach, check refuses", "", attach_with(""),
         "quorvanetd refuses the new configuration, which is not installed: Error: …"},
        {"attach, not root with a service", "",
         [](BadInputs& t) {
             // The service is set running, and the folder and file are opened to other users, so
             // that the refusal comes from the missing administrator rights and not from a file
             // that can't be read or written.
             t.s.running(true);
             ::chmod(t.etc.c_str(), 0777);
             ::chmod(t.config.c_str(), 0644);
             // Only the outcome string comes back from the child process, so r.out stays as
             // constructed.
             Ran r;
             r.outcome =
                 test::in_child([&] { return t.attach(FakeDaemon::absent_socket(), t.ticket).outcome; },
                                test::Who::other_user);
             ::chmod(t.etc.c_str(), 0755);
             // The shims belong to the fixture that all rows share, so a service left running
             // would change the rows after this one.
             t.s.running(false);
             return r;
         },
         "restarting quorvanetd needs administrator rights: run it with sudo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept as the exact bytes to compare with afterwards. Writing the file anew for each row
        // also keeps one row's configuration out of the next.
        const std::string before = c.config.empty() ? member_text : c.config;
        test::write_file(config, before);
        const Ran r = c.act(*this);
        const std::string want = fill(c.outcome);
        if (want.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
            // taken as 1. What follows the head is wording that this test leaves open.
            const std::string head = want.substr(0, want.size() - std::string("…").size());
            EXPECT_TRUE(r.outcome.starts_with(head)) << r.outcome;
        } else {
            EXPECT_EQ(r.outcome, want);
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(slurp_file(config), before);
        // The whole list of names is compared, so a temporary file or a backup left in the folder
        // fails the row.
        EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
        // A refused attach must not take away the member's chain either; only its presence is
        // checked.
        EXPECT_TRUE(fs::exists(state / "chain"));
    }
}

// A name with a quote, a backslash or a control character is written escaped in the file and
// echoed escaped on the terminal.
TEST_F(BadInputs, NamesAreEscapedInTheFileAndOnTheTerminal) {
    // Five bytes: g, a quote, w, a backslash and the control byte 1.
    const std::string name = "g\"w\\\x01";
    test::write_file(config, "[dns]\nservers = []\n");
    const Ran r = exit(name);
    EXPECT_EQ(r.outcome, "ok");
    // The terminal form comes from escape_controls, while the file below follows TOML's rules; the
    // two are checked apart.
    EXPECT_EQ(r.out, fill(escape_controls(name) +
                          " is this node's exit in CONFIG\nrestart quorvanetd to apply it\n"));
    EXPECT_EQ(slurp_file(config),
              "[dns]\nservers = []\n\n[[route]]\nprefix = \"0.0.0.0/0\"\nvia = \"g\\\"w\\\\\\u0001\"\n\n"
              "[[route]]\nprefix = \"::/0\"\nvia = \"g\\\"w\\\\\\u0001\"\n");
    // Without a name, exit prints the current one. It has to undo the TOML escapes and then escape
    // for the terminal, or the text would differ from the first output.
    EXPECT_EQ(run(FakeDaemon::absent_socket(), Exit{std::nullopt, config, "quorvanetd"}).out,
              escape_controls(name) + "\n");
    // The pin of an attached device, for a router the daemon knows.
    test::write_file(config, kAttached);
    ipc::NodeInfo node;
    node.version = "0.1.0";
    node.endpoint_id = std::string(64, 'e');
    ipc::AccessAttached side;
    side.network = kNet;
    // The daemon lists the odd name although kAttached does not, so the request is not turned away
    // as an unknown router and gets as far as the check of the new file.
    side.routers = {"r1", name};
    node.access = side;
    FakeDaemon d({Act::answer(ipc::api_answer_line(
                      ipc::ApiResponse(ipc::Reply(ipc::Boxed<ipc::NodeInfo>(std::move(node)))))),
                  Act::answer(ipc::api_answer_line(ipc::ApiResponse(ipc::Reply(ipc::ReloadInfo{}))))});
    // The daemon program refuses the pin (not a DNS label): nothing is installed.
    const Ran pinned = run(d.socket(), Exit{name, config, "quorvanetd"}, test::kDaemonProgram);
    EXPECT_TRUE(
        pinned.outcome.starts_with(fill("writing CONFIG: quorvanetd refuses the new configuration, which is "
                                        "not installed: ")))
        << pinned.outcome;
    // The refusal may quote the name, and a raw control byte in it would reach the terminal.
    EXPECT_EQ(pinned.outcome.find('\x01'), std::string::npos);
    EXPECT_EQ(slurp_file(config), kAttached);
    EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"quorvanet.toml"});
}

}  // namespace
}  // namespace qv::cli
