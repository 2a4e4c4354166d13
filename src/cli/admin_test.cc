/*
 * Tests the administration helpers directly and, when TOLVO_SERVER_BINARY is defined, the built
 * server program end to end. The helper tests call check_name, utc_date, new_token and
 * store::write_new_file in this process. ScratchTest gives each test a fresh directory under /tmp
 * and removes it afterwards. CommandsTest builds stores in this process through make_data and
 * open_repo with a FakeClock, so listing dates are fixed. It then spawns the binary with its
 * output sent to files, and expect_outcome compares the exit status and both streams. LockHolder
 * takes the data directory's lock in a forked child, so tests can check how commands behave while
 * the directory is locked.
 */
#include "cli/admin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/commit_testing.h"
#include "store/data_dir.h"
#include "store/folders.h"
#include "store/pragma.h"
#include "store/repo.h"
#include "store/users.h"
#include "protocol/blake3.h"
#include "protocol/hex.h"
#include "protocol/manifest.h"
#include "protocol/record.h"
#include "util/clock.h"

// The process environment, handed unchanged to posix_spawn so the spawned binary sees the same
// variables as the test.
extern char** environ;

namespace tolvo::cli {
namespace {

// The tail check_name appends to a refused name when kind is "user"; the expected message is the
// name followed by this text.
const std::string kNameRule =
    " cannot be a user's name: 1 to 64 of letters, digits, `.`, `_` and `-`, not starting with "
    "`.` or `-`";

TEST(AdminTest, NameRule) {
  // The boundary cases: 64 bytes pass and 65 fail; "_x" passes because only '.' and '-' are barred
  // as first byte; the two non-ASCII bytes, a space and a slash are each refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.b_c-1", true},   {"A", true},          {std::string(64, 'x'), true},
      {"", false},         {".alice", false},    {"-x", false},
      {"_x", true},        {std::string(65, 'x'), false},
      {"\xc3\xa9", false}, {"a b", false},       {"a/b", false},
  };
  for (const auto& [name, ok] : cases) {
    auto st = check_name(name, "user");
    EXPECT_EQ(st.has_value(), ok) << name;
    if (!ok) {
      // Only refusals are compared: the message is the name itself followed by the fixed rule
      // text.
      EXPECT_EQ(st.error().fmt(), name + kNameRule);
    }
  }
}

TEST(AdminTest, Dates) {
  // 86399 is the last second of day 0; 951782400 and 951868799 are the first and last seconds of
  // 2000-02-29, a leap day because 2000 divides by 400; 4107542400 lands on 2100-03-01 since 2100
  // has no leap day; the last pair shows the year growing to five digits after 9999-12-31.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01"},           {-1, "1969-12-31"},          {86399, "1970-01-01"},
      {951782400, "2000-02-29"},   {951868799, "2000-02-29"},   {951868800, "2000-03-01"},
      {4107542400, "2100-03-01"},  {-62135596800, "0001-01-01"}, {253402300799, "9999-12-31"},
      {253402300800, "10000-01-01"},
  };
  for (const auto& [t, date] : cases) EXPECT_EQ(utc_date(t), date) << t;
}

TEST(AdminTest, NewTokensAreHex) {
  // Both tokens come from the same source, so the final check needs FakeRandom to give different
  // bytes on each call.
  FakeRandom random;
  auto a = new_token(random);
  auto b = new_token(random);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // Only lower-case hex is accepted; an upper-case digit would be found here.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Permission bits including setuid, setgid and sticky; lstat does not follow links, and a path
// that cannot be read gives 0, so a missing file fails any mode comparison.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat counts a dangling symbolic link as present, which the link case below relies on.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/tolvo_admin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only a path: nothing is created here, so tests that need the directory call make_data or
    // mkdir themselves.
    data_ = dir_ + "/data";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string data_;
};

TEST_F(ScratchTest, WriteNewFileRefusesAnythingPresent) {
  const std::string path = dir_ + "/t";
  ASSERT_TRUE(store::write_new_file(path, "secret"));
  EXPECT_EQ(read_file(path), "secret");
  // No group or other bits may be set on the file the secret went into.
  EXPECT_EQ(mode_of(path) & 0077, 0u);

  auto again = store::write_new_file(path, "other");
  ASSERT_FALSE(again);
  // The refusal leaves the first content in place, as the next check confirms.
  EXPECT_EQ(again.error().fmt(), "create " + path + ": File exists (os error 17)");
  EXPECT_EQ(read_file(path), "secret");

  // A dangling link is not followed: nothing appears at its target.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(store::write_new_file(link, "secret"));
  EXPECT_FALSE(exists(dir_ + "/target"));
}

#ifdef TOLVO_SERVER_BINARY

// What a run of the binary gives back: its exit status and everything it wrote to standard output
// and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A child process holding the data directory's lock, as a running server
// does; it lets go when killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& data) {
    // The pipe makes the constructor wait until the child has tried the lock, so held() is settled
    // before the test goes on; if pipe fails, pid_ stays -1 and held() is false.
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open((data + "/lock").c_str(), O_WRONLY | O_CREAT, 0666);
      // LOCK_NB makes a lock already taken elsewhere fail at once instead of blocking; the child
      // reports the outcome as '1' or '0'.
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
      // _exit leaves the child without running the test framework's exit handlers copied from the
      // parent.
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      // The child only waits for a signal, keeping the descriptor and with it the lock open.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    // held() is true only when fork succeeded, one byte was read and it was '1'.
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  // Killing the child closes its descriptor, which releases the lock; waitpid reaps it so no
  // zombie stays.
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class CommandsTest : public ScratchTest {
 protected:
  // Runs the built program; its standard output and error go through files.
  Outcome run(std::vector<std::string> args) {
    // The same two files serve every run and are truncated each time, so each Outcome holds only
    // that run's output.
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // argv[0] is also the path posix_spawn starts, without a search of PATH.
    args.insert(args.begin(), TOLVO_SERVER_BINARY);
    std::vector<char*> argv;
    // The pointers point into args, which lives until the function returns, past the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // A status of -1 marks a spawn that never started; the EXPECT above already records the
    // failure.
    if (rc != 0) return {-1, "", ""};
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A child ended by a signal fails here, and its status is then meaningless.
    EXPECT_TRUE(WIFEXITED(wstatus));
    return {WEXITSTATUS(wstatus), read_file(out_path), read_file(err_path)};
  }

  // The command with --data and the test's data directory.
  Outcome on_data(std::vector<std::string> args) {
    // --data is appended after the positionals, so tests that end positionals with `--` call run
    // and place --data before it.
    args.push_back("--data");
    args.push_back(data_);
    return run(std::move(args));
  }

  // What `init` leaves: the token file, then the store made with it (user
  // admin managing cloud), with creation times from a clock at time.
  void make_data(int64_t time = 0) {
    // Same order as init: the directory, then the token file, then the database, whose creation
    // times come from the clock set just before.
    ASSERT_TRUE(store::create_data_dir(data_));
    ASSERT_TRUE(store::write_new_file(data_ + "/token", kAdminToken));
    clock_.set_unix_seconds(time);
    ASSERT_TRUE(open_repo());
  }

  // The directory opened in this process with the test's clock.
  std::unique_ptr<store::Repo> open_repo() {
    store::OpenHooks hooks;
    // The same FakeClock serves every open, so a test can set it between changes to give them
    // different dates.
    hooks.clock = &clock_;
    // Until the journal codecs are joined to the schema moves, the one JSON
    // body a new database holds is its root's; convert that one.
    hooks.move.convert.revision_body =
        [](std::string_view json) -> store::Converted<std::string> {
      // Only the root's body is accepted; any other body fails as a parse error.
      if (json == store::kRootBodyJson) return std::string(store::kRootBodyBytes);
      return std::unexpected(
          store::ConversionFailure{store::ConversionFailure::Stage::kParse, Error::msg("?")});
    };
    auto repo = store::Repo::open_or_create(data_, hooks);
    // ADD_FAILURE rather than an ASSERT, as this function returns a value; callers receive nullptr
    // on failure.
    if (!repo) ADD_FAILURE() << repo.error().fmt();
    return repo ? std::move(*repo) : nullptr;
  }

  // A success has exit status 0 and nothing on standard error.
  static Outcome ok(std::string out) { return {0, std::move(out), ""}; }
  static Outcome failed(const std::string& message) {
    // A failure has exit status 1, nothing on standard output, and one line on standard error
    // prefixed with the program name.
    return {1, "", "tolvo-server: " + message + "\n"};
  }

  // 64 lower-case hex digits, the shape new_token produces, written as the admin's token file by
  // make_data.
  static constexpr char kAdminToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  FakeClock clock_;
};

void expect_outcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

TEST_F(CommandsTest, Init) {
  const std::string data = dir_ + "/new/d";
  Outcome first = run({"init", "--data", data});
  // The spawned binary may report that it cannot make a database yet; the test is then skipped
  // rather than failed.
  if (first.err.find("is not built yet") != std::string::npos) {
    GTEST_SKIP() << "a new database cannot be made yet: " << first.err;
  }
  expect_outcome(first, ok("initialized " + data + "\nuser admin manages folder cloud; its token file: " +
                           data + "/token\n"));
  const std::string token = read_file(data + "/token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token file is private to its owner, and so is the new data directory.
  EXPECT_EQ(mode_of(data + "/token"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(exists(data + "/ns"));
  EXPECT_TRUE(exists(data + "/lock"));

  // A second init refuses and leaves the existing token untouched.
  expect_outcome(run({"init", "--data", data}), failed(data + " already has a token"));
  EXPECT_EQ(read_file(data + "/token"), token);

  // The spawned binary uses the real clock, so the expected date is computed from the current
  // time.
  expect_outcome(run({"user", "list", "--data", data}),
                 ok("admin  since " + utc_date(time(nullptr)) +
                    ", 1 token(s), folders: cloud (manage)\n"));
}

TEST_F(CommandsTest, InitRefusesADirectoryInUse) {
  make_data();
  expect_outcome(on_data({"init"}), failed(data_ + " already has a token"));
  ASSERT_EQ(::unlink((data_ + "/token").c_str()), 0);
  // With the token file gone but the database still there, init gives a second refusal and writes
  // no new token file.
  expect_outcome(on_data({"init"}),
                 failed(data_ +
                        " already holds a server's data: add users and tokens with `tolvo-server "
                        "user add` and `tolvo-server token add`"));
  EXPECT_FALSE(exists(data_ + "/token"));

  // Beside a server the token file is written and stays; the next init
  // says so.
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  LockHolder holder(other);
  ASSERT_TRUE(holder.held());
  // With the lock held, init still writes its token file, then stops before creating the database.
  expect_outcome(run({"init", "--data", other}), failed("another tolvo-server holds " + other));
  EXPECT_EQ(read_file(other + "/token").size(), 64u);
  EXPECT_FALSE(exists(other + "/meta.sqlite"));
}

TEST_F(CommandsTest, NamesAreCheckedBeforeOpening) {
  // data_ does not exist: a command that opened it would say so.
  const std::string rule_tail =
      "'s name: 1 to 64 of letters, digits, `.`, `_` and `-`, not starting with `.` or `-`";
  // Each name breaks one part of the rule: a leading '.', a leading '-', 65 bytes, and non-ASCII
  // bytes.
  for (const std::string& name : {std::string(".alice"), std::string("-x"),
                                  std::string(65, 'a'), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(name);
    expect_outcome(run({"user", "add", "--data", data_, "--", name}),
                   failed(name + " cannot be a user" + rule_tail));
    expect_outcome(run({"folder", "add", "--data", data_, "--", name}),
                   failed(name + " cannot be a folder" + rule_tail));
    expect_outcome(run({"folder", "rename", "--data", data_, "cloud", "--", name}),
                   failed(name + " cannot be a folder" + rule_tail));
  }
  // A valid name gets as far as opening, and the refusal shows opening never creates the
  // directory.
  expect_outcome(
      on_data({"user", "add", "a.b_c-1"}),
      failed("open " + data_ + ": " + data_ + " is no data directory: run `tolvo-server init` first"));
  EXPECT_FALSE(exists(data_));
}

TEST_F(CommandsTest, UserAddShowsItsTokenOnce) {
  make_data();
  Outcome got = on_data({"user", "add", "bob"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  std::vector<std::string> lines;
  std::istringstream in(got.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three lines: the added message, the token's header, then the token itself.
  ASSERT_EQ(lines.size(), 3u) << got.out;
  EXPECT_EQ(lines[0], "user bob added, with access to nothing yet");
  const std::string& token = lines[2];
  // The printed id is derived from the token's digest, which is also what the store looks the
  // token up by.
  const protocol::Hash digest = store::token_digest(token);
  EXPECT_EQ(lines[1], "token " + store::token_id(digest) + " of user bob, shown only now:");
  EXPECT_EQ(token.size(), 64u);
  auto repo = open_repo();
  auto user = repo->store()->get()->user_for_token(digest);
  // The outer value is the lookup's success and the inner one the user found, so both must be
  // present.
  ASSERT_TRUE(user && *user);
  EXPECT_EQ(**user, "bob");
}

TEST_F(CommandsTest, TokenFiles) {
  make_data();
  const std::string file = dir_ + "/ann-token";
  Outcome got = on_data({"user", "add", "ann", "--token-file", file, "--label", "laptop"});
  const std::string token = read_file(file);
  EXPECT_EQ(token.size(), 64u);
  // The token file gets no group or other bits, as write_new_file gives it.
  EXPECT_EQ(mode_of(file) & 0077, 0u);
  expect_outcome(got, ok("user ann added, with access to nothing yet\ntoken " +
                         store::token_id(store::token_digest(token)) + " of user ann is in " +
                         file + "\n"));

  // A file already there: the user stays, without a token.
  expect_outcome(on_data({"user", "add", "bob", "--token-file", file}),
                 {1, "user bob added, with access to nothing yet\n",
                  "tolvo-server: create " + file + ": File exists (os error 17)\n"});
  // The refused write left the earlier token file unchanged.
  EXPECT_EQ(read_file(file), token);

  // The store refuses: the file written for the token goes again.
  const std::string zed = dir_ + "/zed-token";
  expect_outcome(on_data({"token", "add", "zed", "--token-file", zed}), failed("no user zed"));
  // The file created for zed's token is gone again after the store refused the unknown user.
  EXPECT_FALSE(exists(zed));

  auto repo = open_repo();
  auto users = repo->users();
  std::map<std::string, int64_t> tokens;
  for (const store::UserRow& u : *users) tokens[u.name] = u.tokens;
  // bob exists but has no token, because writing his token file failed after the user was added.
  EXPECT_EQ(tokens, (std::map<std::string, int64_t>{{"admin", 1}, {"ann", 1}, {"bob", 0}}));
}

TEST_F(CommandsTest, Listings) {
  // Admin and cloud are created at time 0; everything below is dated by the clock moved to
  // 951782400, that is 2000-02-29.
  make_data(0);
  {
    auto repo = open_repo();
    clock_.set_unix_seconds(951782400);
    ASSERT_TRUE(repo->add_user("leap"));
    ASSERT_TRUE(repo->add_token("leap", "t1", ""));
    ASSERT_TRUE(repo->add_folder("docs", {}));
    // pics goes through two renames, and the listing shows both former names.
    ASSERT_TRUE(repo->add_folder("pics", {"leap", "admin"}));
    ASSERT_TRUE(repo->set_access("cloud", "leap", protocol::Access::kRead));
    ASSERT_TRUE(repo->rename_folder("pics", "photos"));
    ASSERT_TRUE(repo->rename_folder("photos", "images"));
  }
  expect_outcome(on_data({"user", "list"}),
                 ok("admin  since 1970-01-01, 1 token(s), folders: cloud (manage), images "
                    "(manage)\n"
                    "leap  since 2000-02-29, 1 token(s), folders: cloud (read), images (manage)\n"));
  const std::string admin_id = store::token_id(store::token_digest(kAdminToken));
  const std::string leap_id = store::token_id(store::token_digest("t1"));
  // Each token line gives id, user and creation date; admin's line also marks it as the one in the
  // token file.
  expect_outcome(on_data({"token", "list"}),
                 ok(admin_id + "  admin  since 1970-01-01  token file\n" + leap_id +
                    "  leap  since 2000-02-29\n"));
  expect_outcome(on_data({"folder", "list"}),
                 ok("cloud  at 0, access: admin (manage), leap (read)\n"
                    "docs  at 0, access: nobody\n"
                    "images  at 0, formerly photos, pics, access: admin (manage), leap (manage)\n"));
}

TEST_F(CommandsTest, EmptyListingsPrintNothing) {
  // After removing the only user, both listings print nothing at all, not even an empty line.
  make_data();
  ASSERT_EQ(::unlink((data_ + "/token").c_str()), 0);
  {
    auto repo = open_repo();
    ASSERT_TRUE(repo->remove_user("admin"));
  }
  expect_outcome(on_data({"user", "list"}), ok(""));
  expect_outcome(on_data({"token", "list"}), ok(""));
}

TEST_F(CommandsTest, UserRemove) {
  make_data();
  // Removing a user also drops its tokens, so the token listing afterwards is empty.
  expect_outcome(on_data({"user", "remove", "admin"}),
                 ok("user admin removed, with its tokens and access\n"));
  expect_outcome(on_data({"user", "remove", "admin"}), failed("no user admin"));
  expect_outcome(on_data({"token", "list"}), ok(""));
}

TEST_F(CommandsTest, TokenRemove) {
  make_data();
  // Two token texts whose digests share their first four hex digits.
  std::map<std::string, std::string> by_prefix;
  std::string a, b, shared;
  // A 4-digit hex prefix has only 65536 values, so two texts sharing one turn up within 65537
  // tries and the loop always ends.
  for (int i = 0; shared.empty(); ++i) {
    const std::string text = "t" + std::to_string(i);
    const std::string prefix = store::token_digest(text).fmt().substr(0, 4);
    auto [it, added] = by_prefix.emplace(prefix, text);
    if (!added) {
      a = it->second;
      b = text;
      shared = prefix;
    }
  }
  {
    auto repo = open_repo();
    ASSERT_TRUE(repo->add_token("admin", a, ""));
    ASSERT_TRUE(repo->add_token("admin", b, ""));
  }
  // The shared prefix in upper case checks that a token ID is matched regardless of case.
  const std::string upper = [&] {
    std::string s = shared;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::string full_a = store::token_digest(a).fmt();
  const std::string full_b = store::token_digest(b).fmt();
  const std::string no_id = " is no token ID: give at least 4 of the hex digits `token list` shows";

  // A prefix matching two tokens is refused, and the message gives the prefix in lower case.
  expect_outcome(on_data({"token", "remove", upper}),
                 failed("2 tokens start " + shared + ": give more digits"));
  // "abc" is too short, "ABCG" has a non-hex digit and "" is empty; each is refused before a data
  // directory is opened, as the nonexistent --data shows.
  for (const std::string& bad : {std::string("abc"), std::string("ABCG"), std::string("")}) {
    std::string lowered = bad;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expect_outcome(run({"token", "remove", bad, "--data", dir_ + "/nowhere"}),
                   failed(lowered + no_id));
  }
  // One digit past a full digest matches nothing and is refused as an unknown token.
  expect_outcome(on_data({"token", "remove", full_a + "0"}), failed("no token " + full_a + "0"));
  // Past the twelve digits of the shown id the whole hash still counts.
  expect_outcome(on_data({"token", "remove", full_a}),
                 ok("token " + full_a.substr(0, 12) + " of user admin removed\n"));
  // A second removal of the same token is refused.
  expect_outcome(on_data({"token", "remove", full_a}), failed("no token " + full_a));
  // With a removed, the shared prefix now matches only b and removes it.
  expect_outcome(on_data({"token", "remove", upper}),
                 ok("token " + full_b.substr(0, 12) + " of user admin removed\n"));
}

TEST_F(CommandsTest, FoldersAndAccess) {
  make_data();
  {
    auto repo = open_repo();
    ASSERT_TRUE(repo->add_user("ann"));
  }
  expect_outcome(on_data({"folder", "add", "docs"}),
                 ok("folder docs added; nobody has access to it yet\n"));
  expect_outcome(on_data({"folder", "add", "pics", "--manager", "ann", "--manager", "admin"}),
                 ok("folder pics added, managed by ann, admin\n"));
  expect_outcome(on_data({"folder", "add", "docs"}), failed("there is a folder docs already"));
  expect_outcome(on_data({"folder", "add", "x", "--manager", "zed"}), failed("no user zed"));

  // The grant message lists the access held: write also includes read, and manage includes read
  // and write.
  expect_outcome(on_data({"grant", "docs", "ann", "read"}), ok("user ann may read folder docs\n"));
  expect_outcome(on_data({"grant", "docs", "ann", "write"}),
                 ok("user ann may read and write folder docs\n"));
  expect_outcome(on_data({"grant", "docs", "admin", "manage"}),
                 ok("user admin may read, write and manage folder docs\n"));
  expect_outcome(on_data({"revoke", "docs", "ann"}),
                 ok("user ann has no access to folder docs any more\n"));
  // Revoking access that no longer exists is an error, not a no-op.
  expect_outcome(on_data({"revoke", "docs", "ann"}),
                 failed("user ann has no access to folder docs"));
  expect_outcome(on_data({"grant", "nope", "ann", "read"}), failed("no folder nope"));
  expect_outcome(on_data({"grant", "docs", "zed", "read"}), failed("no user zed"));

  // The chunk directory is named by the hex of the folder's first name and stays the same after
  // the rename.
  const std::string dir = data_ + "/ns/" + protocol::hex_lower(std::string_view("docs"));
  expect_outcome(on_data({"folder", "rename", "docs", "papers"}),
                 ok("renamed the folder docs to papers; its chunks stay in " + dir +
                    ". Who had access has it still, and docs goes on reaching it, so every device "
                    "and link made with it goes on working; no other folder can take that name\n"));
  expect_outcome(on_data({"folder", "rename", "docs", "other"}), failed("no folder docs"));
  // A former name stays taken.
  Outcome taken = on_data({"folder", "rename", "pics", "docs"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(taken.err.starts_with("tolvo-server: nothing renamed: ")) << taken.err;
  // The former name stays reserved but no longer reaches the folder for commands, so grant refuses
  // it.
  expect_outcome(on_data({"grant", "docs", "ann", "read"}), failed("no folder docs"));
  expect_outcome(on_data({"folder", "list"}),
                 ok("cloud  at 0, access: admin (manage)\n"
                    "papers  at 0, formerly docs, access: admin (manage)\n"
                    "pics  at 0, access: admin (manage), ann (manage)\n"));
}

TEST_F(CommandsTest, BesideARunningServer) {
  make_data(0);
  LockHolder holder(data_);
  ASSERT_TRUE(holder.held());

  // Changes go through without a word about the mode.
  Outcome added = on_data({"user", "add", "ann", "--token-file", dir_ + "/t"});
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.err, "");
  expect_outcome(on_data({"folder", "add", "docs", "--manager", "ann"}),
                 ok("folder docs added, managed by ann\n"));
  expect_outcome(on_data({"grant", "cloud", "ann", "read"}), ok("user ann may read folder cloud\n"));
  expect_outcome(on_data({"folder", "list"}),
                 ok("cloud  at 0, access: admin (manage), ann (read)\n"
                    "docs  at 0, access: ann (manage)\n"));
  // Only rename is refused while the lock is held, since a running server holds the former names
  // in memory.
  expect_outcome(on_data({"folder", "rename", "docs", "papers"}),
                 failed("a server has " + data_ +
                        ": rename the folder through it, as a manager of the folder does in the "
                        "web, or stop it first, as it keeps the folders' former names in memory"));
  expect_outcome(on_data({"init"}), failed(data_ + " already has a token"));

  // A database the running binary has not brought up to this one's schema
  // is left alone.
  {
    auto conn = store::Connection::open(store::database_path(data_));
    ASSERT_TRUE(conn);
    // The stored schema is raised to 6, one above the binary's 5, to check the binary refuses
    // rather than touching it.
    ASSERT_TRUE(store::set_user_version(*conn, 6));
  }
  expect_outcome(on_data({"user", "list"}),
                 failed("open " + data_ +
                        ": this database has schema 6, newer than this binary's 5: upgrade the "
                        "binary"));
  auto conn = store::Connection::open(store::database_path(data_));
  // The refused command left the schema version as it was.
  EXPECT_EQ(*store::pragma_value(*conn, store::Pragma::kUserVersion), 6u);
}

TEST_F(CommandsTest, ADirectoryWithoutDatabase) {
  ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
  const std::string refusal =
      "open " + data_ + ": " + data_ + " is no data directory: run `tolvo-server init` first";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"user", "list"}, {"token", "add", "ann"}, {"folder", "list"}, {"revoke", "a", "b"}}) {
    expect_outcome(on_data(args), failed(refusal));
  }
  // None of the refused commands created anything in the empty directory.
  EXPECT_TRUE(std::filesystem::is_empty(data_));
}

TEST_F(CommandsTest, Fsck) {
  make_data(0);
  // A new store holds one namespace and one revision, the root, with no chunks.
  expect_outcome(on_data({"fsck"}),
                 ok("1 namespace(s), 0 commits, 1 revisions, 0 chunks, 0 unreferenced\nclean\n"));

  // A file whose revision claims a byte more than its manifest, and whose
  // one chunk is then damaged.
  const std::string bytes = "abc";
  const protocol::Hash chunk = protocol::blake3(bytes);
  protocol::Manifest manifest;
  // The manifest says 3 bytes while the revision below says 4, which fsck must report.
  manifest.size = 3;
  manifest.segments.push_back(protocol::Segment{0, {protocol::ChunkRef{chunk, 3}}});
  const std::string manifest_json = manifest.to_json();
  const protocol::Hash manifest_hash = protocol::blake3(manifest_json);
  protocol::Id object;
  // Two ids that differ only in their last byte, one for the object and one for its revision.
  object.bytes[15] = 1;
  protocol::Id revision;
  revision.bytes[15] = 2;
  std::string chunk_path;
  {
    auto repo = open_repo();
    ASSERT_TRUE(repo);
    auto chunks = repo->chunk_store("cloud");
    ASSERT_TRUE(chunks);
    // The manifest is stored as a chunk beside the data chunk, giving the 2 chunks counted below.
    const store::Chunk batch[] = {{chunk, bytes}, {manifest_hash, manifest_json}};
    ASSERT_TRUE((*chunks)->store(batch));
    chunk_path = (*chunks)->chunk_path(chunk);
    store::CommitRequest request;
    request.op_id.bytes[0] = 1;
    request.ops.push_back(protocol::Op{protocol::OpCreate{
        object, revision, protocol::RevisionBody{protocol::Content::file(manifest_hash, 4), {}},
        protocol::Link{protocol::Id::zero(), *protocol::Name::make("f")}, std::nullopt}});
    // One commit adding file f under the root.
    auto done = store::testing::commit_one(**repo->store(), "cloud", request, 0, std::nullopt);
    ASSERT_TRUE(done && std::holds_alternative<store::Committed>(*done));
  }
  ::chmod(chunk_path.c_str(), 0600);
  // Same length, one byte different, so only the hash check can find the damage.
  std::ofstream(chunk_path, std::ios::trunc) << "abd";

  // One commit, the root plus the new revision, and the data and manifest chunks.
  const std::string counts = "1 namespace(s), 1 commits, 2 revisions, 2 chunks, 0 unreferenced\n";
  expect_outcome(on_data({"fsck"}),
                 Outcome{1,
                         counts + "error: cloud: revision " + revision.fmt() +
                             " says 4 bytes, manifest " + manifest_hash.fmt() + " says 3\n" +
                             "error: cloud: chunk " + chunk.fmt() +
                             " is damaged on disk: its content does not match its hash\n" +
                             "2 error(s)\n",
                         ""});

  // Beside a running server the check does not run.
  LockHolder holder(data_);
  ASSERT_TRUE(holder.held());
  // fsck refuses instead of checking a store another process holds.
  expect_outcome(on_data({"fsck"}), failed("another tolvo-server holds " + data_));
}

#endif  // TOLVO_SERVER_BINARY

}  // namespace
}  // namespace tolvo::cli
