// Matches a command line against the command table.
//
// Arguments are read left to right after the program's name. At the root and
// at a group the first argument names the subcommand (or is "help", -h,
// --help, or at the root -V, --version). At a leaf, options and positionals
// come in any order; an option's value follows as the next argument or after
// "="; after "--" every argument is a positional value. The first of a help
// request, a version request or a refusal ends the match; a missing required
// argument is refused only when nothing before it ended the match.
#ifndef TOLVO_CLI_PARSER_H_
#define TOLVO_CLI_PARSER_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_table.h"

namespace tolvo::cli {

// What the parser found: the chosen leaf's names below the root, and each
// argument's values by its id. Every value has passed its kind's check; an
// option with a default and not given holds the default; an absent flag,
// optional option or repeated option holds nothing.
struct Matches {
  std::vector<std::string_view> path;  // e.g. {"user", "add"}
  std::map<std::string_view, std::vector<std::string>> values;
};

// The end of a command line that runs nothing: help, the version or a
// refusal, with what to print and the exit status.
struct ParseExit {
  int status = 0;        // 0 help and version, 2 a refusal or a missing subcommand
  bool to_stdout = true;  // else standard error
  std::string text;       // complete, ends with a line end
};

// `args` excludes the program's name.
std::variant<Matches, ParseExit> match_command_line(const CommandSpec& root,
                                                    std::span<const std::string> args);

// A usage error against the leaf `path` names (below `root`): "error: ", the
// message, the usage and a pointer to --help, status 2.
ParseExit usage_error(const CommandSpec& root, std::span<const std::string_view> path,
                      std::string_view message);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_PARSER_H_
