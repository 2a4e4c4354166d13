/*
 * Checks the help renderer against the real command table. It covers each command's help text and
 * usage line, full pages for several leaves, `grant` and the `token` group, and, by walking the
 * whole tree, that every argument's row has a description. path_to turns a list of names into the
 * chain of specs, root first, that usage_line and help_page take.
 */
#include "cli/help.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/command_table.h"

namespace tolvo::cli {
namespace {

// On an unknown name it records a failure and returns the chain built so far. The later
// expectations then fail against the wrong page, and nothing is dereferenced past the chain.
std::vector<const CommandSpec*> path_to(std::vector<std::string_view> names) {
  std::vector<const CommandSpec*> chain{&command_tree()};
  for (std::string_view n : names) {
    const CommandSpec* sub = chain.back()->find(n);
    EXPECT_NE(sub, nullptr) << n;
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return chain;
}

// Each case pins a command's help text and usage. Only the page's opening (text, one blank line,
// usage) is compared here; the full-page tests check layout.
TEST(HelpTest, EveryCommandsHelpTextAndUsage) {
  struct Case {
    std::vector<std::string_view> path;
    std::string help;
    std::string usage;
  };
  // The cases list the root, the nine top-level commands in table order, and the subcommands of
  // user, token and folder named here. A new command needs a case here for its usage to be
  // checked.
  const std::vector<Case> cases = {
      {{}, "The Tolvo file sync server", "tolvo-server COMMAND"},
      {{"init"},
       "Create a data directory, with the user `admin`, who manages the folder `cloud`, and that "
       "user's token in the directory's `token` file",
       "tolvo-server init --data DATA"},
      {{"user"},
       "Users, each with tokens of their own and access to the folders given them. These commands "
       "work while the server runs, which sees each change on its next request",
       "tolvo-server user COMMAND"},
      {{"user", "add"}, "Add a user, with a first token: printed, or written to --token-file",
       "tolvo-server user add [--token-file TOKEN_FILE] [--label LABEL] --data DATA NAME"},
      {{"user", "list"}, "Every user, with its tokens and folders",
       "tolvo-server user list --data DATA"},
      {{"user", "remove"},
       "Remove a user, its tokens and all its access. What it committed stays, under its name",
       "tolvo-server user remove --data DATA NAME"},
      {{"token"}, "Tokens: one per device is best, so that a lost one is taken back alone",
       "tolvo-server token COMMAND"},
      {{"token", "add"},
       "Another token for a user, for another device: printed, or written to --token-file",
       "tolvo-server token add [--token-file TOKEN_FILE] [--label LABEL] --data DATA USER"},
      {{"token", "list"},
       "Every token by its ID, the first digits of its hash: the tokens themselves are not kept",
       "tolvo-server token list --data DATA"},
      {{"token", "remove"},
       "Take a token back, by the ID `token list` shows or the first digits of it. Its devices are "
       "refused from their next request on, and keep what they hold",
       "tolvo-server token remove --data DATA ID"},
      {{"folder"},
       "Folders, each its own tree, history and set of chunks, synced by a client as one root",
       "tolvo-server folder COMMAND"},
      {{"folder", "add"},
       "Add a folder, which nobody can reach until given access, here by --manager or by `grant`. "
       "A user adds one of their own in the web, which they manage",
       "tolvo-server folder add [--manager MANAGERS]... --data DATA NAME"},
      {{"folder", "list"},
       "Every folder, its journal's head, its former names, and who has access at which level",
       "tolvo-server folder list --data DATA"},
      {{"folder", "rename"},
       "Rename a folder, with the server stopped, which reads the former names as it starts; while "
       "it serves, a manager of the folder renames it through it, as in the web's folder settings. "
       "Its chunks stay where they are, and its former name goes on reaching it, so that every "
       "device, link and address made with it goes on working, and devices take the new name up "
       "as they next sync; no other folder may take the former name",
       "tolvo-server folder rename --data DATA FROM TO"},
      {{"grant"},
       "Give a user access to a folder: read, write, or manage, which is write and also saying who "
       "else has access. Replaces the level the user had",
       "tolvo-server grant --data DATA FOLDER USER ACCESS"},
      {{"revoke"},
       "Take all of a user's access to a folder away. What the user's devices hold of it stays on "
       "them",
       "tolvo-server revoke --data DATA FOLDER USER"},
      {{"serve"}, "Serve a data directory",
       "tolvo-server serve --data DATA [--listen LISTEN] [--behind-tls-proxy] [--link-url URL]"},
      {{"fsck"},
       "Check every chunk hash, every manifest reference, and the tables against the journal",
       "tolvo-server fsck --data DATA"},
      {{"downgrade"},
       "Move the database back to schema 3, which a binary from before schema 4 reads (0.1.14 and "
       "earlier), with the server stopped: the way back to one. This one moves it to 4 again when "
       "it opens it",
       "tolvo-server downgrade --data DATA"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case's path, which is empty for the root.
    SCOPED_TRACE(::testing::PrintToString(c.path));
    auto chain = path_to(c.path);
    EXPECT_EQ(usage_line(chain), c.usage);
    // The page must begin exactly as help_page formats it: help text, a blank line, `Usage: ` and
    // the same line usage_line gave.
    EXPECT_TRUE(help_page(chain).starts_with(c.help + "\n\nUsage: " + c.usage + "\n"));
  }
}

// Full pages pin the column layout. `--token-file TOKEN_FILE` plus its four leading spaces is 27
// characters wide, so every other left cell, `-h, --help` included, is padded to 27 before its
// two-space gap. The empty label default shows as `[default: ]`.
TEST(HelpTest, LeafPageShowsValueNamesHelpTextsAndDefaults) {
  EXPECT_EQ(help_page(path_to({"user", "add"})),
            "Add a user, with a first token: printed, or written to --token-file\n"
            "\n"
            "Usage: tolvo-server user add [--token-file TOKEN_FILE] [--label LABEL] --data DATA "
            "NAME\n"
            "\n"
            "Arguments:\n"
            "  NAME  The new user's name: 1 to 64 of letters, digits, `.`, `_` and `-`, not "
            "starting with `.` or `-`\n"
            "\n"
            "Options:\n"
            "      --token-file TOKEN_FILE  Write the token to this new file, readable by this "
            "user alone, rather than print it\n"
            "      --label LABEL            What the token is for, such as the device that uses "
            "it, for `token list` [default: ]\n"
            "      --data DATA              The data directory, as `tolvo-server init` made it "
            "(`./data` under `scripts/run`)\n"
            "  -h, --help                   Print help\n");
  // `serve` has no positionals, so there is no Arguments section. Its flag shows no value name,
  // and `--listen` shows its default after the help text.
  EXPECT_EQ(help_page(path_to({"serve"})),
            "Serve a data directory\n"
            "\n"
            "Usage: tolvo-server serve --data DATA [--listen LISTEN] [--behind-tls-proxy] "
            "[--link-url URL]\n"
            "\n"
            "Options:\n"
            "      --data DATA         The data directory to serve, as `tolvo-server init` made "
            "it\n"
            "      --listen LISTEN     The IP address and port to listen on, such as "
            "127.0.0.1:8733 or [::1]:8733 (no host names) [default: 127.0.0.1:8733]\n"
            "      --behind-tls-proxy  Listen beyond loopback. This server speaks plain HTTP, so "
            "the token and all data need a TLS-terminating reverse proxy in front of it\n"
            "      --link-url URL      The address public links are opened at, such as a proxy's "
            "port that passes only them, open to anyone while the server's own address is not: "
            "each link is this followed by `/s/<link>`\n"
            "  -h, --help              Print help\n");
  // A repeated option's row shows `--manager MANAGERS`, without the brackets and `...` of the
  // usage line.
  EXPECT_EQ(help_page(path_to({"folder", "add"})),
            "Add a folder, which nobody can reach until given access, here by --manager or by "
            "`grant`. A user adds one of their own in the web, which they manage\n"
            "\n"
            "Usage: tolvo-server folder add [--manager MANAGERS]... --data DATA NAME\n"
            "\n"
            "Arguments:\n"
            "  NAME  The new folder's name: 1 to 64 of letters, digits, `.`, `_` and `-`, not "
            "starting with `.` or `-`\n"
            "\n"
            "Options:\n"
            "      --manager MANAGERS  A user to manage it; may be given more than once\n"
            "      --data DATA         The data directory, as `tolvo-server init` made it "
            "(`./data` under `scripts/run`)\n"
            "  -h, --help              Print help\n");
}

// The three positionals are padded to the widest, `FOLDER` (6 characters), so `USER` gets two
// spaces of padding before the gap.
TEST(HelpTest, GrantNamesTheAccessLevels) {
  EXPECT_EQ(help_page(path_to({"grant"})),
            "Give a user access to a folder: read, write, or manage, which is write and also "
            "saying who else has access. Replaces the level the user had\n"
            "\n"
            "Usage: tolvo-server grant --data DATA FOLDER USER ACCESS\n"
            "\n"
            "Arguments:\n"
            "  FOLDER  The folder, by its name\n"
            "  USER    The user given access, by name\n"
            "  ACCESS  The level, one of: read (sync and download the folder), write (also "
            "change it), manage (also say who else has access)\n"
            "\n"
            "Options:\n"
            "      --data DATA  The data directory, as `tolvo-server init` made it (`./data` "
            "under `scripts/run`)\n"
            "  -h, --help       Print help\n");
}

// Every argument of every command says what it is, on the help page, so a
// newcomer never meets a bare value name.
TEST(HelpTest, NoArgumentIsLeftUnexplained) {
  // Walks the whole tree depth first, with `chain` holding the path to the command being checked.
  // The lambda takes itself as an argument in order to recurse.
  std::vector<const CommandSpec*> chain{&command_tree()};
  auto walk = [&](auto& self) -> void {
    const CommandSpec& cmd = *chain.back();
    std::string page = help_page(chain);
    for (const ArgSpec& a : cmd.args) {
      std::string left =
          a.is_option() ? fmt::format("--{} {}", a.long_name, a.value_name) : std::string(a.value_name);
      // Prefixing two spaces anchors the search at a row's left cell, since append_rows starts
      // each row with them.
      size_t at = page.find("  " + left);
      ASSERT_NE(at, std::string::npos) << usage_line(chain) << ": " << left;
      // The row runs from the match up to the next line end.
      std::string line = page.substr(at, page.find('\n', at) - at);
      // With an empty description, append_rows writes the left cell alone, so the row is only two
      // characters longer. More than four extra characters means the padding and gap are followed
      // by text.
      EXPECT_GT(line.size(), left.size() + 4) << usage_line(chain) << ": " << left;
    }
    for (const CommandSpec& sub : cmd.subcommands) {
      chain.push_back(&sub);
      self(self);
      chain.pop_back();
    }
  };
  walk(walk);
}

TEST(HelpTest, GroupPagesListSubcommandsInOrder) {
  // A group page has no Arguments section. It ends with its subcommands in table order, padded to
  // the widest (`remove`), then `help`.
  EXPECT_EQ(help_page(path_to({"token"})),
            "Tokens: one per device is best, so that a lost one is taken back alone\n"
            "\n"
            "Usage: tolvo-server token COMMAND\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n"
            "\n"
            "Commands:\n"
            "  add     Another token for a user, for another device: printed, or written to "
            "--token-file\n"
            "  list    Every token by its ID, the first digits of its hash: the tokens themselves "
            "are not kept\n"
            "  remove  Take a token back, by the ID `token list` shows or the first digits of it. "
            "Its devices are refused from their next request on, and keep what they hold\n"
            "  help    Print this message or the help of the given subcommand(s)\n");
  std::string root = help_page(path_to({}));
  // The root carries a version, so its options must include the version row.
  EXPECT_NE(root.find("  -V, --version  Print version\n"), std::string::npos);
  std::vector<std::string> order;
  // Pins the table's top-level order, so that the page check below works from a known list.
  for (const CommandSpec& c : command_tree().subcommands) order.emplace_back(c.name);
  EXPECT_EQ(order, (std::vector<std::string>{"init", "user", "token", "folder", "grant", "revoke",
                                              "serve", "fsck", "downgrade"}));
  // Each search starts where the previous name was found, so the rows must appear in this order.
  // The `\n  ` prefix and trailing space match a name only as a whole left cell.
  size_t at = 0;
  for (const std::string& name : order) {
    size_t found = root.find("\n  " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

}  // namespace
}  // namespace tolvo::cli
