/*
 * Passes the process's arguments to daemon_main and returns its status.
 */
#include "daemon/entry/entry.hpp"

int main(int argc, char** argv) { return qv::daemon::daemon_main(argc, argv); }
