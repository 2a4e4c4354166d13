// What the web's tests share: a seeder that writes users, folders, grants,
// trees, shares and public links straight into a repository's store; a
// fixture that owns a scratch repository with a small seeded tree (WebTest,
// for jobs and handlers run in process); one whose folder each test fills
// with commits of its own (WebRepoTest, for the change jobs); and the whole
// application served over HTTP on the same seeded tree with a FakeClock
// (WebAppTest). Header only, so that it stays out of the library.
//
// The seeder commits through Store::commit, skipping the chunk checks of
// Repo::commit: a seeded file names a manifest that need not exist. Tests
// that read file content must store real chunks themselves.
//
// Ids are handed out in order from a counter (object ids start with 0x0b,
// revisions with 0x0e, shares with 0x05), so replies are the same on every
// run and golden texts can hold them.
#ifndef TOLVO_WEB_WEB_TESTING_H_
#define TOLVO_WEB_WEB_TESTING_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/name.h"
#include "protocol/record.h"
#include "server/app_state.h"
#include "server/blocking_pool.h"
#include "server/http.h"
#include "server/router.h"
#include "store/repo.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/random.h"
#include "web/web_commit.h"
#include "web/web_state.h"

namespace tolvo::web::testing {

using protocol::Access;
using protocol::Id;
using protocol::Name;

inline Name name_of(std::string bytes) {
  auto n = Name::make(std::move(bytes));
  if (!n) fatal("a test name breaks the name rule");
  return std::move(*n);
}

// An id whose first byte is tag and whose last four bytes count.
inline Id counted_id(uint8_t tag, uint32_t n) {
  Id id;
  id.bytes[0] = tag;
  id.bytes[12] = static_cast<uint8_t>(n >> 24);
  id.bytes[13] = static_cast<uint8_t>(n >> 16);
  id.bytes[14] = static_cast<uint8_t>(n >> 8);
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

inline Id filled_id(uint8_t fill) {
  Id id;
  id.bytes.fill(fill);
  return id;
}

// Writes into a repository's store. Every call asserts its own success
// (ADD_FAILURE) and carries on, so a test reads on to its first real check.
class WebSeed {
 public:
  explicit WebSeed(store::Repo& repo) : repo_(repo) {}

  // The unix second that seeded commits carry; the next commit's time is
  // this plus one, so that a history shows which commit came when.
  int64_t time = 1'700'000'000;
  // The user that seeded commits name; none leaves it out of the journal.
  std::optional<std::string> committer;

  // A user with one token, whose text is returned.
  std::string user(const std::string& name) {
    if (auto st = repo_.add_user(name); !st) ADD_FAILURE() << st.error().fmt();
    std::string token = "token-of-" + name;
    if (auto st = repo_.add_token(name, token, "test"); !st) ADD_FAILURE() << st.error().fmt();
    return token;
  }

  void folder(const std::string& name, const std::vector<std::string>& managers) {
    if (auto st = repo_.add_folder(name, managers); !st) ADD_FAILURE() << st.error().fmt();
  }

  // Sets (none: revokes) the user's level on the folder.
  void grant(const std::string& folder, const std::string& user, std::optional<Access> level) {
    if (auto st = repo_.set_access(folder, user, level); !st) ADD_FAILURE() << st.error().fmt();
  }

  // ---- Trees: each call is one commit ----

  static protocol::RevisionBody dir_body(int64_t mtime = 0, uint32_t mode = 0755) {
    protocol::RevisionBody body;
    body.content = protocol::Content::dir();
    body.metadata.mode = mode;
    body.metadata.mtime = {mtime, 0};
    return body;
  }
  static protocol::RevisionBody file_body(uint64_t size, int64_t mtime = 0, uint32_t mode = 0644) {
    protocol::RevisionBody body;
    protocol::Hash manifest;
    manifest.bytes.fill(static_cast<uint8_t>(size));
    body.content = protocol::Content::file(manifest, size);
    body.metadata.mode = mode;
    body.metadata.mtime = {mtime, 0};
    return body;
  }
  static protocol::RevisionBody symlink_body(std::string target, int64_t mtime = 0) {
    protocol::RevisionBody body;
    body.content = protocol::Content::symlink(std::move(target));
    body.metadata.mode = 0777;
    body.metadata.mtime = {mtime, 0};
    return body;
  }

  // A new object under parent, with its first revision; its id.
  Id create(const std::string& folder, const Id& parent, const std::string& name,
            protocol::RevisionBody body) {
    Id object = counted_id(0x0b, ++objects_);
    Id revision = counted_id(0x0e, ++revisions_);
    commit(folder, {protocol::Op{protocol::OpCreate{object, revision, std::move(body),
                                                    protocol::Link{parent, name_of(name)},
                                                    std::nullopt}}});
    return object;
  }
  Id mkdir(const std::string& folder, const Id& parent, const std::string& name, int64_t mtime = 0) {
    return create(folder, parent, name, dir_body(mtime));
  }
  Id file(const std::string& folder, const Id& parent, const std::string& name, uint64_t size,
          int64_t mtime = 0) {
    return create(folder, parent, name, file_body(size, mtime));
  }
  Id symlink(const std::string& folder, const Id& parent, const std::string& name,
             std::string target, int64_t mtime = 0) {
    return create(folder, parent, name, symlink_body(std::move(target), mtime));
  }

  // A new head revision of object over base; its id.
  Id update(const std::string& folder, const Id& object, const Id& base, protocol::RevisionBody body) {
    Id revision = counted_id(0x0e, ++revisions_);
    commit(folder, {protocol::Op{protocol::OpUpdate{object, base, revision, std::move(body), std::nullopt}}});
    return revision;
  }

  // One more entry of a file.
  void link(const std::string& folder, const Id& object, const Id& parent, const std::string& name) {
    commit(folder, {protocol::Op{protocol::OpLink{object, protocol::Link{parent, name_of(name)}}}});
  }
  void unlink(const std::string& folder, const Id& object, const Id& parent, const std::string& name) {
    commit(folder, {protocol::Op{protocol::OpUnlink{object, protocol::Link{parent, name_of(name)}, std::nullopt}}});
  }

  // The head revision of an object, or the zero id.
  Id head(const std::string& folder, const Id& object) {
    auto store = repo_.store();
    auto row = (*store)->object(folder, object);
    if (!row || !*row) {
      ADD_FAILURE() << "no object " << object.fmt();
      return Id::zero();
    }
    return (*row)->head;
  }

  // Commits ops as one batch at the next time; its seq.
  uint64_t commit(const std::string& folder, std::vector<protocol::Op> ops) {
    store::CommitRequest request{
        .op_id = counted_id(0x0c, ++commits_),
        .device = filled_id(0xde),
        .device_name = "seeder",
        .ops = std::move(ops),
    };
    std::optional<std::string_view> user;
    if (committer) user = *committer;
    auto store = repo_.store();
    auto outcome = (*store)->commit(folder, request, ++time, user);
    if (!outcome) {
      ADD_FAILURE() << outcome.error().fmt();
      return 0;
    }
    auto* done = std::get_if<store::Committed>(&*outcome);
    if (done == nullptr) {
      ADD_FAILURE() << "the seeded commit was refused at op "
                    << std::get<store::Rejected>(*outcome).op_index;
      return 0;
    }
    return done->seq;
  }

  // ---- Shares and public links ----

  Id share(const std::string& folder, const Id& object, const std::string& recipient, Access access,
           const std::string& creator, std::optional<int64_t> expires = std::nullopt) {
    store::ShareRow row{.id = counted_id(0x05, ++shares_), .folder = folder, .object = object,
                        .recipient = recipient, .link = std::nullopt, .access = access,
                        .creator = creator, .created = time, .expires = expires};
    add(row);
    return row.id;
  }
  // A public link of the given text. access is what the row stores; a link
  // should only read, but tests store others to see them ignored.
  Id link_share(const std::string& folder, const Id& object, const std::string& text,
                const std::string& creator, std::optional<int64_t> expires = std::nullopt,
                Access access = Access::kRead) {
    store::ShareRow row{.id = counted_id(0x05, ++shares_), .folder = folder, .object = object,
                        .recipient = std::nullopt, .link = text, .access = access,
                        .creator = creator, .created = time, .expires = expires};
    add(row);
    return row.id;
  }
  void remove_share(const std::string& folder, const Id& id) {
    auto store = repo_.store();
    auto removed = (*store)->remove_share(folder, id);
    if (!removed || !*removed) ADD_FAILURE() << "no share " << id.fmt() << " removed";
  }

 private:
  void add(const store::ShareRow& row) {
    auto store = repo_.store();
    if (auto st = (*store)->add_share(row); !st) ADD_FAILURE() << st.error().fmt();
  }

  store::Repo& repo_;
  uint32_t objects_ = 0;
  uint32_t revisions_ = 0;
  uint32_t commits_ = 0;
  uint32_t shares_ = 0;
};

// The tree that WebTest seeds in the folder "docs":
//
//   docs/                 root; ann manages, bob writes, cat reads
//     B                   file, 3 bytes
//     _                   file, empty
//     a/                  dir
//       b/                dir
//         deep.txt        file, 7 bytes
//       empty             file, 0 bytes
//       to-f              symlink, target bytes 66 ff
//     notes.txt           file with a second revision (5 then 9 bytes);
//                         also linked as a/notes-link
//
// dan is a user with no grant on docs. Shares of a/ made by ann: to dan
// reading (share_a_read) and to dan writing (share_a_write); a public link
// "link-to-a" of a/ that never expires, and "link-to-notes" of notes.txt
// expiring at kLinkExpiry.
struct SeededTree {
  static constexpr int64_t kLinkExpiry = 1'900'000'000;

  std::string ann, bob, cat, dan;  // tokens
  Id big_b, underscore, a, b, deep, empty, to_f, notes;
  Id notes_first, notes_second;  // revisions of notes.txt
  Id share_a_read, share_a_write, link_a, link_notes;
};

inline SeededTree seed_tree(WebSeed& seed) {
  SeededTree t;
  t.ann = seed.user("ann");
  t.bob = seed.user("bob");
  t.cat = seed.user("cat");
  t.dan = seed.user("dan");
  seed.folder("docs", {"ann"});
  seed.grant("docs", "bob", Access::kWrite);
  seed.grant("docs", "cat", Access::kRead);
  seed.committer = "ann";
  const std::string f = "docs";
  t.a = seed.mkdir(f, Id::zero(), "a", 1'600'000'001);
  t.b = seed.mkdir(f, t.a, "b", 1'600'000'002);
  t.deep = seed.file(f, t.b, "deep.txt", 7, 1'600'000'003);
  t.empty = seed.file(f, t.a, "empty", 0, 1'600'000'004);
  t.to_f = seed.symlink(f, t.a, "to-f", "f\xff", 1'600'000'005);
  t.big_b = seed.file(f, Id::zero(), "B", 3, 1'600'000'006);
  t.underscore = seed.file(f, Id::zero(), "_", 0, 1'600'000'007);
  seed.committer.reset();
  t.notes = seed.file(f, Id::zero(), "notes.txt", 5, 1'600'000'008);
  t.notes_first = seed.head(f, t.notes);
  seed.committer = "bob";
  t.notes_second = seed.update(f, t.notes, t.notes_first, WebSeed::file_body(9, 1'600'000'009));
  seed.link(f, t.notes, t.a, "notes-link");
  seed.committer = "ann";
  t.share_a_read = seed.share(f, t.a, "dan", Access::kRead, "ann");
  t.share_a_write = seed.share(f, t.a, "dan", Access::kWrite, "ann");
  t.link_a = seed.link_share(f, t.a, "link-to-a", "ann");
  t.link_notes = seed.link_share(f, t.notes, "link-to-notes", "ann", SeededTree::kLinkExpiry);
  return t;
}

// Views of the seeded tree: a member's of the whole folder; dan's through
// his share of a/ (the writing one for kWrite); the public link's of a/.
inline server::View seeded_member(const std::string& user, Access level) {
  return server::View{.folder = "docs", .user = user, .root = Id::zero(), .level = level,
                      .via = server::ViewVia::folder()};
}
inline server::View seeded_share(const SeededTree& t, Access level) {
  return server::View{.folder = "docs", .user = "dan", .root = t.a, .level = level,
                      .via = server::ViewVia::shared(level == Access::kWrite ? t.share_a_write : t.share_a_read)};
}
inline server::View seeded_link(const SeededTree& t) {
  return server::View{.folder = "docs", .user = std::nullopt, .root = t.a, .level = Access::kRead,
                      .via = server::ViewVia::link()};
}

// A golden reply text with the seeded tree's ids filled in: {o3} is object
// 3, {r9} revision 9, {root} root_revision (the folder root's, which the
// store made).
inline std::string golden(std::string_view text, const Id& root_revision) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' || i + 1 >= text.size() || (text[i + 1] != 'o' && text[i + 1] != 'r')) {
      out += text[i];
      continue;
    }
    size_t close = text.find('}', i);
    std::string_view key = text.substr(i + 1, close - i - 1);
    if (key == "root") {
      out += root_revision.fmt();
    } else {
      uint32_t n = static_cast<uint32_t>(std::stoul(std::string(key.substr(1))));
      out += counted_id(key[0] == 'o' ? 0x0b : 0x0e, n).fmt();
    }
    i = close;
  }
  return out;
}

// Runs handler on request to its end on an io_context of its own and gives its
// reply; for layers and handlers tested without the HTTP engine. The
// request's body, if the handler reads it, must have a source set.
inline server::Response run_handler(const server::Handler& handler, server::Request& request) {
  // Lives on after the test: a pool thread that handed a job's outcome to
  // it may still be inside that post when run() returns here.
  static boost::asio::io_context io;
  io.restart();
  std::optional<server::Response> reply;
  boost::asio::co_spawn(io, handler(request), [&](std::exception_ptr e, server::Response r) {
    if (e) {
      ADD_FAILURE() << "the handler threw";
      return;
    }
    reply = std::move(r);
  });
  io.run();
  if (!reply) return server::plain_text(599, "no reply");
  return std::move(*reply);
}

// A request body from a string, handed out in reads of at most `step`
// bytes, its length declared or not (as a chunked body); with
// `break_after`, the connection fails once that many bytes are out.
class PartBody final : public server::BodySource {
 public:
  PartBody(std::string bytes, bool declared, size_t step = 65536, std::optional<size_t> break_after = std::nullopt)
      : bytes_(std::move(bytes)), declared_(declared), step_(step), break_after_(break_after) {}

  std::optional<uint64_t> declared_length() const override {
    return declared_ ? std::optional<uint64_t>(bytes_.size()) : std::nullopt;
  }
  server::Task<std::expected<size_t, server::BodyRejection>> read_some(std::span<char> into, uint64_t limit) override {
    using R = std::expected<size_t, server::BodyRejection>;
    if (declared_ && bytes_.size() > limit) co_return R(std::unexpect, server::BodyRejection{server::BodyRejection::Kind::kTooLarge, ""});
    if (break_after_ && pos_ >= *break_after_) {
      co_return R(std::unexpect, server::BodyRejection{server::BodyRejection::Kind::kUnreadable, "connection reset"});
    }
    size_t n = std::min({into.size(), step_, bytes_.size() - pos_});
    if (break_after_) n = std::min(n, *break_after_ - pos_);
    if (pos_ + n > limit) co_return R(std::unexpect, server::BodyRejection{server::BodyRejection::Kind::kTooLarge, ""});
    if (n > 0) std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  bool declared_;
  size_t step_;
  std::optional<size_t> break_after_;
  size_t pos_ = 0;
};

// A GET of target (its path parameters given, as the router would set
// them) carrying view, when there is one.
inline server::Request view_request(std::string target, std::vector<std::pair<std::string, std::string>> params,
                                    std::optional<server::View> view = std::nullopt) {
  server::Request request;
  request.method = server::Method::kGet;
  request.method_text = "GET";
  request.target = std::move(target);
  request.params = std::move(params);
  request.ext.view = std::move(view);
  return request;
}

// A scratch data directory holding a repository, and the shared state
// around it with a web state; both gone after the test.
class ScratchStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo-web-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo = store::Repo::open_or_create(dir_.string());
    ASSERT_TRUE(repo.has_value()) << repo.error().fmt();
    state_ = std::make_shared<server::AppState>();
    set_web_state(*state_, std::make_shared<WebState>());
    state_->repo = std::shared_ptr<store::Repo>(std::move(*repo));
  }

  void TearDown() override {
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::shared_ptr<server::AppState> state_;
};

// The scratch repository with the seeded tree, and a blocking pool, as a
// handler needs around it.
class WebTest : public ScratchStateTest {
 protected:
  void SetUp() override {
    ScratchStateTest::SetUp();
    if (HasFatalFailure()) return;
    state_->blocking = std::make_shared<server::BlockingPool>();
    seed_.emplace(*state_->repo);
    tree_ = seed_tree(*seed_);
  }

  void TearDown() override {
    if (state_ && state_->blocking) state_->blocking->shutdown();
    seed_.reset();
    ScratchStateTest::TearDown();
  }

  store::Repo& repo() { return *state_->repo; }
  WebSeed& seed() { return *seed_; }

  // Runs f with the store, holding the store mutex, as a job would.
  template <typename F>
  auto with_store(F&& f) {
    auto store = repo().store();
    return f(**store);
  }

  std::optional<WebSeed> seed_;
  SeededTree tree_;
};

inline protocol::Name name(std::string bytes) { return name_of(std::move(bytes)); }

// The scratch repository with one folder "docs" managed by ann, where rob
// writes and eve is a user without a grant; for the web change jobs, which
// run without HTTP. Content is seeded as a device's commits that each
// test builds itself, so a file may name a manifest the folder does not
// hold. There is no blocking pool unless a test adds one.
class WebRepoTest : public ScratchStateTest {
 protected:
  void SetUp() override {
    ScratchStateTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* user : {"ann", "rob", "eve"}) ASSERT_TRUE(state_->repo->add_user(user));
    ASSERT_TRUE(state_->repo->add_folder("docs", {"ann"}));
    ASSERT_TRUE(state_->repo->set_access("docs", "rob", protocol::Access::kWrite));
  }

  WebSources sources() { return WebSources{&clock_, &random_}; }

  Id fresh() {
    Id id;
    id.bytes[0] = 0xAB;
    id.bytes[15] = static_cast<uint8_t>(++ids_);
    id.bytes[14] = static_cast<uint8_t>(ids_ >> 8);
    return id;
  }

  // Commits ops to docs as a device, past the chunk checks.
  uint64_t seed(std::vector<protocol::Op> ops) {
    store::CommitRequest batch{fresh(), Id::zero(), "laptop", std::move(ops)};
    auto store = state_->repo->store();
    auto outcome = (*store)->commit("docs", batch, 100, "ann");
    EXPECT_TRUE(outcome.has_value()) << outcome.error().fmt();
    auto* done = outcome ? std::get_if<store::Committed>(&*outcome) : nullptr;
    EXPECT_NE(done, nullptr);
    return done ? done->seq : 0;
  }

  struct Made {
    Id object;
    Id revision;
  };
  Made create(const Id& parent, const std::string& n, protocol::Content content) {
    Made m{fresh(), fresh()};
    protocol::RevisionBody body{std::move(content), {}};
    body.metadata.mode = 0644;
    seed({protocol::Op{protocol::OpCreate{m.object, m.revision, body, {parent, name(n)}, std::nullopt}}});
    return m;
  }
  Made dir(const Id& parent, const std::string& n) { return create(parent, n, protocol::Content::dir()); }
  Made link(const Id& parent, const std::string& n, std::string target = "t") {
    return create(parent, n, protocol::Content::symlink(std::move(target)));
  }
  // A file whose manifest the folder does not hold.
  Made file(const Id& parent, const std::string& n, uint8_t manifest = 7) {
    protocol::Hash h;
    h.bytes.fill(manifest);
    return create(parent, n, protocol::Content::file(h, 1));
  }

  static server::View member(std::string user, protocol::Access level) {
    return server::View{"docs", std::move(user), Id::zero(), level, server::ViewVia::folder()};
  }
  static server::View share(const Id& root, protocol::Access level, std::string user = "eve") {
    return server::View{"docs", std::move(user), root, level, server::ViewVia::shared(Id::zero())};
  }
  static server::View public_link(const Id& root) {
    return server::View{"docs", std::nullopt, root, protocol::Access::kRead, server::ViewVia::link()};
  }

  uint64_t head() { return *state_->repo->head("docs"); }
  uint64_t counter() { return state_->commits.borrow(); }

  FakeClock clock_{1'700'000'000};
  FakeRandom random_;
  int ids_ = 0;
};

}  // namespace tolvo::web::testing

namespace tolvo::web::testing {

// The application as serve builds it (app_testing.h), over the seeded tree,
// its clock a FakeClock standing at kNow until a test moves it.
class WebAppTest : public server::testing::AppTest {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;

  void SetUp() override {
    start(
        [this](server::AppState& state) {
          state.clock = &clock_;
          adjust(state);
        },
        4, background());
    if (HasFatalFailure()) return;
    seed_.emplace(repo());
    tree_ = seed_tree(*seed_);
  }

  WebSeed& seed() { return *seed_; }

  // Changes the state before the server starts (options of serve, such as
  // its public-link address).
  virtual void adjust(server::AppState& state) { (void)state; }

  // Whether the web's background tasks run, as they do under serve.
  virtual bool background() const { return true; }

  // Runs f over the store under its lock, as a handler's job would.
  template <typename F>
  auto with_store(F&& f) {
    auto store = repo().store();
    return f(**store);
  }

  // A GET with the token (none sent when empty).
  server::testing::RawResponse get(const std::string& target, const std::string& token = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    auto r = send("GET", target, std::move(headers));
    if (!r) {
      ADD_FAILURE() << "no reply to " << target;
      return {};
    }
    return *r;
  }

  FakeClock clock_{kNow};
  std::optional<WebSeed> seed_;
  SeededTree tree_;
};

}  // namespace tolvo::web::testing

#endif  // TOLVO_WEB_WEB_TESTING_H_
