/*
 * Checks Cli::parse against two tables of command lines: one whose lines must parse into an exact
 * CliCommand record, and one whose lines must end in a ParseExit with a given status, stream and
 * first line of text. Two further tests compare whole exit texts. In both table tests each case
 * runs under a SCOPED_TRACE of its arguments, so a failure names the command line that caused it.
 * Records are compared with the defaulted operator== from cli.h, so every field must match,
 * defaults included, and so must the variant alternative chosen at each level.
 */
#include "cli/cli.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::cli {
namespace {

// Calls value() on the parse result, so a text that is not a valid socket address throws and fails
// the test instead of yielding an address; it is used only to build expected records.
SocketAddress addr(std::string_view text) { return SocketAddress::parse(text).value(); }

// One command line, given as the arguments after the program's name, and the full record it must
// parse into.
struct RecordCase {
  std::vector<std::string> args;
  CliCommand want;
};

// The cases give options before, between and after positionals, and in both the "--name value" and
// "--name=value" spellings, and expect the same record either way.
TEST(CliParseTest, Records) {
  const std::vector<RecordCase> cases = {
      {{"init", "--data", "d"}, {CliCommand::Init{"d"}}},
      {{"init", "--data=d"}, {CliCommand::Init{"d"}}},
      // Defaults: no token file, empty label.
      {{"user", "add", "--data", "d", "ann"},
       {UserCommand{UserCommand::Add{"ann", NewToken{std::nullopt, ""}, "d"}}}},
      // An explicit empty label is the same as none.
      {{"user", "add", "ann", "--label", "", "--data", "d"},
       {UserCommand{UserCommand::Add{"ann", NewToken{std::nullopt, ""}, "d"}}}},
      {{"user", "add", "--label=", "ann", "--data", "d"},
       {UserCommand{UserCommand::Add{"ann", NewToken{std::nullopt, ""}, "d"}}}},
      {{"user", "add", "--token-file", "t", "--label", "phone", "--data", "d", "ann"},
       {UserCommand{UserCommand::Add{"ann", NewToken{"t", "phone"}, "d"}}}},
      {{"user", "list", "--data", "d"}, {UserCommand{UserCommand::List{"d"}}}},
      {{"user", "remove", "bob", "--data", "d"}, {UserCommand{UserCommand::Remove{"bob", "d"}}}},
      {{"token", "add", "--data", "d", "ann", "--token-file=f"},
       {TokenCommand{TokenCommand::Add{"ann", NewToken{"f", ""}, "d"}}}},
      {{"token", "list", "--data", "d"}, {TokenCommand{TokenCommand::List{"d"}}}},
      // Any text is an id, a short one too.
      {{"token", "remove", "--data", "d", "ab"}, {TokenCommand{TokenCommand::Remove{"ab", "d"}}}},
      {{"folder", "add", "--data", "d", "docs"},
       {FolderCommand{FolderCommand::Add{"docs", {}, "d"}}}},
      // Repeated managers keep their order.
      {{"folder", "add", "--manager", "ann", "docs", "--manager=bob", "--data", "d"},
       {FolderCommand{FolderCommand::Add{"docs", {"ann", "bob"}, "d"}}}},
      {{"folder", "list", "--data", "d"}, {FolderCommand{FolderCommand::List{"d"}}}},
      {{"folder", "rename", "old", "--data", "d", "new"},
       {FolderCommand{FolderCommand::Rename{"old", "new", "d"}}}},
      {{"grant", "--data", "d", "docs", "ann", "write"},
       {CliCommand::Grant{"docs", "ann", protocol::Access::kWrite, "d"}}},
      {{"grant", "docs", "ann", "manage", "--data", "d"},
       {CliCommand::Grant{"docs", "ann", protocol::Access::kManage, "d"}}},
      {{"revoke", "docs", "--data", "d", "ann"}, {CliCommand::Revoke{"docs", "ann", "d"}}},
      {{"serve", "--data", "d"},
       {CliCommand::Serve{"d", addr("127.0.0.1:8733"), false, std::nullopt}}},
      {{"serve", "--data", "d", "--listen", "[::1]:8733", "--behind-tls-proxy", "--link-url",
        "https://x.example/links"},
       {CliCommand::Serve{"d", addr("[::1]:8733"), true, "https://x.example/links"}}},
      {{"serve", "--listen=0.0.0.0:80", "--data", "d", "--link-url="},
       {CliCommand::Serve{"d", addr("0.0.0.0:80"), false, ""}}},
      {{"fsck", "--data", "d"}, {CliCommand::Fsck{"d"}}},
      {{"downgrade", "--data", "d"}, {CliCommand::Downgrade{"d"}}},
      // Paths are taken as given, any bytes.
      {{"fsck", "--data", "dir\xff"}, {CliCommand::Fsck{"dir\xff"}}},
      // After "--" everything is a positional value, also one that looks
      // like an option.
      {{"user", "remove", "--data", "d", "--", "-bob"},
       {UserCommand{UserCommand::Remove{"-bob", "d"}}}},
      // A value that is only "-" is a value.
      {{"user", "add", "--label", "-", "--data", "d", "ann"},
       {UserCommand{UserCommand::Add{"ann", NewToken{std::nullopt, "-"}, "d"}}}},
  };
  // A case that wrongly ends in a ParseExit is reported with its status and text and then skipped,
  // because std::get<Cli> on that result would throw and end the whole test.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Cli::parse(c.args);
    if (auto* exit = std::get_if<ParseExit>(&r)) {
      ADD_FAILURE() << "status " << exit->status << ": " << exit->text;
      continue;
    }
    // Compares the whole record, so a line parsed into the wrong subcommand fails even when that
    // subcommand happens to hold an equal data path.
    EXPECT_TRUE(std::get<Cli>(r).command == c.want);
  }
}

// One command line that must not yield a Cli, with the exit status it must give and whether its
// text goes to standard output.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  bool to_stdout;
  // The first line of what is printed.
  std::string first_line;
};

// Keeps the text up to the first newline; when there is no newline, find returns npos and substr
// keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CliParseTest, RefusalsHelpAndVersion) {
  // The prefix of every missing-argument error. Cases append the missing names in the order the
  // parser lists them, for example "--data DATA, NAME" for a bare `user add`.
  const std::string kRequired = "error: the following required arguments were not provided: ";
  // Status 0 with to_stdout true marks help or version that was asked for. Status 2 with to_stdout
  // false marks a refusal, and that includes the help shown for an empty command line or for a
  // group named without its subcommand.
  const std::vector<ExitCase> cases = {
      // No arguments: the root's help, as a refusal.
      {{}, 2, false, "The Tolvo file sync server"},
      {{"--help"}, 0, true, "The Tolvo file sync server"},
      {{"-h"}, 0, true, "The Tolvo file sync server"},
      {{"help"}, 0, true, "The Tolvo file sync server"},
      {{"--version"}, 0, true, "tolvo-server 0.1.19"},
      {{"-V"}, 0, true, "tolvo-server 0.1.19"},
      // A group without its subcommand: its help, as a refusal.
      {{"user"}, 2, false, "Users, each with tokens of their own and access to the folders given "
                           "them. These commands work while the server runs, which sees each "
                           "change on its next request"},
      {{"token"}, 2, false, "Tokens: one per device is best, so that a lost one is taken back alone"},
      {{"folder"}, 2, false, "Folders, each its own tree, history and set of chunks, synced by a "
                             "client as one root"},
      {{"user", "--help"}, 0, true, "Users, each with tokens of their own and access to the "
                                    "folders given them. These commands work while the server "
                                    "runs, which sees each change on its next request"},
      {{"help", "user", "add"}, 0, true,
       "Add a user, with a first token: printed, or written to --token-file"},
      {{"user", "help", "add"}, 0, true,
       "Add a user, with a first token: printed, or written to --token-file"},
      {{"help", "serve"}, 0, true, "Serve a data directory"},
      // Help wins over what is missing, and anywhere on the leaf.
      {{"init", "--help"}, 0, true,
       "Create a data directory, with the user `admin`, who manages the folder `cloud`, and that "
       "user's token in the directory's `token` file"},
      {{"grant", "docs", "-h", "Write"}, 0, true,
       "Give a user access to a folder: read, write, or manage, which is write and also saying who "
       "else has access. Replaces the level the user had"},
      // --data belongs to the leaves alone.
      {{"--data", "d", "init"}, 2, false, "error: unexpected argument '--data' found"},
      {{"user", "--data", "d", "list"}, 2, false, "error: unexpected argument '--data' found"},
      {{"init"}, 2, false, kRequired + "--data DATA"},
      {{"user", "add"}, 2, false, kRequired + "--data DATA, NAME"},
      {{"folder", "rename", "a", "--data", "d"}, 2, false, kRequired + "TO"},
      {{"init", "--data"}, 2, false,
       "error: a value is required for '--data DATA' but none was supplied"},
      {{"init", "--data", "--help"}, 2, false,
       "error: a value is required for '--data DATA' but none was supplied"},
      {{"init", "--data", "a", "--data", "b"}, 2, false,
       "error: the argument '--data DATA' cannot be used multiple times"},
      {{"user", "add", "--label", "a", "--label=b", "--data", "d", "ann"}, 2, false,
       "error: the argument '--label LABEL' cannot be used multiple times"},
      {{"serve", "--data", "d", "--behind-tls-proxy", "--behind-tls-proxy"}, 2, false,
       "error: the argument '--behind-tls-proxy' cannot be used multiple times"},
      {{"serve", "--data", "d", "--behind-tls-proxy=yes"}, 2, false,
       "error: unexpected value 'yes' for '--behind-tls-proxy' found; no more were expected"},
      {{"user", "list", "--data", "d", "extra"}, 2, false,
       "error: unexpected argument 'extra' found"},
      {{"user", "list", "--data", "d", "--version"}, 2, false,
       "error: unexpected argument '--version' found"},
      {{"user", "--version"}, 2, false, "error: unexpected argument '--version' found"},
      {{"init", "-V"}, 2, false, "error: unexpected argument '-V' found"},
      {{"init", "--data", "d", "--dat", "x"}, 2, false, "error: unexpected argument '--dat' found"},
      {{"frobnicate"}, 2, false, "error: unrecognized subcommand 'frobnicate'"},
      {{"user", "rename"}, 2, false, "error: unrecognized subcommand 'rename'"},
      {{"help", "user", "nope"}, 2, false, "error: unrecognized subcommand 'nope'"},
      {{"INIT", "--data", "d"}, 2, false, "error: unrecognized subcommand 'INIT'"},
      {{"grant", "--data", "d", "docs", "ann", "Write"}, 2, false,
       "error: invalid value 'Write' for 'ACCESS': Write is not an access level: read, write or "
       "manage"},
      {{"grant", "--data", "d", "docs", "ann", " read"}, 2, false,
       "error: invalid value ' read' for 'ACCESS':  read is not an access level: read, write or "
       "manage"},
      {{"serve", "--data", "d", "--listen", "localhost:8733"}, 2, false,
       "error: invalid value 'localhost:8733' for '--listen LISTEN': invalid socket address syntax"},
      {{"serve", "--data", "d", "--listen", "::1:8733"}, 2, false,
       "error: invalid value '::1:8733' for '--listen LISTEN': invalid socket address syntax"},
      // Texts must be UTF-8; a path need not be.
      {{"user", "add", "--data", "d", "ann\xff"}, 2, false, "error: invalid UTF-8 was detected"},
      {{"folder", "add", "--data", "d", "--manager", "\xc3", "docs"}, 2, false,
       "error: invalid UTF-8 was detected"},
      {{"serve", "--data", "d", "--link-url", "\xed\xa0\x80"}, 2, false,
       "error: invalid UTF-8 was detected"},
      // The first problem from the left is the one reported.
      {{"user", "add", "--bogus", "--help"}, 2, false, "error: unexpected argument '--bogus' found"},
  };
  // ASSERT_NE ends the test at the first case that parses into a Cli, because the checks after it
  // dereference exit.
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Cli::parse(c.args);
    auto* exit = std::get_if<ParseExit>(&r);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(exit->to_stdout, c.to_stdout);
    EXPECT_EQ(first_line(exit->text), c.first_line);
    // Every exit text, help and errors alike, must end in a newline; checking first_line alone
    // would not catch a missing one.
    EXPECT_TRUE(exit->text.ends_with("\n"));
  }
}

// Checks a usage error's whole text. The usage line belongs to the command whose arguments were
// being read when the error arose: `user list` for a stray positional, but the group `user` for a
// --data placed before its subcommand.
TEST(CliParseTest, UsageErrorNamesTheCommandConcerned) {
  auto r = Cli::parse(std::vector<std::string>{"user", "list", "--data", "d", "extra"});
  EXPECT_EQ(std::get<ParseExit>(r).text,
            "error: unexpected argument 'extra' found\n"
            "\n"
            "Usage: tolvo-server user list --data DATA\n"
            "\n"
            "For more information, try '--help'.\n");
  r = Cli::parse(std::vector<std::string>{"user", "--data", "d", "list"});
  EXPECT_EQ(std::get<ParseExit>(r).text,
            "error: unexpected argument '--data' found\n"
            "\n"
            "Usage: tolvo-server user COMMAND\n"
            "\n"
            "For more information, try '--help'.\n");
}

// An empty command line must print the same text as --help, and a bare group the same text as
// `help` followed by that group. Only the status and the stream differ, as the table above shows.
TEST(CliParseTest, NoArgumentsShowsTheSameHelpAsHelp) {
  auto bare = Cli::parse(std::vector<std::string>{});
  auto asked = Cli::parse(std::vector<std::string>{"--help"});
  EXPECT_EQ(std::get<ParseExit>(bare).text, std::get<ParseExit>(asked).text);
  auto group = Cli::parse(std::vector<std::string>{"folder"});
  auto via_help = Cli::parse(std::vector<std::string>{"help", "folder"});
  EXPECT_EQ(std::get<ParseExit>(group).text, std::get<ParseExit>(via_help).text);
}

}  // namespace
}  // namespace tolvo::cli
