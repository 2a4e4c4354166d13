#include <csignal>
#include <iostream>

#include "app/serve_command.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  // A peer that goes away must not end the server: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return tolvo::cli::run(argc, argv, std::cout, std::cerr, tolvo::app::serve_command);
}
