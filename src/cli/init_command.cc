#include "cli/init_command.h"

namespace tolvo::cli {

Status init_command(const CliCommand::Init& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
