// `fsck`: checks a data directory against its journal.
#ifndef TOLVO_CLI_FSCK_COMMAND_H_
#define TOLVO_CLI_FSCK_COMMAND_H_

#include <cstdint>
#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Writes its findings and their count to `out`. The exit status: 0 when it
// found nothing, 1 when it found problems (a finding is no error: nothing is
// written to standard error for it).
Result<uint8_t> fsck_command(const CliCommand::Fsck& args, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_FSCK_COMMAND_H_
