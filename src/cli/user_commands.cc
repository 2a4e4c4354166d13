#include "cli/user_commands.h"

namespace tolvo::cli {

Status user_add_command(const UserCommand::Add& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

Status user_list_command(const UserCommand::List& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

Status user_remove_command(const UserCommand::Remove& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
