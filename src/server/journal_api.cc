#include "server/journal_api.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/frame.h"
#include "server/readers.h"
#include "server/party.h"
#include "server/reply_room.h"
#include "server/watch.h"
#include "store/commit_trace.h"
#include "store/repo.h"
#include "store/repo_sync.h"
#include "util/clock.h"

namespace tolvo::server {
namespace {

Task<Response> answer_info(std::shared_ptr<AppState> state, View view) {
  // The folder's id, then its head: one read transaction.
  auto read = [folder = view.folder](store::Store& store) { return store.head(folder); };
  auto head = co_await run_read(state, std::move(read), true);
  if (!head) co_return internal_error(head.error());
  protocol::Info info;
  info.head = *head;
  info.access = view.level;
  info.note_groups = true;
  info.folder = view.folder;
  std::string body;
  info.to_json(body);
  co_return json_reply(200, std::move(body));
}

// The commit as one pool job that checks the batch and queues it; the
// outcome is posted back to the request's thread by whichever thread wrote
// the batch's group, as soon as its COMMIT returned. No pool worker waits
// for the group, and a worker whose own commit found the queue idle writes
// it at once (commit_queue.h).
Task<Result<protocol::CommitResult>> queue_commit(std::shared_ptr<AppState> state, std::string folder,
                                                  std::string caller,
                                                  std::shared_ptr<protocol::CommitRequest> commit,
                                                  std::shared_ptr<store::CommitTrace> trace) {
  using Outcome = Result<protocol::CommitResult>;
  const int64_t time = state->clock->unix_seconds();
  auto start = [state, folder = std::move(folder), caller = std::move(caller), commit, time,
                trace](const auto& complete) mutable {
    if (trace) trace->mark(store::CommitStage::kJobStarted);
    auto done = [complete](Result<store::CommitAnswer> answer) {
      if (!answer) return complete(fail(std::move(answer.error())));
      complete(std::move(answer->result));
    };
    try {
      state->repo->commit_async(std::move(folder), std::move(*commit), time, std::move(caller), std::move(done),
                                trace.get());
    } catch (...) {
      // Only its checks and copies can throw, before the batch is queued
      // (the writer under the store mutex aborts on a throw, guard.h): done
      // was not called, so answer here.
      complete(fail(internal::job_threw(std::current_exception())));
    }
  };
  co_return co_await internal::await_pool<Outcome>(*state->blocking, std::move(start), false);
}

Task<Response> answer_commit(std::shared_ptr<AppState> state, std::string folder, std::string caller,
                             std::shared_ptr<protocol::CommitRequest> commit,
                             std::shared_ptr<store::CommitTrace> trace) {
  auto result = co_await queue_commit(state, std::move(folder), std::move(caller), commit, trace);
  if (trace) {
    trace->mark(store::CommitStage::kResumed);
    trace->finish();
  }
  if (!result) co_return internal_error(result.error());
  state->commits.send_modify([](uint64_t& n) { ++n; });
  std::string body;
  result->to_json(body);
  co_return json_reply(200, std::move(body));
}

Response changes_reply(std::string body) {
  return json_reply(200, std::move(body)).with_header("cache-control", "no-store");
}

// A reply body and the room it holds in the server's bound (reply_room.h).
struct RoomyBody {
  std::string json;
  std::shared_ptr<ReplyRoom::Grant> room;
  uint64_t wanted = 0;  // the room was short: the length to wait for
};

// The rows of a page or list decoded and not let go yet, counted by the
// length of their JSON, while it is counted (see DecodedReplies).
class Decoded {
 public:
  explicit Decoded(uint64_t bytes) : bytes_(bytes) { decoded_replies().add(bytes_); }
  ~Decoded() { decoded_replies().remove(bytes_); }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

 private:
  uint64_t bytes_;
};

// The JSON of what read gives (store calls that only read), counted by
// count and written by write, built on the blocking pool within the bound
// on large replies. bound, read in the same read transaction first, gives
// an upper bound of the body's length from what the store keeps of the
// rows' sizes, without decoding them: the room to build such a body
// (ReplyRoom::building: the rows decoded beside their JSON) is taken before
// read runs. Both look for rows of folder's journal, which costs SQLite the
// folder's largest row for a moment (store/journal_rows.h): room for that
// is taken before bound runs, and kept while the body is built.
// When it is short, nothing was decoded: the job ends, waits for that room
// holding nothing, and reads again holding it. Once the body is counted,
// what it does not use is given back. A body found longer than its bound
// (the stored sizes were wrong) is not written within the bound's room: it
// takes its own room or gives up and is read again once that is held, as
// a reply that knows no bound would. A bound past the whole room takes all
// of it: such a reply is read alone.
template <typename Bound, typename Read, typename Count, typename Write>
Task<Result<RoomyBody>> build_within_room(std::shared_ptr<AppState> state, std::string folder, std::string party,
                                          Bound bound, Read read, Count count, Write write) {
  using Value = typename std::invoke_result_t<Read&, store::Store&>::value_type;
  std::shared_ptr<ReplyRoom::Grant> held;
  for (;;) {
    auto job = [state, folder, party, bound, read, count, write, held]() mutable -> Result<RoomyBody> {
      RoomyBody built;
      // May run twice (read_job), the second time holding what the first took.
      auto bounded = [&](store::Store& store) -> Result<std::optional<Value>> {
        auto seek = store.journal_row_bound(folder);
        if (!seek) return fail(std::move(seek.error()));
        if (!reply_room().try_hold(held, *seek, party)) {
          built.wanted = *seek;
          return std::optional<Value>();
        }
        auto most = bound(store);
        if (!most) return fail(std::move(most.error()));
        const uint64_t building = std::max(ReplyRoom::building(*most), *seek);
        if (!reply_room().try_hold(held, building, party)) {
          built.wanted = building;
          return std::optional<Value>();
        }
        auto value = read(store);
        if (!value) return fail(std::move(value.error()));
        return std::optional<Value>(std::move(*value));
      };
      auto value = read_job(*state, bounded);
      if (!value) return fail(std::move(value.error()));
      if (!*value) return built;
      built.wanted = 0;
      const uint64_t length = count(**value);
      Decoded decoded(length);
      if (!reply_room().try_hold(held, length, party)) {
        built.wanted = length;
        return built;
      }
      ReplyRoom::fit(held, length);
      built.room = std::move(held);
      write(**value, built.json);
      return built;
    };
    auto built = co_await run_job(state, std::move(job));
    if (!built || built->wanted == 0) co_return built;
    uint64_t wanted = built->wanted;
    held.reset();
    held = co_await reply_room().acquire(wanted, party);
  }
}

// The upper bound of the JSON of ask's page (build_within_room), read in
// the page's own read transaction.
Result<uint64_t> page_bound(store::Store& store, const PageAsk& ask) {
  auto sizes = store.change_sizes(ask.folder, ask.after, ask.limit, kChangesPageBudget, ask.ops);
  if (!sizes) return fail(std::move(sizes.error()));
  return protocol::changes_page_json_bound(sizes->rows, sizes->ops_json, sizes->text_bytes);
}

// The page of ask, built within the room (see build_within_room).
Task<Response> answer_changes(std::shared_ptr<AppState> state, PageAsk ask, std::string party) {
  auto bound = [ask](store::Store& store) { return page_bound(store, ask); };
  auto read = [ask](store::Store& store) {
    return store::read_changes_page(store, ask.folder, ask.after, ask.limit, kChangesPageBudget, ask.ops);
  };
  auto count = [](const protocol::ChangesPage& page) { return page.json_len(); };
  auto write = [](const protocol::ChangesPage& page, std::string& out) { page.to_json(out); };
  auto body =
      co_await build_within_room(state, ask.folder, std::move(party), std::move(bound), std::move(read), count, write);
  if (!body) co_return internal_error(body.error());
  Response r = changes_reply(std::move(body->json));
  r.room = std::move(body->room);
  co_return r;
}

// The page of ask, read by one job shared with every poll that wants the
// same page after the same commits. counter is the commit counter's value
// the caller has seen.
Task<SharedPage> read_page(const std::shared_ptr<AppState>& state, const PageAsk& ask, uint64_t counter) {
  // A page that may be large is not read here, where no room is held: its
  // polls read it again within the room (answer_with), and only its head is
  // read, to tell whether to wait. So is any page of a folder whose largest
  // journal row is large, since looking for its rows may cost that row
  // (store/journal_rows.h); the head is no look in the journal.
  PageReads::Reader reader = [state, ask]() -> Result<PageReply> {
    auto read = [&ask](store::Store& store) -> Result<PageReply> {
      auto large = [&]() -> Result<PageReply> {
        auto head = store.head(ask.folder);
        if (!head) return fail(std::move(head.error()));
        return PageReply{.head = *head, .json = {}, .large = true};
      };
      auto seek = store.journal_row_bound(ask.folder);
      if (!seek) return fail(std::move(seek.error()));
      if (*seek >= ReplyRoom::kLargeReply) return large();
      auto most = page_bound(store, ask);
      if (!most) return fail(std::move(most.error()));
      if (*most >= ReplyRoom::kLargeReply) return large();
      auto page = store::read_changes_page(store, ask.folder, ask.after, ask.limit, kChangesPageBudget, ask.ops);
      if (!page) return fail(std::move(page.error()));
      Decoded decoded(page->json_len());
      PageReply reply{.head = page->head, .json = {}};
      page->to_json(reply.json);
      return reply;
    };
    return read_job(*state, read);
  };
  co_return co_await state->page_reads.read(*state->blocking, ask, counter, std::move(reader));
}

// The refusal of a poll whose caller lost access to the folder while it
// waited, or none. A frame of its own, kept small: thousands of polls wait
// at once.
Task<std::optional<Response>> recheck_access(const std::shared_ptr<AppState>& state, const std::string& folder,
                                             const std::string& caller, const std::string& asked) {
  // The same point read as the folder route's own check, inline too.
  auto read = [folder, caller](store::Store& store) { return folder_access_read(store, folder, caller); };
  auto found = co_await run_read(state, std::move(read), true);
  if (!found) co_return internal_error(found.error());
  if (!*found) co_return plain_text(404, no_folder_for(asked, caller));
  co_return std::nullopt;
}

// The reply of a poll with the shared page it read. A large page is read
// again within the room rather than copied: a poll waiting for room then
// holds no share of it.
Task<Response> answer_with(std::shared_ptr<AppState> state, PageAsk ask, SharedPage page, std::string party) {
  if (!*page) co_return internal_error(page->error());
  if (!(*page)->large && (*page)->json.size() < ReplyRoom::kLargeReply) co_return changes_reply((*page)->json);
  page.reset();
  co_return co_await answer_changes(std::move(state), std::move(ask), std::move(party));
}

// Why a poll looks at the folder: first, after news from a receiver, or
// because its deadline passed.
enum class Look : uint8_t { kFirst, kNews, kDeadline };

// One look of a poll at the folder: the reply, or none while the head has
// not moved away from ask.after and the server is not stopping. After a
// wait the caller's access is checked first; at the deadline the page as it
// is now is the reply. Its own frame, gone while the poll waits: the
// replies and pages it handles are no part of what each waiting poll holds.
Task<std::optional<Response>> look_at(std::shared_ptr<AppState> state, const PageAsk& ask, const std::string& caller,
                                      const std::string& asked, WatchReceiver<uint64_t>& commits,
                                      WatchReceiver<bool>& stopping, Look look) {
  if (look != Look::kFirst) {
    if (auto refused = co_await recheck_access(state, ask.folder, caller, asked)) co_return refused;
  }
  SharedPage page = co_await read_page(state, ask, commits.borrow_and_update());
  if (look == Look::kDeadline) co_return co_await answer_with(state, ask, std::move(page), user_party(caller));
  if (!*page) co_return internal_error(page->error());
  if ((*page)->head != ask.after || stopping.borrow_and_update())
    co_return co_await answer_with(state, ask, std::move(page), user_party(caller));
  co_return std::nullopt;
}

// Waits until the head moves away from after, the server stops or the
// deadline passes, then answers with the page. The receivers are taken
// before the first read, so a commit landing after it always wakes the
// wait. Each look at the folder reads the page itself, whose head tells
// whether to wait on: the page a poll answers with is the one it looked at.
// Access may be taken away while a poll waits (a revoke, a user removed):
// each look after a wait checks the caller's access again, as the
// request's own check did, and without it the poll gets that check's 404.
// Thousands of these wait at once: the frame holds what the wait needs,
// and each look runs in a frame of its own.
Task<Response> long_poll(std::shared_ptr<AppState> state, PageAsk ask, std::chrono::seconds wait,
                         std::string caller, std::string asked) {
  auto waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
  auto commits = state->commits.subscribe(waker);
  auto stopping = state->stopping.subscribe(waker);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (Look look = Look::kFirst;;) {
    std::optional<Response> reply = co_await look_at(state, ask, caller, asked, commits, stopping, look);
    if (reply) co_return std::move(*reply);
    // Wakes are not all news: wait again until a receiver has one.
    look = Look::kDeadline;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      if (!co_await waker->wait(deadline - now)) break;
      if (commits.has_changed() || stopping.has_changed()) {
        look = Look::kNews;
        break;
      }
    }
  }
}

Task<Response> answer_conflicts(std::shared_ptr<AppState> state, std::string folder, std::string party) {
  auto bound = [folder](store::Store& store) -> Result<uint64_t> {
    auto sizes = store.conflict_sizes(folder);
    if (!sizes) return fail(std::move(sizes.error()));
    return protocol::conflict_rows_json_bound(sizes->rows, sizes->text_bytes);
  };
  auto read = [folder](store::Store& store) { return conflicts_read(store, folder); };
  auto count = [](const std::vector<protocol::ConflictRow>& rows) { return protocol::conflict_rows_json_len(rows); };
  auto write = [](const std::vector<protocol::ConflictRow>& rows, std::string& out) {
    protocol::conflict_rows_to_json(rows, out);
  };
  auto body =
      co_await build_within_room(state, folder, std::move(party), std::move(bound), std::move(read), count, write);
  if (!body) co_return internal_error(body.error());
  Response r = json_reply(200, std::move(body->json));
  r.room = std::move(body->room);
  co_return r;
}

}  // namespace

void DecodedReplies::add(uint64_t bytes) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    now_ += bytes;
    peak_ = std::max(peak_, now_);
    hook = on_decoded_;
  }
  if (hook) hook();
}

void DecodedReplies::remove(uint64_t bytes) {
  std::lock_guard lock(mu_);
  now_ -= std::min(now_, bytes);
}

uint64_t DecodedReplies::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

uint64_t DecodedReplies::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void DecodedReplies::reset(std::function<void()> on_decoded) {
  std::lock_guard lock(mu_);
  peak_ = now_;
  on_decoded_ = std::move(on_decoded);
}

DecodedReplies& decoded_replies() {
  static DecodedReplies counted;
  return counted;
}

uint32_t changes_limit(std::optional<uint32_t> limit) {
  if (!limit) return kDefaultChangesLimit;
  return std::min(*limit, kMaxChangesLimit);
}

std::chrono::seconds changes_wait(uint64_t wait) {
  if (wait >= static_cast<uint64_t>(kMaxChangesWait.count())) return kMaxChangesWait;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(wait));
}

std::string read_only_refusal(std::string_view folder, std::string_view user) {
  return fmt::format("folder {} is read-only for user {}", folder, user);
}

Task<Prepared> get_info(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return Action([state, view = std::move(*view)]() { return answer_info(state, view); });
}

Task<Prepared> post_commit(std::shared_ptr<AppState> state, Request& request) {
  std::shared_ptr<store::CommitTrace> trace;
  if (store::CommitTrace::on()) {
    trace = std::make_shared<store::CommitTrace>();
    trace->mark(store::CommitStage::kArrived);
  }
  auto caller = extract_caller(request);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto commit = co_await read_json_record<protocol::CommitRequest>(request);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  if (trace) trace->mark(store::CommitStage::kBodyRead);
  // Shared, so that the action stays copyable without copying the batch.
  auto batch = std::make_shared<protocol::CommitRequest>(std::move(*commit));
  co_return Action([state, folder = view->folder, caller = std::move(*caller), batch, trace]() {
    return answer_commit(state, folder, caller, batch, trace);
  });
}

Task<Prepared> get_changes(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto caller = extract_caller(request);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto query = read_query_record<protocol::ChangesQuery>(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  PageAsk ask{.folder = view->folder, .after = query->after, .limit = changes_limit(query->limit), .ops = query->ops};
  if (query->wait == 0)
    co_return Action([state, ask, party = party_of(request)]() { return answer_changes(state, ask, party); });
  // Straight to the poll, so that no frame of answer_changes waits with it.
  // The name the request asked by, for the 404 of a caller whose access
  // went while the poll waited.
  std::string asked = request.ext.asked_as ? request.ext.asked_as->name : view->folder;
  if (const std::string* ns = request.param("ns"); ns != nullptr && !request.ext.asked_as) asked = *ns;
  co_return Action([state, ask, wait = changes_wait(query->wait), caller = std::move(*caller), asked]() {
    return long_poll(state, ask, wait, caller, asked);
  });
}

Task<Prepared> get_conflicts(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return Action([state, folder = view->folder, party = party_of(request)]() {
    return answer_conflicts(state, folder, party);
  });
}

Result<protocol::CommitResult> commit_job(AppState& state, std::string_view folder,
                                          protocol::CommitRequest request, int64_t time,
                                          std::string_view user) {
  auto answer = state.repo->commit(folder, std::move(request), time, user);
  if (!answer) return fail(std::move(answer.error()));
  return std::move(answer->result);
}

Result<protocol::ChangesPage> changes_job(AppState& state, std::string_view folder, uint64_t after,
                                          uint32_t limit, uint64_t budget, bool ops) {
  auto read = [&](store::Store& store) {
    return store::read_changes_page(store, folder, after, limit, budget, ops);
  };
  return read_job(state, read);
}

Result<std::vector<protocol::ConflictRow>> conflicts_read(store::Store& store, std::string_view folder) {
  auto rows = store.conflicts(folder);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<protocol::ConflictRow> out;
  out.reserve(rows->size());
  for (store::ConflictRow& r : *rows) {
    out.push_back(protocol::ConflictRow{
        .seq = r.seq,
        .copy = r.copy,
        .object = r.object,
        .competing_revision = r.competing_revision,
        .device_name = std::move(r.device_name),
        .time = r.time,
    });
  }
  return out;
}

Result<std::vector<protocol::ConflictRow>> conflicts_job(AppState& state, std::string_view folder) {
  auto read = [&](store::Store& store) { return conflicts_read(store, folder); };
  return read_job(state, read);
}

}  // namespace tolvo::server
