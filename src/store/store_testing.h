// The fixture the store's tests of one SqliteStore share: a scratch
// directory holding a database at the current schema, opened as the store.
#ifndef TOLVO_STORE_STORE_TESTING_H_
#define TOLVO_STORE_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/db.h"
#include "store/lookup.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "store/test_util.h"
#include "util/error.h"

namespace tolvo::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_current_schema(dir_.file("meta.sqlite"));
    ASSERT_TRUE(opened) << opened.error().fmt();
    sqlite_.emplace(std::move(*opened));
    store_ = &*sqlite_;
  }

  Connection& conn() { return sqlite_->connection(); }

  void exec(const std::string& sql) {
    auto st = conn().exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().fmt();
  }

  static std::string error_of(const Status& st) { return st ? "no error" : st.error().fmt(); }
  template <typename T>
  static std::string error_of(const Result<T>& r) {
    return r ? "no error" : r.error().fmt();
  }

  TempDir dir_;
  std::optional<SqliteStore> sqlite_;
  Store* store_ = nullptr;
};

// The same with the folder "docs" made; ns_ is its row id.
class DocsFolderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store_->ensure_folder("docs"));
    auto ns = namespace_id(conn(), "docs");
    ASSERT_TRUE(ns);
    ns_ = *ns;
  }

  int64_t ns_ = 0;
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_STORE_TESTING_H_
