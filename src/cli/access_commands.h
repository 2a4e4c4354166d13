// `grant` and `revoke`: one user's access to one folder.
#ifndef TOLVO_CLI_ACCESS_COMMANDS_H_
#define TOLVO_CLI_ACCESS_COMMANDS_H_

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

#include "cli/cli.h"
#include "protocol/access.h"
#include "util/error.h"

namespace tolvo::cli {

// Sets `user`'s access to `folder` in the data directory `data` to `level`, or
// takes it all away when there is none (`revoke`). Writes its confirmation to
// `out`.
Status set_access_command(const std::filesystem::path& data, std::string_view folder,
                          std::string_view user, std::optional<protocol::Access> level, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_ACCESS_COMMANDS_H_
