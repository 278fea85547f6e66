#pragma once
// A member computer ready to attach: a network made with the owner tools (members a, r1 and r2,
// the routers with the exit's default routes, a customer pool, `a` listed as a customer with
// the ticket printed), `a`'s configuration with its chain, two routes, a hint for one member, one
// for every node and comments, and its state directory holding the network's chain.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/support/config_lab.hpp"
#include "control/ticket.hpp"

namespace qv::cli::test {

class AttachLab : public ConfigLab {
public:
    fs::path networks = temp.path() / "networks";
    fs::path state = temp.path() / "state";
    std::string customer = new_node_hex();
    std::string member_text;

    // Makes the network and the member; "" when it worked, else what failed.
    std::string make_member() {
        for (const auto& args :
             std::vector<std::vector<std::string>>{{"create", "home"},
                                                   {"add", "home", "a", "--id", new_node_hex()},
                                                   {"add", "home", "r1", "--id", new_node_hex()},
                                                   {"add", "home", "r2", "--id", new_node_hex()},
                                                   {"routes", "home", "r1", "--exit"},
                                                   {"routes", "home", "r2", "--exit"},
                                                   {"customer", "pool", "home", "100.96.0.0/24"}}) {
            const ProgramRun r = owner(networks, args);
            if (r.status != 0) return "network " + args[0] + ": " + r.err;
        }
        member_text =
            "# member a of home\n"
            "chain = \"" +
            (networks / "home" / "chain").string() +
            "\"  # the chain it joined with\n"
            "\n"
            "[dns]\n"
            "servers = []\n"
            "\n"
            "# the way out, through r1\n"
            "[[route]]\n"
            "prefix = \"0.0.0.0/0\"\n"
            "via = \"r1\"\n"
            "\n"
            "[[route]]\n"
            "prefix = \"::/0\"\n"
            "via = \"r1\"\n"
            "\n"
            "# r2 by its relay\n"
            "[[hint]]\n"
            "name = \"r2\"\n"
            "relay = \"https://relay.example\"\n"
            "\n"
            "# every node\n"
            "[[hint]]\n"
            "name = \"*\"\n"
            "relay = \"https://relay.example\"\n"
            "\n"
            "# the end\n";
        reset_member();
        return "";
    }

    // The member's configuration and stored chain as make_member left them.
    void reset_member() {
        write_file(config, member_text);
        fs::create_directories(state);
        ::chmod(state.c_str(), 0700);
        fs::remove_all(state / "left");
        fs::copy_file(networks / "home" / "chain", state / "chain", fs::copy_options::overwrite_existing);
    }

    // `network customer add` for `a` with the routers; the ticket it printed, or "" on failure.
    std::string customer_ticket(const std::vector<std::string>& routers) {
        std::vector<std::string> args = {"customer", "add", "home", customer, "--ipv4", "auto"};
        for (const auto& r : routers) {
            args.push_back("--router");
            args.push_back(r);
        }
        const ProgramRun r = owner(networks, args);
        if (r.status != 0) {
            ADD_FAILURE() << "customer add: " << r.err;
            return "";
        }
        std::string last;
        for (std::size_t at = 0; at < r.out.size();) {
            const std::size_t end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end - at);
            if (line.starts_with("qvaccess")) last = line;
            at = end == std::string::npos ? r.out.size() : end + 1;
        }
        return last;
    }

    static control::AccessTicket parsed(const std::string& ticket) {
        return control::access_ticket_parse(ticket).value();
    }
};

}  // namespace qv::cli::test
