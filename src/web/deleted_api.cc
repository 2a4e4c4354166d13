#include "web/deleted_api.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/request.h"
#include "protocol/web_api.h"
#include "server/frame.h"
#include "server/party.h"
#include "store/repo.h"
#include "util/saturating.h"
#include "web/deleted_index.h"
#include "web/deleted_list.h"
#include "web/job_reply.h"
#include "web/undelete.h"
#include "web/web_state.h"

namespace tolvo::web {

using server::AppState;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;

DeletedIndexes& deleted_indexes(const AppState& state) {
  const auto& indexes = web_state(state).deleted;
  if (!indexes) fatal("the server has no deleted-items indexes");
  return *indexes;
}

namespace {

// The listing of deleted_job, a slice at a time (sliced_read.h): the
// folder's index brought up to date a journal page a slice, its records
// then folded and made into entries a slice of records at a time, each
// slice holding the index's mutex for itself only. Each slice's entries
// are sorted as they are made; the reply is written from these runs,
// merged a slice of entries at a time, an earlier run first among equal
// entries, which is the order of one stable sort of them all.
//
// Between slices the index may move on (another listing or the refresh
// replays a page): the listing then takes its records again and makes its
// entries anew, so that they all come from one state of the index, as a
// listing made in one go does. It does not replay again itself: the index
// already holds every commit made before the listing was asked for, and a
// listing that went on replaying would move the index on under the others
// in turn.
class DeletedListing final : public SlicedRead {
 public:
  DeletedListing(Setup setup, std::shared_ptr<server::ReplyRoom::Grant> held, std::string folder,
                 std::optional<uint32_t> days)
      : SlicedRead(std::move(setup), std::move(held)),
        folder_(std::move(folder)),
        days_(days),
        locked_(deleted_indexes(*this->setup().state).index_for(folder_)) {}

 private:
  enum class Phase : uint8_t { kReplay, kFold, kEntries, kWrite };

  bool leases_reader() const override { return false; }

  Result<bool> read_slice(size_t most, const std::function<bool()>& gate) override {
    if (phase_ == Phase::kWrite) return write(most, gate);
    auto index = locked_->lock();
    if (phase_ != Phase::kReplay) {
      // A failed index is told by its replay.
      if (index->failed) phase_ = Phase::kReplay;
      else if (index->seq != seq_) take_records(*index);
    }
    if (phase_ == Phase::kReplay) return replay_page(*index, gate);
    const size_t run_start = items_.size();
    for (size_t n = 0; n < most && at_ < keys_.size(); ++n, ++at_) {
      if (!gate()) return false;
      const protocol::Id& x = keys_[at_];
      if (phase_ == Phase::kFold) {
        entries_->fold(x);
        continue;
      }
      auto found = index->deleted.find(x);
      if (found == index->deleted.end()) fatal("the index of what is deleted changed under its seq");
      const DeletedRecord& r = found->second;
      if (r.time < cutoff_) continue;
      rest_ -= std::min(rest_, entries_->json_bound(r));
      if (auto e = entries_->entry(x, r, cutoff_)) {
        built_ = sat_add(built_, e->json_len() + 1);
        items_.push_back(std::move(*e));
      }
      // A folder's count of what was deleted with it takes the slice's
      // rows too.
      n += entries_->walked();
    }
    if (items_.size() > run_start) {
      std::stable_sort(items_.begin() + static_cast<std::ptrdiff_t>(run_start), items_.end(), deleted_before);
      run_ends_.push_back(items_.size());
    }
    if (at_ < keys_.size()) return false;
    if (phase_ == Phase::kEntries) {
      start_writing();
    } else {
      phase_ = Phase::kEntries;
      at_ = 0;
    }
    return false;
  }

  // Whether run a's next entry goes after run b's.
  bool after(size_t a, size_t b) const {
    const protocol::DeletedEntry& x = items_[runs_[a].first];
    const protocol::DeletedEntry& y = items_[runs_[b].first];
    if (deleted_before(y, x)) return true;
    return !deleted_before(x, y) && a > b;
  }

  void start_writing() {
    phase_ = Phase::kWrite;
    runs_.clear();
    heap_.clear();
    size_t start = 0;
    for (size_t end : run_ends_) {
      heap_.push_back(runs_.size());
      runs_.emplace_back(start, end);
      start = end;
    }
    std::make_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return after(a, b); });
    std::string empty;
    protocol::DeletedReply{{}, true}.to_json(empty);
    // The reply as it is with no items, cut where they go.
    const size_t cut = empty.find("[]") + 1;
    body_.assign(empty, 0, cut);
    tail_ = empty.substr(cut);
    written_ = 0;
  }

  // The next entries of the merged runs.
  Result<bool> write(size_t most, const std::function<bool()>& gate) {
    auto cmp = [this](size_t a, size_t b) { return after(a, b); };
    for (size_t n = 0; n < most && !heap_.empty(); ++n) {
      if (!gate()) return false;
      std::pop_heap(heap_.begin(), heap_.end(), cmp);
      auto& [next, end] = runs_[heap_.back()];
      if (written_++ > 0) body_ += ',';
      items_[next].to_json(body_);
      items_[next] = {};
      if (++next < end) {
        std::push_heap(heap_.begin(), heap_.end(), cmp);
      } else {
        heap_.pop_back();
      }
    }
    if (!heap_.empty()) return false;
    body_ += tail_;
    return true;
  }

  // One page of the replay; once none is left, the records to list.
  Result<bool> replay_page(DeletedIndex& index, const std::function<bool()>& gate) {
    if (!gate()) return false;
    const FolderPageReader read_page = journal_pages_on_readers(*setup().state);
    auto done = update_deleted_index_page(index, folder_, [&](uint64_t from) { return read_page(folder_, from); });
    if (!done) return fail(std::move(done.error()));
    if (*done) {
      const int64_t span = std::min(days_.value_or(kDefaultDeletedDays), kMaxDeletedDays);
      cutoff_ = setup().state->clock->unix_seconds() - span * 86400;
      take_records(index);
    }
    return false;
  }

  // The records to list, in the index's order, and the bound of their
  // entries; none made yet.
  void take_records(const DeletedIndex& index) {
    seq_ = index.seq;
    entries_.emplace(index);
    keys_.clear();
    keys_.reserve(index.deleted.size());
    items_.clear();
    run_ends_.clear();
    built_ = 0;
    rest_ = 0;
    for (const auto& [x, r] : index.deleted) {
      keys_.push_back(x);
      if (r.time >= cutoff_) rest_ = sat_add(rest_, entries_->json_bound(r));
    }
    phase_ = Phase::kFold;
    at_ = 0;
  }

  // Entries made count as their JSON, those still to make as their bound;
  // a path is known only once its entry is made.
  uint64_t room_needed() const override {
    return server::ReplyRoom::building(sat_add(protocol::DeletedReply{}.json_len(), sat_add(built_, rest_)));
  }

  std::string reply_json() override { return std::move(body_); }

  const std::string folder_;
  const std::optional<uint32_t> days_;
  const std::shared_ptr<LockedDeletedIndex> locked_;
  Phase phase_ = Phase::kReplay;
  // The index's seq the records were taken at.
  uint64_t seq_ = 0;
  int64_t cutoff_ = 0;
  std::optional<DeletedEntries> entries_;
  std::vector<protocol::Id> keys_;
  size_t at_ = 0;
  std::vector<protocol::DeletedEntry> items_;
  // Where each sorted run of items_ ends.
  std::vector<size_t> run_ends_;
  // While writing: each run's next entry and end, and the runs not done,
  // as a heap of the one whose entry goes first.
  std::vector<std::pair<size_t, size_t>> runs_;
  std::vector<size_t> heap_;
  std::string body_;
  std::string tail_;
  uint64_t written_ = 0;
  uint64_t built_ = 0;
  uint64_t rest_ = 0;
};

}  // namespace

Task<Response> deleted_listing(std::shared_ptr<AppState> state, std::string folder, std::optional<uint32_t> days,
                               std::shared_ptr<const std::atomic<bool>> gone, size_t slice_rows,
                               ListingProbe* probe, std::string party) {
  SlicedRead::Setup setup{.state = std::move(state),
                          .gone = std::move(gone),
                          .slice_rows = slice_rows,
                          .probe = probe,
                          .party = std::move(party)};
  co_return co_await run_sliced_read<DeletedListing>(std::move(setup), nullptr, std::move(folder), days);
}

namespace {

Task<Response> answer_undelete(std::shared_ptr<AppState> state, View view, std::vector<protocol::Id> objects) {
  if (objects.empty()) co_return server::plain_text(400, "name something to bring back");
  auto job = [state, view = std::move(view), objects = std::move(objects)]() {
    return undelete_job(*state, deleted_indexes(*state), view, objects, WebSources{.clock = state->clock});
  };
  co_return co_await server::job_reply(std::move(state), std::move(job));
}

}  // namespace

Task<Prepared> get_deleted(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto query = server::read_query_record<protocol::DeletedQuery>(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  co_return server::Action([state, view = std::move(*view), days = query->days, gone = request.gone_token(),
                            party = server::party_of(request)]() {
    return deleted_listing(state, view.folder, days, gone, kListingSliceRows, nullptr, party);
  });
}

Task<Prepared> post_undelete(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await server::read_json_record<protocol::Undelete>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return server::Action([state, view = std::move(*view), objects = std::move(body->objects)]() {
    return answer_undelete(state, view, objects);
  });
}

}  // namespace tolvo::web
