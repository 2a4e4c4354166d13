#include "cli/folder_commands.h"

namespace tolvo::cli {

Status folder_add_command(const FolderCommand::Add& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

Status folder_list_command(const FolderCommand::List& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

Status folder_rename_command(const FolderCommand::Rename& /*args*/, std::ostream& /*out*/) {
  return fail("not built yet");
}

}  // namespace tolvo::cli
