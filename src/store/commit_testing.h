// One commit on its own, for tests and tools that fill a folder without
// the commit queue: a group of one (Store::commit_group), whose outcome is
// the commit's, and whose error, when the group fails whole, is the
// commit's error. folder is a current or former name ("no namespace {}"
// otherwise, with nothing written). The caller holds the store mutex, as
// for every store call.
#ifndef TOLVO_STORE_COMMIT_TESTING_H_
#define TOLVO_STORE_COMMIT_TESTING_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "store/commit.h"
#include "store/db.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store::testing {

namespace detail {

inline Result<CommitOutcome> only_outcome(Result<std::vector<Result<CommitOutcome>>> outcomes) {
  if (!outcomes) return fail(std::move(outcomes.error()));
  return std::move(outcomes->front());
}

}  // namespace detail

inline Result<CommitOutcome> commit_one(Store& store, std::string_view folder, const CommitRequest& request,
                                        int64_t time, std::optional<std::string_view> user) {
  const GroupedCommit one{folder, &request, time, user};
  return detail::only_outcome(store.commit_group(std::span(&one, 1)));
}

// The same on a bare connection, below the Store.
inline Result<CommitOutcome> commit_one(Connection& conn, std::string_view folder, const CommitRequest& request,
                                        int64_t time, std::optional<std::string_view> user) {
  const GroupedCommit one{folder, &request, time, user};
  return detail::only_outcome(commit_group(conn, std::span(&one, 1)));
}

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_COMMIT_TESTING_H_
