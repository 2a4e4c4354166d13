// `init`: creates a data directory with its first user, folder and token.
#ifndef TOLVO_CLI_INIT_COMMAND_H_
#define TOLVO_CLI_INIT_COMMAND_H_

#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Writes its result lines to `out`.
Status init_command(const CliCommand::Init& args, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_INIT_COMMAND_H_
