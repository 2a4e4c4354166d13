/*
 * Implements the user subcommands. Each opens an existing data directory with open_existing, makes
 * one store call and reports the outcome on out. Adding a user also issues that user's first token
 * through add_token_command on the same repository.
 */
#include "cli/user_commands.h"

#include <fmt/format.h>

#include "cli/admin.h"

namespace tolvo::cli {

Status user_add_command(const UserCommand::Add& args, std::ostream& out) {
  // Checked before the store is opened, so an invalid name is refused even when the data directory
  // is missing.
  if (auto st = check_name(args.name, "user"); !st) return st;
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  if (auto st = (*repo)->add_user(args.name); !st) return st;
  // Shown before the token is made: a failing token step leaves the user.
  out << fmt::format("user {} added, with access to nothing yet\n", args.name);
  return add_token_command(**repo, args.name, args.token_options, out);
}

Status user_list_command(const UserCommand::List& args, std::ostream& out) {
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  auto users = (*repo)->users();
  if (!users) return fail(std::move(users.error()));
  for (const store::UserRow& user : *users) {
    std::string folders;
    for (const store::FolderAccess& f : user.folders) {
      // Folders are joined as name and level with commas, for example docs (read), photos (write);
      // a user with no folders shows none.
      if (!folders.empty()) folders += ", ";
      folders += fmt::format("{} ({})", f.folder, f.access.fmt());
    }
    if (folders.empty()) folders = "none";
    out << fmt::format("{}  since {}, {} token(s), folders: {}\n", user.name,
                       utc_date(user.created), user.tokens, folders);
  }
  return {};
}

Status user_remove_command(const UserCommand::Remove& args, std::ostream& out) {
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  // The store's failure is returned as it is, so removing an unknown user reports whatever
  // remove_user says.
  if (auto st = (*repo)->remove_user(args.name); !st) return st;
  out << fmt::format("user {} removed, with its tokens and access\n", args.name);
  return {};
}

}  // namespace tolvo::cli
