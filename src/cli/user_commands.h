// `user add`, `user list` and `user remove`.
#ifndef TOLVO_CLI_USER_COMMANDS_H_
#define TOLVO_CLI_USER_COMMANDS_H_

#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Each writes its result lines to `out`.
Status user_add_command(const UserCommand::Add& args, std::ostream& out);
Status user_list_command(const UserCommand::List& args, std::ostream& out);
Status user_remove_command(const UserCommand::Remove& args, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_USER_COMMANDS_H_
