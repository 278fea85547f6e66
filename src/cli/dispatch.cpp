#include "cli/dispatch.hpp"

#include "cli/command_line.hpp"

namespace qv::cli {

int cli_main(int argc, char** argv) {
    const Cli cli = cli_parse_command_line(argc, argv);
    (void)cli;
    return 0;
}

}  // namespace qv::cli
