// The built program's `serve`, run as a separate process.
#include "app/serve_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/base64.h"
#include "server/test_client.h"
#include "store/repo.h"
#include "util/eventually_testing.h"

extern char** environ;

namespace tolvo::app {
namespace {

#ifdef TOLVO_SERVER_BINARY

using server::testing::TestClient;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program: standard output through a pipe, so that a line can
// be read while the process runs; standard error into a file.
class Program {
 public:
  Program(std::vector<std::string> args, const std::string& err_path) : err_path_(err_path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    args.insert(args.begin(), TOLVO_SERVER_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  bool started() const { return pid_ > 0; }

  // The next line of standard output with its newline, or what there was
  // when the output ended or the tests' guard went by.
  std::string read_line() {
    auto until = std::chrono::steady_clock::now() + tolvo::testing::kEventually;
    for (;;) {
      size_t eol = out_.find('\n');
      if (eol != std::string::npos) {
        std::string line = out_.substr(0, eol + 1);
        out_.erase(0, eol + 1);
        return line;
      }
      if (!fill(until)) return std::exchange(out_, "");
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (-1 for a death by signal); the rest of the output is
  // kept for rest_of_output().
  int wait() {
    auto until = std::chrono::steady_clock::now() + tolvo::testing::kEventually;
    while (fill(until)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& rest_of_output() const { return out_; }
  std::string err() const { return read_file(err_path_); }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ServeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo_serve_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs the program to its end.
  Outcome run(std::vector<std::string> args) {
    Program p(std::move(args), dir_ + "/stderr");
    EXPECT_TRUE(p.started());
    int status = p.wait();
    return {status, p.rest_of_output(), p.err()};
  }

  void init() {
    Outcome o = run({"init", "--data", data_});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  std::unique_ptr<Program> serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--data", data_, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(std::move(args), dir_ + "/serve_stderr");
  }

  // The port of a "listening on 127.0.0.1:PORT" line, or 0.
  static uint16_t port_of(const std::string& line) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix) || !line.ends_with("\n")) return 0;
    return static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
  }

  std::string dir_;
  std::string data_;
};

TEST_F(ServeCommandTest, ListensOnTheBoundPortAndEndsCleanlyOnSigterm) {
  init();
  auto server = serve();
  ASSERT_TRUE(server->started());
  std::string line = server->read_line();
  uint16_t port = port_of(line);
  ASSERT_NE(port, 0) << line;

  // An idle keep-alive connection is closed by the shutdown, not waited for.
  TestClient idle(port);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.send("GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto res = idle.read_response();
  ASSERT_TRUE(res.has_value());
  // Unknown paths are answered after authentication.
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "missing or wrong token");

  // The data directory is the running server's alone.
  Outcome second = run({"serve", "--data", data_, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "tolvo-server: another tolvo-server holds " + data_ + "\n");

  server->signal(SIGTERM);
  EXPECT_TRUE(idle.at_end());
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->rest_of_output(), "");
  EXPECT_EQ(server->err(), "");
}

TEST_F(ServeCommandTest, WarnsWhenNobodyCanSignInAndStopsOnSigint) {
  init();
  ASSERT_EQ(run({"user", "remove", "--data", data_, "admin"}).status, 0);
  auto server = serve();
  ASSERT_NE(port_of(server->read_line()), 0);
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->err(),
            "tolvo-server: there are no users, so every request is refused: add one with "
            "`tolvo-server user add`\n");
}

TEST_F(ServeCommandTest, ADirectoryWithOnlyATokenIsMadeIntoAServer) {
  std::filesystem::create_directories(data_);
  std::ofstream(data_ + "/token") << std::string(64, 'a');
  auto server = serve();
  ASSERT_NE(port_of(server->read_line()), 0);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->err(), "");
  EXPECT_TRUE(std::filesystem::exists(data_ + "/meta.sqlite"));
}

TEST_F(ServeCommandTest, RefusalsBeforeListening) {
  init();
  const std::string empty = dir_ + "/empty";
  std::filesystem::create_directories(empty);
  const std::string nowhere = dir_ + "/nowhere";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"serve", "--data", data_, "--listen", "0.0.0.0:0"},
       "0.0.0.0:0 is beyond loopback and this server speaks plain HTTP: put a TLS proxy in front "
       "and pass --behind-tls-proxy"},
      {{"serve", "--data", data_, "--listen", "[::]:8733"},
       "[::]:8733 is beyond loopback and this server speaks plain HTTP: put a TLS proxy in front "
       "and pass --behind-tls-proxy"},
      {{"serve", "--data", nowhere, "--listen", "127.0.0.1:0"},
       nowhere + " holds no server: run `tolvo-server init` first"},
      {{"serve", "--data", empty, "--listen", "127.0.0.1:0"},
       empty + " holds no server: run `tolvo-server init` first"},
      // The link address is checked first of all.
      {{"serve", "--data", nowhere, "--listen", "0.0.0.0:0", "--link-url", "ftp://x"},
       "--link-url ftp://x is not an http:// or https:// address, such as "
       "https://files.example.org:8443"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tolvo-server: " + c.err + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  EXPECT_FALSE(std::filesystem::exists(empty + "/meta.sqlite"));
}


// Sixteen devices commit at once, so that commits are written in groups,
// while the server is killed without warning: after a restart every commit
// that was answered is in the journal under the seq it was given, the seqs
// have no gap, and fsck finds the directory clean.
TEST_F(ServeCommandTest, AnsweredCommitsSurviveAKill) {
  {
    auto repo = store::Repo::open_or_create(data_);
    ASSERT_TRUE(repo.has_value()) << repo.error().fmt();
    ASSERT_TRUE((*repo)->add_user("ann"));
    ASSERT_TRUE((*repo)->add_token("ann", "secret-ann", "test"));
    ASSERT_TRUE((*repo)->add_folder("docs", {"ann"}));
  }
  auto server = serve();
  uint16_t port = port_of(server->read_line());
  ASSERT_NE(port, 0);

  constexpr int kDevices = 16;
  std::mutex mu;
  std::map<uint64_t, std::string> answered;  // seq -> op_id
  std::atomic<bool> go{true};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      for (int n = 0; go; ++n) {
        std::string op_id = fmt::format("{:08x}{:024x}", d + 1, n + 1);
        std::string body = fmt::format(
            R"({{"op_id":"{}","device":"{:032x}","device_name":"d","ops":[{{"op":"create","object":"{}",)"
            R"("revision":"{}","body":{{"content":{{"type":"dir"}},"metadata":{{"mode":1,"mtime":{{"sec":0,"nsec":0}}}}}},)"
            R"("link":{{"parent":"{:032x}","name":"{}"}}}}]}})",
            op_id, d + 1, op_id, fmt::format("{:08x}{:024x}", d + 101, n + 1), 0,
            protocol::base64_encode(fmt::format("d{}-{}", d, n)));
        TestClient c(port);
        if (!c.connected()) return;
        std::string req = "POST /v1/ns/docs/commit HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                          "Authorization: Bearer secret-ann\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!c.send(req)) return;
        auto r = c.read_response();
        if (!r) return;  // the server died mid-answer
        const std::string prefix = R"({"result":"committed","seq":)";
        if (r->status != 200 || !r->body.starts_with(prefix)) {
          ADD_FAILURE() << r->status << " " << r->body;
          return;
        }
        std::lock_guard lock(mu);
        answered[std::stoull(r->body.substr(prefix.size()))] = op_id;
      }
    });
  }
  // Killed while the devices commit on, once some of their commits were
  // answered: those are what the restart is checked against.
  EXPECT_TRUE(tolvo::testing::eventually([&] {
    std::lock_guard lock(mu);
    return answered.size() >= size_t{4} * kDevices;
  }));
  server->signal(SIGKILL);
  server->wait();
  go = false;
  for (auto& t : devices) t.join();
  ASSERT_FALSE(answered.empty());

  auto again = serve();
  port = port_of(again->read_line());
  ASSERT_NE(port, 0);
  TestClient c(port);
  ASSERT_TRUE(c.send("GET /v1/ns/docs/changes?limit=10000&ops=false HTTP/1.1\r\nHost: t\r\n"
                     "Connection: close\r\nAuthorization: Bearer secret-ann\r\n\r\n"));
  auto page = c.read_response();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  std::map<uint64_t, std::string> journal;
  for (size_t at = 0; (at = page->body.find(R"({"seq":)", at)) != std::string::npos; ++at) {
    uint64_t seq = std::stoull(page->body.substr(at + 7));
    size_t id = page->body.find(R"("op_id":")", at) + 9;
    journal[seq] = page->body.substr(id, 32);
  }
  uint64_t expect = 1;
  for (const auto& [seq, op_id] : journal) EXPECT_EQ(seq, expect++) << "a gap before " << seq;
  EXPECT_TRUE(page->body.ends_with(fmt::format(R"("head":{}}})", journal.size()))) << page->body.substr(page->body.size() - 40);
  for (const auto& [seq, op_id] : answered) EXPECT_EQ(journal[seq], op_id) << "seq " << seq;
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);

  // The stored tree and revisions agree with a replay of that journal: one
  // revision per create beside the roots of docs and of the first folder,
  // "cloud", which the data directory was made with.
  Outcome check = run({"fsck", "--data", data_});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, fmt::format("2 namespace(s), {} commits, {} revisions, 0 chunks, "
                                   "0 unreferenced\nclean\n",
                                   journal.size(), journal.size() + 2));
  EXPECT_EQ(check.err, "");

  RecordProperty("answered_commits", static_cast<int>(answered.size()));
}

#endif  // TOLVO_SERVER_BINARY

}  // namespace
}  // namespace tolvo::app
