/*
 * Builds the tolvo-server command tree as constant data. Small helpers assemble ArgSpec and
 * CommandSpec values, build_tree nests them into groups under the root, and command_tree builds
 * the tree once on first use and hands out the same reference after that. Each args vector lists
 * arguments in the order the help shows them, and positionals are matched in the order they appear
 * there, as with FROM before TO for `folder rename`. find looks up a direct subcommand by its
 * exact name.
 */
#include "cli/command_table.h"

#include "util/constants.h"

namespace tolvo::cli {

namespace {

// The about text for --data. The help page shows it because data_option leaves the option's help
// text empty.
constexpr std::string_view kDataDirectory =
    "The data directory, as `tolvo-server init` made it (`./data` under `scripts/run`)";

// A required --data option whose path is taken as given, with no default. Its help text is empty,
// so the about text passed here is what the help page shows. The field order follows ArgSpec: id,
// form, long name, value name, kind, required, default, help, about.
ArgSpec data_option(std::string_view about = kDataDirectory) {
  return {"data", ArgForm::kOption, "data", "DATA", ValueKind::kPath, true, std::nullopt, "",
          about};
}

// A required positional, with no long name and no default. Its kind defaults to UTF-8 text; in
// this tree only grant's ACCESS passes another kind.
ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view about,
                   ValueKind kind = ValueKind::kText) {
  return {id, ArgForm::kPositional, "", value_name, kind, true, std::nullopt, "", about};
}

// The options of a new token, shared by `user add` and `token add`.
std::vector<ArgSpec> new_token_options() {
  // Neither option is required. The label's default is the empty string, which matches the empty
  // label a NewToken holds when none is given. The token file has no default.
  return {
      {"token_file", ArgForm::kOption, "token-file", "TOKEN_FILE", ValueKind::kPath, false,
       std::nullopt,
       "Write the token to this new file, readable by this user alone, rather than print it",
       ""},
      {"label", ArgForm::kOption, "label", "LABEL", ValueKind::kText, false, "",
       "What the token is for, such as the device that uses it, for `token list`", ""},
  };
}

// A command taking `--data` and the given positionals, in that order.
CommandSpec leaf(std::string_view name, std::string_view help,
                 std::vector<ArgSpec> positionals = {}, ArgSpec data = data_option()) {
  // --data always comes first in a leaf's args, followed by the positionals in the given order.
  // The spec has no version and no subcommands, so is_group is false.
  CommandSpec c{name, help, "", {std::move(data)}, {}};
  for (ArgSpec& a : positionals) c.args.push_back(std::move(a));
  return c;
}

CommandSpec leaf_with_new_token(std::string_view name, std::string_view help, ArgSpec who) {
  // Unlike leaf, this puts the two token options first, then --data, then the one positional
  // naming the user, and the help lists them in that order.
  CommandSpec c{name, help, "", new_token_options(), {}};
  c.args.push_back(data_option());
  c.args.push_back(std::move(who));
  return c;
}

// Each group here has empty args and needs a subcommand. That is why a --data given before the
// subcommand is refused: only the leaves declare it.
CommandSpec build_tree() {
  CommandSpec user{
      "user",
      "Users, each with tokens of their own and access to the folders given them. These "
      "commands work while the server runs, which sees each change on its next request",
      "",
      {},
      {
          leaf_with_new_token("add",
                              "Add a user, with a first token: printed, or written to "
                              "--token-file",
                              positional("name", "NAME",
                                         "The new user's name: 1 to 64 of letters, digits, `.`, "
                                         "`_` and `-`, not starting with `.` or `-`")),
          leaf("list", "Every user, with its tokens and folders"),
          leaf("remove",
               "Remove a user, its tokens and all its access. What it committed stays, under "
               "its name",
               {positional("name", "NAME", "The user to remove, by name")}),
      }};

  CommandSpec token{
      "token",
      "Tokens: one per device is best, so that a lost one is taken back alone",
      "",
      {},
      {
          leaf_with_new_token("add",
                              "Another token for a user, for another device: printed, or "
                              "written to --token-file",
                              positional("user", "USER", "The user the token signs in as, by name")),
          leaf("list",
               "Every token by its ID, the first digits of its hash: the tokens themselves are "
               "not kept"),
          leaf("remove",
               "Take a token back, by the ID `token list` shows or the first digits of it. Its "
               "devices are refused from their next request on, and keep what they hold",
               {positional("id", "ID",
                           "The token's ID as `token list` shows it, or at least its first 4 "
                           "digits")}),
      }};

  // Built directly rather than through leaf, because it puts the repeatable --manager before
  // --data. --manager has no default, so a line without it parses into an empty managers list.
  CommandSpec folder_add{
      "add",
      "Add a folder, which nobody can reach until given access, here by --manager or by "
      "`grant`. A user adds one of their own in the web, which they manage",
      "",
      {
          {"managers", ArgForm::kRepeated, "manager", "MANAGERS", ValueKind::kText, false,
           std::nullopt, "A user to manage it; may be given more than once", ""},
          data_option(),
          positional("name", "NAME",
                     "The new folder's name: 1 to 64 of letters, digits, `.`, `_` and `-`, not "
                     "starting with `.` or `-`"),
      },
      {}};

  CommandSpec folder{
      "folder",
      "Folders, each its own tree, history and set of chunks, synced by a client as one root",
      "",
      {},
      {
          folder_add,
          leaf("list",
               "Every folder, its journal's head, its former names, and who has access at which "
               "level"),
          leaf("rename",
               "Rename a folder, with the server stopped, which reads the former names as it "
               "starts; while it serves, a manager of the folder renames it through it, as in "
               "the web's folder settings. Its chunks stay where they are, and its former name "
               "goes on reaching it, so that every device, link and address made with it goes "
               "on working, and devices take the new name up as they next sync; no other "
               "folder may take the former name",
               {positional("from", "FROM", "The folder's name now"),
                positional("to", "TO",
                           "Its new name: 1 to 64 of letters, digits, `.`, `_` and `-`, not "
                           "starting with `.` or `-`")}),
      }};

  // Built directly because its arguments beyond --data are options rather than positionals. The
  // --listen default is the address the record gets when the option is absent. --behind-tls-proxy
  // is a flag that takes no value. --link-url has no default, so it stays unset unless given, and
  // an empty value is kept as an empty text.
  CommandSpec serve{
      "serve",
      "Serve a data directory",
      "",
      {
          data_option("The data directory to serve, as `tolvo-server init` made it"),
          {"listen", ArgForm::kOption, "listen", "LISTEN", ValueKind::kSocketAddress, false,
           "127.0.0.1:8733", "",
           "The IP address and port to listen on, such as 127.0.0.1:8733 or [::1]:8733 (no host "
           "names)"},
          {"behind_tls_proxy", ArgForm::kFlag, "behind-tls-proxy", "", ValueKind::kNone, false,
           std::nullopt,
           "Listen beyond loopback. This server speaks plain HTTP, so the token and all data "
           "need a TLS-terminating reverse proxy in front of it",
           ""},
          {"link_url", ArgForm::kOption, "link-url", "URL", ValueKind::kText, false,
           std::nullopt,
           "The address public links are opened at, such as a proxy's port that passes only "
           "them, open to anyone while the server's own address is not: each link is this "
           "followed by `/s/<link>`",
           ""},
      },
      {}};

  // The root carries the program's name and the only version in the tree. Its subcommands are
  // listed in the same order as CliCommand's variant alternatives, from Init to Downgrade.
  return CommandSpec{
      kProgramName,
      "The Tolvo file sync server",
      kVersion,
      {},
      {
          leaf("init",
               "Create a data directory, with the user `admin`, who manages the folder `cloud`, "
               "and that user's token in the directory's `token` file",
               {}, data_option("The data directory to create, with any missing parent")),
          user,
          token,
          folder,
          leaf("grant",
               "Give a user access to a folder: read, write, or manage, which is write and also "
               "saying who else has access. Replaces the level the user had",
               {positional("folder", "FOLDER", "The folder, by its name"),
                positional("user", "USER", "The user given access, by name"),
                positional("access", "ACCESS",
                           "The level, one of: read (sync and download the folder), write (also "
                           "change it), manage (also say who else has access)",
                           ValueKind::kAccess)}),
          leaf("revoke",
               "Take all of a user's access to a folder away. What the user's devices hold of it "
               "stays on them",
               {positional("folder", "FOLDER", "The folder, by its name"),
                positional("user", "USER", "The user whose access goes, by name")}),
          serve,
          leaf("fsck",
               "Check every chunk hash, every manifest reference, and the tables against the "
               "journal"),
          leaf("downgrade",
               "Move the database back to schema 3, which a binary from before schema 4 reads "
               "(0.1.14 and earlier), with the server stopped: the way back to one. This one "
               "moves it to 4 again when it opens it"),
      }};
}

}  // namespace

// Scans only the direct subcommands for an exact, case-sensitive match, so "INIT" is not found. It
// returns nullptr for a leaf or an unknown name. The pointer stays valid as long as this spec
// lives, which for the tree from command_tree is the rest of the program.
const CommandSpec* CommandSpec::find(std::string_view sub) const {
  for (const CommandSpec& c : subcommands) {
    if (c.name == sub) return &c;
  }
  return nullptr;
}

// A function-local static, so the tree is built on the first call, only once even when threads
// make that call together, and every caller gets a reference to the same tree.
const CommandSpec& command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

}  // namespace tolvo::cli
