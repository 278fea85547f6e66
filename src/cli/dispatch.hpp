#pragma once
// One run of `quorvanet`: the command line parsed, the one command it names carried out, and its
// outcome turned into the exit status.

namespace qv::cli {

// 0 on success; 1 after "quorvanet: {}" on standard error. A refused command line (2) and a
// closed standard output (141) end the process from inside.
int cli_main(int argc, char** argv);

}  // namespace qv::cli
