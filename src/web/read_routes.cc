#include "web/read_routes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/json_writer.h"
#include "server/frame.h"
#include "server/party.h"
#include "server/readers.h"
#include "server/reply_room.h"
#include "store/read_connection.h"
#include "store/journal.h"
#include "store/tree_reads.h"
#include "util/saturating.h"
#include "store/repo.h"
#include "web/job_reply.h"
#include "web/locate.h"
#include "web/web_item.h"

namespace tolvo::web {

using protocol::Id;
using server::AppState;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;
using server::ViewVia;

namespace {

template <typename T>
Response json_of(const T& reply) {
  return json_reply_within_room(reply);
}

Response not_found(std::string_view text) { return server::plain_text(404, text); }

// Takes room for a reply of at most bound before its rows are read
// (JobRoom::reserve): none when the room is short, and a reply without a
// body that read_job_reply never sends.
std::optional<Response> room_short(uint64_t bound) {
  if (server::JobRoom::reserve(bound)) return std::nullopt;
  return server::empty_reply(503);
}

}  // namespace

Result<Response> item_job(store::Store& store, const View& view, const Id& object) {
  auto located = locate_in_view(store, view, object);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return not_found(kNoSuchObject);
  const Located& at = **located;
  protocol::ItemView reply{
      .item = web_item(view, object, at.path.back().name, at.row),
      .path = path_steps(view, at.path),
      .access = view.level,
  };
  return json_of(reply);
}

std::vector<protocol::WebItem> dir_entries(const View& view, const std::vector<store::DirEntry>& rows) {
  std::vector<protocol::WebItem> items;
  items.reserve(rows.size());
  for (const store::DirEntry& row : rows) items.push_back(web_item(view, row));
  return items;
}

Result<Response> dir_job(store::Store& store, const View& view, const Id& object) {
  auto located = locate_in_view(store, view, object);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return not_found(kNoSuchFolder);
  const Located& at = **located;
  if (at.row.kind != protocol::ObjectKind::kDir) return server::plain_text(400, kNotAFolder);
  protocol::DirView reply{
      .dir = web_item(view, object, at.path.back().name, at.row),
      .path = path_steps(view, at.path),
      .entries = {},
      .access = view.level,
  };
  // The entries are what can be large: their room is held before they are
  // read, for the most their stored sizes can take.
  auto sizes = store.dir_sizes(view.folder, object);
  if (!sizes) return fail(std::move(sizes.error()));
  if (auto short_of = room_short(reply.json_len() + protocol::web_items_json_bound(sizes->rows, sizes->text_bytes)))
    return std::move(*short_of);
  auto rows = store.list_dir(view.folder, object);
  if (!rows) return fail(std::move(rows.error()));
  reply.entries = dir_entries(view, *rows);
  return json_of(reply);
}

namespace {

// The listing of dir_job, a slice of rows at a time (sliced_read.h). A
// folder of kListingSplitSlices slices or more is read in two parts by
// name, the later on a second pool reader beside the first, when that
// reader finds the folder where the first did (store::FolderPlace): the
// same rows as one read, in about half the time. Otherwise, or when the
// second reader cannot be had, the first reads both parts.
class DirListing final : public SlicedRead {
 public:
  DirListing(Setup setup, std::shared_ptr<server::ReplyRoom::Grant> held, View view, Id object)
      : SlicedRead(std::move(setup), std::move(held)), view_(std::move(view)), object_(object) {}

 private:
  // A folder's entries, objects and revisions, page after page: read in
  // place. Its rows are small; the journal is not read.
  server::Readers::Pages pages() const override { return server::Readers::Pages::kMapped; }

  Result<std::optional<Response>> open(store::Store& store, store::Connection& conn) override {
    auto located = locate_in_view(store, view_, object_);
    if (!located) return fail(std::move(located.error()));
    if (!*located) return std::optional<Response>(not_found(kNoSuchFolder));
    const Located& at = **located;
    if (at.row.kind != protocol::ObjectKind::kDir) return std::optional<Response>(server::plain_text(400, kNotAFolder));
    const protocol::DirView reply{
        .dir = web_item(view_, object_, at.path.back().name, at.row),
        .path = path_steps(view_, at.path),
        .entries = {},
        .access = view_.level,
    };
    // The reply is written as its rows are read, between the text around
    // its entries, which is the reply's with none: nothing is kept per
    // entry but its text, and no pass over them comes after the last.
    reply.to_json(tail_);
    const size_t entries_at = tail_.rfind(kNoEntries);
    if (entries_at == std::string::npos) return fail(Error::msg("a folder listing without its entries"));
    head_len_ = tail_.size();
    body_.assign(tail_, 0, entries_at + kNoEntries.size() - 1);
    tail_.erase(0, body_.size());
    // The bound from the entries' key alone; the link targets the rows
    // hold are added as they are read.
    auto sizes = store::dir_key_sizes(conn, view_.folder, object_);
    if (!sizes) return fail(std::move(sizes.error()));
    key_ = *sizes;
    auto place = store::folder_place(conn, view_.folder);
    if (!place) return fail(std::move(place.error()));
    place_ = *place;
    conn_ = &conn;
    if (key_.rows >= kListingSplitSlices * setup().slice_rows && setup().state->readers != nullptr) {
      // The later half from its first name on, read beside.
      auto split = store::dir_name_at(conn, place_.ns, object_, key_.rows / 2);
      if (!split) return fail(std::move(split.error()));
      if (*split) {
        split_ = std::move(**split);
        side_.emplace();
        auto cursor = store::DirCursor::open_part(conn, place_.ns, object_, false, *split_);
        if (!cursor) return fail(std::move(cursor.error()));
        cursor_.emplace(std::move(*cursor));
        return std::optional<Response>();
      }
    }
    auto cursor = store::DirCursor::open(conn, view_.folder, object_);
    if (!cursor) return fail(std::move(cursor.error()));
    cursor_.emplace(std::move(*cursor));
    return std::optional<Response>();
  }

  // The rows are read here, copied out of SQLite undecoded, and decoded and
  // written by write_handed, beside the next slice's read: decoding and
  // writing a row cost about what reading it does, so the read goes at
  // the pace of SQLite's own steps.
  Result<bool> read_slice(size_t most, const std::function<bool()>& gate) override {
    rows_.clear();
    auto done = cursor_->next(rows_, most, gate);
    if (!done) {
      // The rows read before the one that failed come first, as in a read
      // in one go: their own failure is the listing's.
      std::vector<store::DirEntry> before;
      if (auto decoded = rows_.decode(before); !decoded) return fail(std::move(decoded.error()));
      return fail(std::move(done.error()));
    }
    if (!*done || !split_ || rest_opened_) return *done;
    // The first part is read: done once the second reader has the rest,
    // which is known between slices; if it could not be had, read here.
    switch (side_fate_) {
      case SideFate::kReading: return true;
      case SideFate::kNotYet: return false;
      case SideFate::kGaveUp: break;
    }
    auto rest = store::DirCursor::open_part(*conn_, place_.ns, object_, true, *split_);
    if (!rest) return fail(std::move(rest.error()));
    cursor_.reset();
    cursor_.emplace(std::move(*rest));
    rest_opened_ = true;
    return false;
  }

  bool side_reading() const override { return side_ && !side_->gave_up && !side_->done; }

  void side_slice() override {
    Side& side = *side_;
    if (!side.started && !start_side()) {
      side.close();
      side.gave_up = true;
      return;
    }
    side.started = true;
    auto done = side.cursor->next(side.rows, setup().slice_rows, row_gate());
    if (!done) {
      // The rows read before it are written first: their own failure,
      // if any, comes before this one.
      side.error = std::move(done.error());
      side.done = true;
    } else {
      side.done = *done;
    }
    if (side.done) side.close();
  }

  // The second reader, its read transaction and its cursor, if that reader
  // finds the folder where the first did; false to leave its part to the
  // first.
  bool start_side() {
    Side& side = *side_;
    if (setup().probe != nullptr && setup().probe->before_side) setup().probe->before_side();
    side.readers = setup().state->readers;
    side.reader.emplace(side.readers->lease(pages()));
    if (!*side.reader) return false;
    store::ReadConnection& reader = side.reader->connection();
    if (!reader.begin_read()) return false;
    auto place = store::folder_place(reader.connection(), view_.folder);
    if (!place || *place != place_) return false;
    auto cursor = store::DirCursor::open_part(reader.connection(), place_.ns, object_, true, *split_);
    if (!cursor) return false;
    side.cursor.emplace(std::move(*cursor));
    return true;
  }

  bool hand_over() override {
    targets_ = sat_add(targets_, std::exchange(written_targets_, 0));
    bool any = false;
    if (!rows_.empty()) {
      handed_.swap(rows_);
      rows_.clear();
      any = true;
    }
    if (side_) {
      side_fate_ = side_->gave_up ? SideFate::kGaveUp : side_->started ? SideFate::kReading : SideFate::kNotYet;
      if (!side_->rows.empty()) {
        side_handed_.swap(side_->rows);
        side_->rows.clear();
        any = true;
      }
    }
    return any;
  }

  Status write_handed() override {
    if (!reserved_) {
      // The room held by now covers the reply's bound. Taken at once (its
      // pages are touched only as text is written), the text is never
      // copied to grow it, and the second part's text is put after the
      // first's where it stands.
      reserved_ = true;
      body_.reserve(sat_add(head_len_, protocol::web_items_json_bound(key_.rows, key_.text_bytes)));
    }
    auto written = write_rows(handed_, body_, entries_);
    handed_.clear();
    if (!written) return written;
    if (!side_handed_.empty() && !side_failed_) {
      // Its failure comes after the first part's rows, all of them.
      if (auto side = write_rows(side_handed_, side_body_, side_entries_); !side) side_failed_ = std::move(side.error());
    }
    side_handed_.clear();
    return {};
  }

  // Each row's text is written from the row as read, nothing decoded
  // into values of its own (write_listed_item), into room taken once for
  // the rows' bound: a row costs about what its text does.
  Status write_rows(const store::DirRows& rows, std::string& body, uint64_t& entries) {
    protocol::JsonAppender w(body, sat_add(protocol::web_items_json_bound(rows.size(), rows.bytes()), rows.size()));
    store::DirRowFacts row;
    size_t at = 0;
    for (;;) {
      auto more = rows.facts(at, row);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (entries++ > 0) w.punct(',');
      written_targets_ = sat_add(written_targets_, write_listed_item(w, row, scratch_));
    }
  }

  Status finish() override {
    if (side_failed_) return fail(std::move(*side_failed_));
    if (side_ && side_->error) return fail(std::move(*side_->error));
    return {};
  }

  uint64_t room_needed() const override {
    return server::ReplyRoom::building(
        sat_add(head_len_, protocol::web_items_json_bound(key_.rows, sat_add(key_.text_bytes, targets_))));
  }

  std::string reply_json() override {
    // Already this long unless link targets outgrew the bound taken when
    // the first rows were written, or none were; then grown once to its
    // length: doubling it would copy the first part's text again and take
    // room of twice its size.
    body_.reserve(body_.size() + 1 + side_body_.size() + tail_.size());
    if (side_entries_ > 0) {
      if (entries_ > 0) body_.push_back(',');
      body_.append(side_body_);
      side_body_ = std::string();
    }
    body_.append(tail_);
    return std::move(body_);
  }

  // The first reader's statements go before its transaction ends; the
  // second's are its own (Side::close).
  void release_rows() override { cursor_.reset(); }
  void release_side() override {
    if (side_) side_->close();
  }

  static constexpr std::string_view kNoEntries = "\"entries\":[]";

  // The second part's reading side: touched by its slices, and between
  // jobs by hand_over and side_reading.
  struct Side {
    Side() = default;
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
    ~Side() { close(); }
    void close() {
      cursor.reset();
      if (reader && *reader) reader->connection().end_read();
      reader.reset();
    }
    // Held while its lease is: the lease goes back to it.
    std::shared_ptr<server::Readers> readers;
    std::optional<server::Readers::Lease> reader;
    std::optional<store::DirCursor> cursor;
    store::DirRows rows;
    bool started = false;
    bool gave_up = false;
    bool done = false;
    std::optional<Error> error;
  };
  // What the first reader knows of the second, as of the last hand-over.
  enum class SideFate : uint8_t { kNotYet, kReading, kGaveUp };

  const View view_;
  const Id object_;
  // The writing side (write_handed): the reply's text up to its last
  // entry written (and the second part's apart), the rows to write and
  // the display texts made for them, the entries written and their link
  // targets' bytes not yet taken in, and the second part's failure.
  std::string body_;
  std::string side_body_;
  store::DirRows handed_;
  store::DirRows side_handed_;
  std::string scratch_;
  uint64_t entries_ = 0;
  uint64_t side_entries_ = 0;
  uint64_t written_targets_ = 0;
  bool reserved_ = false;
  std::optional<Error> side_failed_;
  // The reading side; tail_ is what follows the entries.
  std::string tail_;
  store::RowSizes key_;
  uint64_t targets_ = 0;
  // The reply's length without its entries.
  uint64_t head_len_ = 0;
  store::FolderPlace place_;
  store::Connection* conn_ = nullptr;
  // Where the two parts meet, when the listing is read in two.
  std::optional<std::string> split_;
  SideFate side_fate_ = SideFate::kNotYet;
  bool rest_opened_ = false;
  std::optional<store::DirCursor> cursor_;
  store::DirRows rows_;
  // Declared last: its reader goes back before the rest goes.
  std::optional<Side> side_;
};

using Job = Result<Response> (*)(store::Store&, const View&, const Id&);

// A sliced read of kind Kind of what object is in view, which job reads in
// one go on the writer.
template <typename Kind>
Task<Response> object_listing(std::shared_ptr<AppState> state, View view, Id object,
                              std::shared_ptr<const std::atomic<bool>> gone, size_t slice_rows, ListingProbe* probe,
                              std::string party, Job job) {
  SlicedRead::Setup setup{.state = std::move(state),
                          .gone = std::move(gone),
                          .slice_rows = slice_rows,
                          .probe = probe,
                          .party = std::move(party)};
  auto writer_job = [view, object, job](store::Store& store) { return job(store, view, object); };
  co_return co_await run_sliced_read<Kind>(std::move(setup), std::move(writer_job), view, object);
}

}  // namespace

Task<Response> dir_listing(std::shared_ptr<AppState> state, View view, Id object,
                           std::shared_ptr<const std::atomic<bool>> gone, size_t slice_rows, ListingProbe* probe,
                           std::string party) {
  return object_listing<DirListing>(std::move(state), std::move(view), object, std::move(gone), slice_rows, probe,
                                    std::move(party), dir_job);
}

std::vector<protocol::HistoryEntry> history_entries(std::vector<store::HistoryRow> rows) {
  std::vector<protocol::HistoryEntry> entries;
  entries.reserve(rows.size());
  for (store::HistoryRow& row : rows) {
    const protocol::Content& content = row.body.content;
    const auto* file = content.file_if();
    entries.push_back(protocol::HistoryEntry{
        .revision = row.id,
        .seq = row.seq,
        .time = row.time,
        .user = std::move(row.user),
        .device_name = std::move(row.device_name),
        .kind = content.kind(),
        .size = file ? std::optional<uint64_t>(file->size) : std::nullopt,
        .mode = row.body.metadata.mode,
        .mtime = row.body.metadata.mtime,
    });
  }
  return entries;
}

Result<Response> history_job(store::Store& store, const View& view, const Id& object) {
  auto path = path_to_root(store, view, object);
  if (!path) return fail(std::move(path.error()));
  if (!*path) return not_found(kNoSuchObject);
  // The revisions' commits are looked for in the journal, which may cost
  // SQLite the folder's largest row (store/journal_rows.h).
  auto seek = store.journal_row_bound(view.folder);
  if (!seek) return fail(std::move(seek.error()));
  if (!server::JobRoom::hold(*seek)) return server::empty_reply(503);
  auto sizes = store.history_sizes(view.folder, object);
  if (!sizes) return fail(std::move(sizes.error()));
  if (auto short_of = room_short(protocol::HistoryReply{}.json_len() +
                                 protocol::history_entries_json_bound(sizes->rows, sizes->text_bytes)))
    return std::move(*short_of);
  auto rows = store.history(view.folder, object);
  if (!rows) return fail(std::move(rows.error()));
  return json_of(protocol::HistoryReply{history_entries(std::move(*rows))});
}

namespace {

// The reply of history_job, a slice of rows at a time (sliced_read.h).
class HistoryListing final : public SlicedRead {
 public:
  HistoryListing(Setup setup, std::shared_ptr<server::ReplyRoom::Grant> held, View view, Id object)
      : SlicedRead(std::move(setup), std::move(held)), view_(std::move(view)), object_(object) {}

 private:
  Result<std::optional<Response>> open(store::Store& store, store::Connection& conn) override {
    auto path = path_to_root(store, view_, object_);
    if (!path) return fail(std::move(path.error()));
    if (!*path) return std::optional<Response>(not_found(kNoSuchObject));
    // The revisions' commits are looked for in the journal, which may cost
    // SQLite the folder's largest row (store/journal_rows.h): held before
    // the first row is read, with the reply's room.
    auto seek = store.journal_row_bound(view_.folder);
    if (!seek) return fail(std::move(seek.error()));
    seek_ = *seek;
    auto sizes = store::history_key_sizes(conn, view_.folder, object_);
    if (!sizes) return fail(std::move(sizes.error()));
    key_rows_ = sizes->rows;
    auto cursor = store::HistoryCursor::open(conn, view_.folder, object_);
    if (!cursor) return fail(std::move(cursor.error()));
    cursor_.emplace(std::move(*cursor));
    return std::optional<Response>();
  }

  Result<bool> read_slice(size_t most, const std::function<bool()>& gate) override {
    size_t before = rows_.size();
    auto done = cursor_->next(rows_, most, gate);
    if (!done) return fail(std::move(done.error()));
    for (size_t i = before; i < rows_.size(); ++i)
      text_ = sat_add(text_, sat_add(rows_[i].device_name.size(), rows_[i].user ? rows_[i].user->size() : 0));
    return *done;
  }

  uint64_t room_needed() const override {
    return std::max(seek_, server::ReplyRoom::building(sat_add(protocol::HistoryReply{}.json_len(),
                                                               protocol::history_entries_json_bound(key_rows_, text_))));
  }

  std::string reply_json() override {
    std::string body;
    protocol::HistoryReply{history_entries(std::move(rows_))}.to_json(body);
    return body;
  }

  void release_rows() override { cursor_.reset(); }

  const View view_;
  const Id object_;
  uint64_t seek_ = 0;
  uint64_t key_rows_ = 0;
  uint64_t text_ = 0;
  std::optional<store::HistoryCursor> cursor_;
  std::vector<store::HistoryRow> rows_;
};

}  // namespace

Task<Response> history_listing(std::shared_ptr<AppState> state, View view, Id object,
                               std::shared_ptr<const std::atomic<bool>> gone, size_t slice_rows, ListingProbe* probe,
                               std::string party) {
  return object_listing<HistoryListing>(std::move(state), std::move(view), object, std::move(gone), slice_rows,
                                        probe, std::move(party), history_job);
}

Result<Response> link_info_job(store::Store& store, const View& view, std::optional<int64_t> expires) {
  auto located = locate_in_view(store, view, view.root);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return not_found(kNoSuchLinkHere);
  const Located& at = **located;
  return json_of(protocol::LinkInfo{web_item(view, view.root, at.path.back().name, at.row), expires});
}

namespace {

// Takes its inputs by value: the action that calls it is gone before it runs.
Task<Response> answer(std::shared_ptr<AppState> state, View view, Id object, Job job, std::string party) {
  auto read = [view = std::move(view), object, job](store::Store& store) { return job(store, view, object); };
  co_return co_await read_job_reply(state, std::move(read), false, std::move(party));
}

// The View and the object an {object} route names, or the refusal, with
// missing as the 404's text.
Prepared object_route(const std::shared_ptr<AppState>& state, Request& request, std::string_view missing,
                      Job job) {
  auto view = server::extract_view(request);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::string* text = request.param("object");
  std::optional<Id> object = text ? resolve_object(*view, *text) : std::nullopt;
  if (!object) return std::unexpected(not_found(missing));
  return server::Action([state, view = std::move(*view), object = *object, job, party = server::party_of(request)]() {
    return answer(state, view, object, job, party);
  });
}

using Listing = Task<Response> (*)(std::shared_ptr<AppState>, View, Id, std::shared_ptr<const std::atomic<bool>>,
                                   size_t, ListingProbe*, std::string);

// object_route for a sliced read, which stops once the request's client is
// gone.
Prepared sliced_route(const std::shared_ptr<AppState>& state, Request& request, std::string_view missing,
                      Listing listing) {
  auto view = server::extract_view(request);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::string* text = request.param("object");
  std::optional<Id> object = text ? resolve_object(*view, *text) : std::nullopt;
  if (!object) return std::unexpected(not_found(missing));
  return server::Action([state, view = std::move(*view), object = *object, gone = request.gone_token(), listing,
                         party = server::party_of(request)]() {
    return listing(state, view, object, gone, kListingSliceRows, nullptr, party);
  });
}

Task<Response> answer_link(std::shared_ptr<AppState> state, View view, std::optional<int64_t> expires,
                           std::string party) {
  auto read = [view = std::move(view), expires](store::Store& store) {
    return link_info_job(store, view, expires);
  };
  co_return co_await read_job_reply(state, std::move(read), false, std::move(party));
}

}  // namespace

Task<Prepared> get_item(std::shared_ptr<AppState> state, Request& request) {
  co_return object_route(state, request, kNoSuchObject, item_job);
}

Task<Prepared> get_dir(std::shared_ptr<AppState> state, Request& request) {
  co_return sliced_route(state, request, kNoSuchFolder, dir_listing);
}

Task<Prepared> get_history(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (view->via.kind == ViewVia::Kind::kLink) co_return std::unexpected(not_found(kNoHistory));
  co_return sliced_route(state, request, kNoSuchObject, history_listing);
}

Task<Prepared> get_link_info(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (!request.ext.link_expires)
    co_return std::unexpected(server::internal_error(Error::msg("the request carries no link expiry")));
  co_return server::Action([state, view = std::move(*view), expires = request.ext.link_expires->at,
                            party = server::party_of(request)]() {
    return answer_link(state, view, expires, party);
  });
}

}  // namespace tolvo::web
