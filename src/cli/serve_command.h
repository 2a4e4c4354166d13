// `serve`: runs the sync server until a shutdown signal stops it.
#ifndef TOLVO_CLI_SERVE_COMMAND_H_
#define TOLVO_CLI_SERVE_COMMAND_H_

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Hands the options, unchanged, to the server on a multi-thread runtime built
// for it and blocks until the server returns. Success after a shutdown
// signal; a runtime that cannot be built fails with the OS error alone.
Status serve_command(const CliCommand::Serve& args);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_SERVE_COMMAND_H_
