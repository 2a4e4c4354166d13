// `serve`: runs the sync server on a data directory until a shutdown signal
// stops it.
#ifndef TOLVO_APP_SERVE_COMMAND_H_
#define TOLVO_APP_SERVE_COMMAND_H_

#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::app {

// Hands the options, unchanged, to serve with the start-up steps of
// start_hooks(), on one thread per CPU, and blocks until it returns: success
// after a shutdown signal. "listening on" goes to out, warnings to err.
// Fits cli::ServeRunner.
Status serve_command(const cli::CliCommand::Serve& args, std::ostream& out, std::ostream& err);

}  // namespace tolvo::app

#endif  // TOLVO_APP_SERVE_COMMAND_H_
