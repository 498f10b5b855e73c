// The vorn program: the command-line tool and, as `vorn daemon serve`, the daemon.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "entry.hpp"
#include "hosket_api/process_adapter/session.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an ordinary I/O error here, never
  // the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = vorn_native::main(args);
  // The sessions' runtime ends here, before any static object goes away;
  // its workers are joined and nothing of it runs during exit.
  hosket_api::process_adapter::shutdown_sessions();
  std::fflush(stdout);
  return status;
}
