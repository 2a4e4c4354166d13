// Usage lines and help pages drawn from the command table.
#ifndef TOLVO_CLI_HELP_H_
#define TOLVO_CLI_HELP_H_

#include <span>
#include <string>

#include "cli/command_table.h"

namespace tolvo::cli {

// A command together with the commands above it: the root first, the command
// itself last. Never empty.
using CommandPath = std::span<const CommandSpec* const>;

// "tolvo-server user add [--token-file TOKEN_FILE] [--label LABEL] --data DATA NAME",
// or "tolvo-server user COMMAND" for a group.
std::string usage_line(CommandPath path);

// The command's help text, its usage, its positional arguments, its options
// with their value names, help texts and defaults, then its subcommands.
// Ends with a line end.
std::string help_page(CommandPath path);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_HELP_H_
