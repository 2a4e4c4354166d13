/*
 * Carries out the `folder` commands. Each one opens an existing data directory, makes its change
 * or runs its query through the repository, and writes its result to out as lines, returning at
 * the first error it meets. add and rename check the new name before opening anything, so a bad
 * name fails without touching the directory.
 */
#include "cli/folder_commands.h"

#include <fmt/format.h>

#include "cli/admin.h"

namespace tolvo::cli {

namespace {

// Puts ", " between items. An empty list gives an empty string, which callers check for first and
// replace with their own wording.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

}  // namespace

Status folder_add_command(const FolderCommand::Add& args, std::ostream& out) {
  if (auto st = check_name(args.name, "folder"); !st) return st;
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  // The managers are passed to add_folder as given. The message that follows picks its wording by
  // whether any managers were given.
  if (auto st = (*repo)->add_folder(args.name, args.managers); !st) return st;
  if (args.managers.empty()) {
    out << fmt::format("folder {} added; nobody has access to it yet\n", args.name);
  } else {
    out << fmt::format("folder {} added, managed by {}\n", args.name, joined(args.managers));
  }
  return {};
}

Status folder_list_command(const FolderCommand::List& args, std::ostream& out) {
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  auto names = (*repo)->folder_names();
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    // Three holdings, not one: a listing may see another process's change
    // between them, which costs nothing but a line slightly out of date.
    auto head = (*repo)->head(name);
    if (!head) return fail(std::move(head.error()));
    auto grants = (*repo)->grants(name);
    if (!grants) return fail(std::move(grants.error()));
    auto former = (*repo)->former_names(name);
    if (!former) return fail(std::move(former.error()));
    std::vector<std::string> access;
    for (const store::UserAccess& grant : *grants) {
      access.push_back(fmt::format("{} ({})", grant.user, grant.access.fmt()));
    }
    // Two spaces follow the name. The "formerly" part appears only when the folder has former
    // names, and "nobody" is printed when it has no grants.
    out << fmt::format("{}  at {}{}, access: {}\n", name, *head,
                       former->empty() ? "" : ", formerly " + joined(*former),
                       access.empty() ? "nobody" : joined(access));
  }
  return {};
}

Status folder_rename_command(const FolderCommand::Rename& args, std::ostream& out) {
  // Only the new name is checked here; the current name is left to rename_folder to look up.
  if (auto st = check_name(args.to, "folder"); !st) return st;
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  auto report = (*repo)->rename_folder(args.from, args.to);
  if (!report) return fail(std::move(report.error()));
  out << *report << '\n';
  return {};
}

}  // namespace tolvo::cli
