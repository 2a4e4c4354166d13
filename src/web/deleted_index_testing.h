// Synthetic journals for the tests of the deleted-items index, its listing
// and undelete: commits built by hand, and a page reader over them.
#ifndef TOLVO_WEB_DELETED_INDEX_TESTING_H_
#define TOLVO_WEB_DELETED_INDEX_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.h"
#include "store/commit_testing.h"
#include "store/repo.h"
#include "store/store.h"
#include "web/deleted_index.h"

namespace tolvo::web::testing {

// id(0) returns a default-constructed Id; any other n sets the first and the last byte, so ids 1
// to 255 differ from each other and none of them is the zero Id.
inline protocol::Id id(uint8_t n) {
  protocol::Id i;
  if (n != 0) {
    i.bytes[0] = 0xB0;
    i.bytes[15] = n;
  }
  return i;
}

// Name::make's result is dereferenced unchecked, so the names tests pass must be ones it accepts.
inline protocol::Link at(const protocol::Id& parent, const std::string& name) {
  return protocol::Link{parent, *protocol::Name::make(name)};
}

// Each make_* builds an OpCreate that uses x for both of its first two ids, with an empty second
// content field and no trailing option; only the Content differs: a dir, a file of size bytes with
// a default Hash, or a symlink with text "t".
inline protocol::Op make_dir(const protocol::Id& x, const protocol::Link& link) {
  return protocol::Op{protocol::OpCreate{x, x, {protocol::Content::dir(), {}}, link, std::nullopt}};
}
inline protocol::Op make_file(const protocol::Id& x, const protocol::Link& link, uint64_t size) {
  return protocol::Op{
      protocol::OpCreate{x, x, {protocol::Content::file(protocol::Hash{}, size), {}}, link, std::nullopt}};
}
inline protocol::Op make_symlink(const protocol::Id& x, const protocol::Link& link) {
  return protocol::Op{
      protocol::OpCreate{x, x, {protocol::Content::symlink("t"), {}}, link, std::nullopt}};
}
inline protocol::Op link(const protocol::Id& x, const protocol::Link& l) {
  return protocol::Op{protocol::OpLink{x, l}};
}
inline protocol::Op unlink(const protocol::Id& x, const protocol::Link& l) {
  return protocol::Op{protocol::OpUnlink{x, l, std::nullopt}};
}
inline protocol::Op move(const protocol::Id& x, const protocol::Link& from, const protocol::Link& to) {
  return protocol::Op{protocol::OpMove{x, from, to}};
}
// update_file and update_dir pass x for all three ids of OpUpdate and set the content to a file of
// size bytes or to a dir.
inline protocol::Op update_file(const protocol::Id& x, uint64_t size) {
  return protocol::Op{
      protocol::OpUpdate{x, x, x, {protocol::Content::file(protocol::Hash{}, size), {}}, std::nullopt}};
}
inline protocol::Op update_dir(const protocol::Id& x) {
  return protocol::Op{protocol::OpUpdate{x, x, x, {protocol::Content::dir(), {}}, std::nullopt}};
}

// A journal held in memory: commit() appends with the next seq.
struct Journal {
  // Kept in seq order: seq i sits at index i - 1, because commit numbers each change as the count
  // before it plus one.
  std::vector<store::Change> changes;
  // Pages at most this long; a page read at `fail_after` fails once.
  size_t page_rows = 1000;
  std::optional<uint64_t> fail_after;
  // Counts every page read, the failed one included, so tests can check how many pages a refresh
  // asked for.
  int reads = 0;

  // Returns the new change's seq, since after push_back the size equals it; passing nullopt for
  // user records a change with no user.
  uint64_t commit(std::vector<protocol::Op> ops, int64_t time = 1000, std::string device = "laptop",
                  std::optional<std::string> user = "ann") {
    store::Change c;
    c.seq = changes.size() + 1;
    c.device_name = std::move(device);
    c.time = time;
    c.ops = std::move(ops);
    c.user = std::move(user);
    changes.push_back(std::move(c));
    return changes.size();
  }

  // The reader captures this, so the Journal must outlive every use of it.
  JournalPageReader reader() {
    return [this](uint64_t after) -> Result<std::vector<store::Change>> {
      ++reads;
      // The failure fires only for a read after exactly fail_after and is then cleared, so a retry
      // with the same after succeeds.
      if (fail_after && *fail_after == after) {
        fail_after.reset();
        return fail("database is locked");
      }
      std::vector<store::Change> page;
      // Pages keep journal order and stop growing at page_rows; e.g. with page_rows 2 and seqs
      // 1..5, a read after 1 gives seqs 2 and 3.
      for (const auto& c : changes) {
        if (c.seq > after && page.size() < page_rows) page.push_back(c);
      }
      return page;
    };
  }
};

// A data directory with the folders "docs" and "pics" besides the first
// one, and commits written straight into the store (no chunk is checked).
class RepoTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl then names the new directory; a failed assertion
  // here ends SetUp before repo_ is used.
  void SetUp() override {
    char tmpl[] = "/tmp/tolvo-deleted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo = store::Repo::open_or_create(dir_.string());
    ASSERT_TRUE(repo) << repo.error().fmt();
    repo_ = std::move(*repo);
    ASSERT_TRUE(repo_->add_folder("docs", {}));
    ASSERT_TRUE(repo_->add_folder("pics", {}));
  }
  void TearDown() override {
    // The repo is closed before its directory is removed.
    repo_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Each call counts itself in commits_ and puts that count's low two bytes in op_id, giving
  // distinct op ids for up to 65535 commits per test.
  uint64_t commit(const std::string& folder, std::vector<protocol::Op> ops, int64_t time = 1000,
                  std::string device = "laptop") {
    store::CommitRequest req;
    ++commits_;
    req.op_id.bytes[0] = static_cast<uint8_t>(commits_);
    req.op_id.bytes[1] = static_cast<uint8_t>(commits_ >> 8);
    req.device_name = std::move(device);
    req.ops = std::move(ops);
    auto store = repo_->store();
    // The user is always "ann" here; a failed or refused commit marks the test failed without
    // stopping it and yields 0.
    auto r = store::testing::commit_one(**store, folder, req, time, "ann");
    EXPECT_TRUE(r) << r.error().fmt();
    if (!r) return 0;
    auto* done = std::get_if<store::Committed>(&*r);
    EXPECT_TRUE(done != nullptr) << "refused: op " << std::get<store::Rejected>(*r).op_index;
    return done != nullptr ? done->seq : 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Repo> repo_;
  int commits_ = 0;
};

}  // namespace tolvo::web::testing

#endif  // TOLVO_WEB_DELETED_INDEX_TESTING_H_
