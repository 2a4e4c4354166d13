// `downgrade`: moves the database back one schema.
#ifndef TOLVO_CLI_DOWNGRADE_COMMAND_H_
#define TOLVO_CLI_DOWNGRADE_COMMAND_H_

#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Writes its report to `out`.
Status downgrade_command(const CliCommand::Downgrade& args, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_DOWNGRADE_COMMAND_H_
