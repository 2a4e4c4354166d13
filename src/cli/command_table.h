// The command tree of tolvo-server as data: every command's name, help text
// and arguments, in the order the help lists them. The parser matches against
// it and draws usage lines and help pages from it, so that a command's help
// can never disagree with what it accepts.
#ifndef TOLVO_CLI_COMMAND_TABLE_H_
#define TOLVO_CLI_COMMAND_TABLE_H_

#include <optional>
#include <string_view>
#include <vector>

namespace tolvo::cli {

// How an argument's value is checked when it is read.
enum class ValueKind {
  kPath,           // taken as it is, any bytes
  kText,           // must be UTF-8
  kAccess,         // an access level
  kSocketAddress,  // an IP address and a port
  kNone,           // a flag: no value
};

enum class ArgForm {
  kPositional,  // one value, matched by position
  kOption,      // --name VALUE, at most once
  kRepeated,    // --name VALUE, any number of times, order kept
  kFlag,        // --name, at most once
};

struct ArgSpec {
  std::string_view id;          // the field it fills
  ArgForm form;
  std::string_view long_name;   // without "--"; empty for positionals
  std::string_view value_name;  // empty for flags
  ValueKind kind;
  bool required;
  std::optional<std::string_view> default_value;
  std::string_view help;        // may be empty
  // What the value is (a folder's name, the data directory...), for an
  // argument whose help text is empty: the help page shows it in its place,
  // so that no argument is left unexplained while the help texts themselves
  // stay as they are.
  std::string_view about;

  bool is_option() const { return form != ArgForm::kPositional; }
};

struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::string_view version;            // the root's only
  std::vector<ArgSpec> args;           // options and positionals, listing order
  std::vector<CommandSpec> subcommands;  // non-empty: a group that needs one

  bool is_group() const { return !subcommands.empty(); }
  const CommandSpec* find(std::string_view sub) const;
};

// The whole tree, rooted at "tolvo-server"; built once, never changed.
const CommandSpec& command_tree();

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_COMMAND_TABLE_H_
