// `token add`, `token list` and `token remove`.
#ifndef TOLVO_CLI_TOKEN_COMMANDS_H_
#define TOLVO_CLI_TOKEN_COMMANDS_H_

#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Each writes its result lines to `out`.
Status token_add_command(const TokenCommand::Add& args, std::ostream& out);
Status token_list_command(const TokenCommand::List& args, std::ostream& out);
Status token_remove_command(const TokenCommand::Remove& args, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_TOKEN_COMMANDS_H_
