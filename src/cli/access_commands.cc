#include "cli/access_commands.h"

namespace tolvo::cli {

Status set_access_command(const std::filesystem::path& /*data*/, std::string_view /*folder*/,
                          std::string_view /*user*/, std::optional<protocol::Access> /*level*/,
                          std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
