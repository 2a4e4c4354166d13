// A data directory with one folder "docs" managed by ann, for tests of the
// web change jobs, which run without HTTP. Content is seeded straight into
// the store as a device's commits, so a file may name a manifest the folder
// does not hold. Header-only, so that it stays out of the library.
#ifndef TOLVO_WEB_EDIT_TESTING_H_
#define TOLVO_WEB_EDIT_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/record.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "store/repo.h"
#include "util/clock.h"
#include "util/random.h"
#include "web/web_commit.h"
#include "web/web_state.h"

namespace tolvo::web::testing {

using protocol::Id;

inline protocol::Name name(std::string bytes) { return *protocol::Name::make(std::move(bytes)); }

class WebRepoTest : public ::testing::Test {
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
    for (const char* user : {"ann", "rob", "eve"}) ASSERT_TRUE(state_->repo->add_user(user));
    ASSERT_TRUE(state_->repo->add_folder("docs", {"ann"}));
    ASSERT_TRUE(state_->repo->set_access("docs", "rob", protocol::Access::kWrite));
  }

  void TearDown() override {
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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

  std::filesystem::path dir_;
  std::shared_ptr<server::AppState> state_;
  FakeClock clock_{1'700'000'000};
  FakeRandom random_;
  int ids_ = 0;
};

}  // namespace tolvo::web::testing

#endif  // TOLVO_WEB_EDIT_TESTING_H_
