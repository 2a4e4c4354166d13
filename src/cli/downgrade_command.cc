#include "cli/downgrade_command.h"

namespace tolvo::cli {

Status downgrade_command(const CliCommand::Downgrade& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
