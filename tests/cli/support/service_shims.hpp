#pragma once
// A systemd unit and the daemon program as the service commands meet them, in stand-in scripts
// on PATH: the unit's state is a file, and each verb's behaviour is a shell text a test may
// replace before install().

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/support/shims.hpp"

namespace qv::cli::test {

// The unit runs while the file "active" exists; `start` and `stop` make and remove it. Each verb's
// behaviour can be replaced by a test.
struct Systemd {
    ProgramShims shims;
    std::filesystem::path active = shims.dir() / "active";
    std::string is_active = "[ -e '" + active.string() + "' ] && exit 0; exit 3";
    std::string stop = "echo stopping; /bin/rm -f '" + active.string() + "'";
    std::string start = ": > '" + active.string() + "'";
    std::string reset_failed = "exit 0";
    // The daemon program: `check FILE`, `reset`, and `--state-dir DIR put-back [--network ID]`.
    std::string check = "exit 0";
    std::string reset = "exit 0";
    std::string put_back = "exit 0";
    std::filesystem::path daemon_program;

    void install() {
        shims.add("systemctl", "case \"$1\" in is-active) " + is_active + ";; stop) " + stop + ";; start) " +
                                   start + ";; reset-failed) " + reset_failed + ";; esac");
        daemon_program = shims.add("quorvanetd", "case \"$1\" in check) " + check + ";; reset) " + reset +
                                                     ";; --state-dir) " + put_back + ";; esac");
    }
    void running(bool yes) {
        if (yes) std::ofstream(active.string());
        else std::filesystem::remove(active);
    }
};

}  // namespace qv::cli::test
