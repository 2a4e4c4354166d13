// `folder add`, `folder list` and `folder rename`.
#ifndef TOLVO_CLI_FOLDER_COMMANDS_H_
#define TOLVO_CLI_FOLDER_COMMANDS_H_

#include <ostream>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Each writes its result lines to `out`.
Status folder_add_command(const FolderCommand::Add& args, std::ostream& out);
Status folder_list_command(const FolderCommand::List& args, std::ostream& out);
Status folder_rename_command(const FolderCommand::Rename& args, std::ostream& out);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_FOLDER_COMMANDS_H_
