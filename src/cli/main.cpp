// The `quorvanet` program: one command, carried out, then the exit status.

#include "cli/dispatch.hpp"

int main(int argc, char** argv) { return qv::cli::cli_main(argc, argv); }
