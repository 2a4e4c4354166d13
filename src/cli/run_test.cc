/*
 * Tests run end to end with string streams. Each case feeds an argument list through run with a
 * fake serve runner and compares the exit status and both streams' text. Help texts are taken from
 * Cli::parse itself, so the cases check which stream each text reaches and with what status, not
 * its wording. Custom stream buffers behave like a full disk and a closed pipe, showing that a
 * lost write on standard output turns the status to 1. When TOLVO_SERVER_BINARY is defined,
 * BinaryTest spawns the built program with its standard output and error sent to files in a fresh
 * temporary directory and reads them back.
 */
#include "cli/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

// Declared for posix_spawn, which is given this environment to pass on to the child.
extern char** environ;

namespace tolvo::cli {
namespace {

// What one run produced: its exit status and the full text written to each stream.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// `serve` is handed to the program's runner; this one names what it got.
Status fake_serve(const CliCommand::Serve& args, std::ostream&, std::ostream&) {
  // Fails with a message built from the parsed data path and listen address, so a test can see
  // which options reached the runner, including the default address when none is given.
  return fail("serve " + args.data.string() + " on " + args.listen.fmt());
}

Outcome run_with_strings(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = run(args, out, err, fake_serve);
  return {status, out.str(), err.str()};
}

std::string help_of(std::vector<std::string> names) {
  // Appending --help makes Cli::parse return a ParseExit whose text is that command's help;
  // std::get throws if the parse yields a Cli instead.
  names.push_back("--help");
  return std::get<ParseExit>(Cli::parse(names)).text;
}

TEST(RunTest, StatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  // Computed once from the parser, so the cases below depend on the parser's help text rather than
  // a copy of it.
  const std::string root_help = help_of({});
  const std::vector<Case> cases = {
      {{}, {2, "", root_help}},
      {{"--help"}, {0, root_help, ""}},
      {{"--version"}, {0, "tolvo-server 0.1.19\n", ""}},
      {{"folder"}, {2, "", help_of({"folder"})}},
      {{"help", "folder", "add"}, {0, help_of({"folder", "add"}), ""}},
      {{"init"},
       {2, "",
        "error: the following required arguments were not provided: --data DATA\n\n"
        "Usage: tolvo-server init --data DATA\n\n"
        "For more information, try '--help'.\n"}},
  };
  for (const Case& c : cases) {
    // Labels any failure with its argument list, since all cases share one loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = run_with_strings(c.args);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

// Every command reaches its body: each fails as a command does, with one
// line on standard error, status 1 and nothing on standard output, with
// the message of its own first step. The data path lies below a file, so
// nothing can be created there.
TEST(RunTest, EveryCommandDispatchesToItsBody) {
  const std::string data = "/dev/null/data";
  const std::string not_opened =
      "open " + data + ": " + data + " is no data directory: run `tolvo-server init` first";
  // init fails on its own creation step, token remove on its ID check before any store is opened,
  // serve in the fake runner, and every other body on opening the data directory.
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"init"}, "File exists (os error 17)"},
      {{"user", "add", "ann"}, not_opened},
      {{"user", "list"}, not_opened},
      {{"user", "remove", "ann"}, not_opened},
      {{"token", "add", "ann"}, not_opened},
      {{"token", "list"}, not_opened},
      {{"token", "remove", "abc"},
       "abc is no token ID: give at least 4 of the hex digits `token list` shows"},
      {{"folder", "add", "docs"}, not_opened},
      {{"folder", "list"}, not_opened},
      {{"folder", "rename", "a", "b"}, not_opened},
      {{"grant", "docs", "ann", "read"}, not_opened},
      {{"revoke", "docs", "ann"}, not_opened},
      {{"serve"}, "serve " + data + " on 127.0.0.1:8733"},
      {{"fsck"}, "not built yet"},
      {{"downgrade"}, data + " is no data directory"},
  };
  // Taken by copy so that --data can be appended to each case's own arguments.
  for (auto [args, message] : commands) {
    args.push_back("--data");
    args.push_back(data);
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome got = run_with_strings(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "tolvo-server: " + message + "\n");
  }
}

// Holds what is written until a flush, and then fails the flush as a full
// disk would.
class FullDiskBuf : public std::stringbuf {
 protected:
  // Data stays in the stringbuf until a flush calls sync, so only run's final flush fails, with
  // errno left set for run to report.
  int sync() override {
    errno = ENOSPC;
    return -1;
  }
};

// Refuses every write at once.
class ClosedBuf : public std::streambuf {
 protected:
  // With both overflow and xsputn refusing, the first write sets badbit, and run finds it at the
  // flush with errno still 0.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(RunTest, OutputThatCannotBeWrittenIsAFailure) {
  {
    FullDiskBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    // --version succeeds and writes only to out, so the failed flush is the only thing that can
    // change the status.
    EXPECT_EQ(run(std::vector<std::string>{"--version"}, out, err), 1);
    EXPECT_EQ(err.str(),
              "tolvo-server: write standard output: No space left on device (os error 28)\n");
  }
  {
    ClosedBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    EXPECT_EQ(run(std::vector<std::string>{"help", "user"}, out, err), 1);
    EXPECT_EQ(err.str(), "tolvo-server: write standard output: the stream failed\n");
  }
  {
    // A usage error writes nothing to standard output and keeps its status.
    ClosedBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    // Nothing is written to the closed out, so its flush does not fail and the parser's status 2
    // stands.
    EXPECT_EQ(run(std::vector<std::string>{"nope"}, out, err), 2);
    EXPECT_TRUE(err.str().starts_with("error: unrecognized subcommand 'nope'\n"));
  }
}

#ifdef TOLVO_SERVER_BINARY

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place with a unique suffix, so tmpl becomes the created
    // directory's path.
    char tmpl[] = "/tmp/tolvo_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removes only the two files spawn writes; rmdir then succeeds only if nothing else was left
    // in the directory.
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }

  // Runs the built program with standard output to `out_path` (a file in the
  // test's directory unless given) and standard error to a file.
  Outcome spawn(std::vector<std::string> args, std::string out_path = "") {
    if (out_path.empty()) out_path = dir_ + "/out";
    std::string err_path = dir_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child before the program starts, so descriptors 1 and 2 point at
    // the files; O_TRUNC clears what an earlier spawn in the same test wrote.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The binary's path becomes argv[0], which posix_spawn also uses as the file to run.
    args.insert(args.begin(), TOLVO_SERVER_BINARY);
    std::vector<char*> argv;
    // data() yields writable char pointers into args, which stays alive until after posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // -1 marks a spawn that did not start; the EXPECT above has already reported it.
    if (rc != 0) return {-1, "", ""};
    int wstatus = 0;
    // The exit code is meaningful only when WIFEXITED holds; the EXPECT flags a child ended by a
    // signal.
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus));
    // An output path chosen by the caller, such as /dev/full, is not read back.
    std::string out = out_path == dir_ + "/out" ? read_file(out_path) : "";
    return {WEXITSTATUS(wstatus), out, read_file(err_path)};
  }

  std::string dir_;
};

TEST_F(BinaryTest, HelpVersionUsageErrorAndFailure) {
  Outcome bare = spawn({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help_of({}));

  Outcome version = spawn({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tolvo-server 0.1.19\n");
  EXPECT_EQ(version.err, "");

  Outcome help = spawn({"help", "user", "add"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_of({"user", "add"}));
  EXPECT_EQ(help.err, "");

  // Access levels are matched case-sensitively, so Write is a usage error with status 2, not a
  // command failure.
  Outcome refused = spawn({"grant", "--data", dir_, "docs", "ann", "Write"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error: invalid value 'Write' for 'ACCESS': Write is not an access level: read, write "
            "or manage\n\n"
            "Usage: tolvo-server grant --data DATA FOLDER USER ACCESS\n\n"
            "For more information, try '--help'.\n");

  // The fresh temporary directory exists but was never set up by init, so opening it fails with
  // status 1.
  Outcome failed = spawn({"user", "list", "--data", dir_});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "tolvo-server: open " + dir_ + ": " + dir_ +
                            " is no data directory: run `tolvo-server init` first\n");
}

TEST_F(BinaryTest, FullStandardOutputFailsTheCommand) {
  // Every write to /dev/full fails with ENOSPC, which the final flush reports as that OS error.
  Outcome full = spawn({"--help"}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err,
            "tolvo-server: write standard output: No space left on device (os error 28)\n");
}

#endif  // TOLVO_SERVER_BINARY

}  // namespace
}  // namespace tolvo::cli
