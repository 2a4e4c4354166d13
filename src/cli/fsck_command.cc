#include "cli/fsck_command.h"

namespace tolvo::cli {

Result<uint8_t> fsck_command(const CliCommand::Fsck& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
