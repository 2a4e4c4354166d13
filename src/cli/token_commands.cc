#include "cli/token_commands.h"

namespace tolvo::cli {

Status token_add_command(const TokenCommand::Add& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

Status token_list_command(const TokenCommand::List& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

Status token_remove_command(const TokenCommand::Remove& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
