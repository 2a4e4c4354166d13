/*
 * Carries out grant and revoke on an existing data directory, and prints a confirmation in words
 * only after the store has accepted the change.
 */
#include "cli/access_commands.h"

#include <fmt/format.h>

#include "cli/admin.h"

namespace tolvo::cli {

namespace {

// What a level lets its holder do, in the confirmation's words.
std::string_view grant_words(protocol::Access level) {
  switch (level.value()) {
    case protocol::Access::kRead:
      return "read";
    case protocol::Access::kWrite:
      return "read and write";
    case protocol::Access::kManage:
      return "read, write and manage";
  }
  // Reached only for a value that none of the three cases match.
  fatal("an access level out of range");
}

}  // namespace

Status set_access_command(const std::filesystem::path& data, std::string_view folder,
                          std::string_view user, std::optional<protocol::Access> level,
                          std::ostream& out) {
  // Opens without creating, so a directory that holds no server is refused.
  auto repo = open_existing(data);
  if (!repo) return fail(std::move(repo.error()));
  // An empty level revokes; on any store error nothing is printed.
  if (auto st = (*repo)->set_access(folder, user, level); !st) return st;
  if (level) {
    out << fmt::format("user {} may {} folder {}\n", user, grant_words(*level), folder);
  } else {
    out << fmt::format("user {} has no access to folder {} any more\n", user, folder);
  }
  return {};
}

}  // namespace tolvo::cli
