#include "web/store_upload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/chunk_pack.h"
#include "protocol/fastcdc.h"
#include "protocol/manifest.h"
#include "protocol/record.h"
#include "store/chunks.h"
#include "store/fs.h"
#include "store/repo.h"
#include "server/readers.h"
#include "web/edits.h"
#include "web/share_views.h"

namespace tolvo::web {

namespace {

using protocol::Id;

// read(2) of an open file, retrying interrupted reads.
class FdSource final : public protocol::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(Error::last_os());
    }
  }

 private:
  int fd_;
};

Status read_exact(protocol::ByteSource& source, std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = source.read(out);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail("failed to fill whole buffer");
    out = out.subspan(*n);
  }
  return {};
}

// Chunks cut but not yet written, each in a buffer of its own (a deque
// never moves what it holds, so the chunks' views stay valid).
class PendingBatch {
 public:
  // Copies and hashes the chunk; its reference for the manifest.
  protocol::ChunkRef add(std::span<const uint8_t> chunk) {
    buffers_.emplace_back(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    chunks_.push_back(protocol::VerifiedChunk::hash_of(buffers_.back()));
    bytes_ += chunk.size();
    return protocol::ChunkRef{chunks_.back().hash(), static_cast<uint32_t>(chunk.size())};
  }

  uint64_t bytes() const { return bytes_; }

  // Writes the batch (an empty one too) and counts its bytes as stored,
  // chunks the store had already included.
  Status write(const store::ChunkStore& chunks, SharedUpload& upload) {
    if (auto s = chunks.store(std::span<const protocol::VerifiedChunk>(chunks_)); !s) return s;
    upload.lock()->stored += bytes_;
    chunks_.clear();
    buffers_.clear();
    bytes_ = 0;
    return {};
  }

 private:
  std::deque<std::string> buffers_;
  std::vector<protocol::VerifiedChunk> chunks_;
  uint64_t bytes_ = 0;
};

// Writes full batches on a thread of its own, one at a time, so that the
// next batch is cut and hashed while the previous one is synced: the two
// take about as long. A write's error comes back at the next hand-over or
// wait.
class BatchWriter {
 public:
  BatchWriter(const store::ChunkStore& chunks, SharedUpload& upload) : chunks_(chunks), upload_(upload) {}
  ~BatchWriter() { (void)wait(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  Status hand_over(PendingBatch batch) {
    if (auto s = wait(); !s) return s;
    auto task = std::make_shared<std::packaged_task<Status()>>(
        [this, batch = std::move(batch)]() mutable { return batch.write(chunks_, upload_); });
    in_flight_ = task->get_future();
    try {
      thread_ = std::thread([task] { (*task)(); });
    } catch (const std::system_error&) {
      // No thread to be had: the batch is written here, at the old pace.
      (*task)();
    }
    return {};
  }

  Status wait() {
    if (thread_.joinable()) thread_.join();
    if (!in_flight_.valid()) return {};
    return in_flight_.get();
  }

 private:
  const store::ChunkStore& chunks_;
  SharedUpload& upload_;
  std::future<Status> in_flight_;
  std::thread thread_;
};

// The chunk list of the part file, its chunks written to the store.
Result<std::vector<protocol::ChunkRef>> write_chunks(int fd, uint64_t size, const store::ChunkStore& chunks,
                                                     SharedUpload& upload) {
  std::vector<protocol::ChunkRef> refs;
  PendingBatch pending;
  BatchWriter writer(chunks, upload);
  FdSource source(fd);
  if (size == 0) {
    // No chunk at all.
  } else if (size <= kOneChunkLimit) {
    std::vector<uint8_t> whole(size);
    if (auto s = read_exact(source, whole); !s) return fail(std::move(s.error()));
    refs.push_back(pending.add(whole));
  } else {
    protocol::FastCdcReader reader(source);
    for (;;) {
      auto chunk = reader.next();
      if (!chunk) return fail(std::move(chunk.error()).context("reading the upload"));
      if (chunk->empty()) break;
      refs.push_back(pending.add(*chunk));
      if (pending.bytes() >= kChunkBatchBytes) {
        if (auto s = writer.hand_over(std::exchange(pending, PendingBatch())); !s) return fail(std::move(s.error()));
      }
    }
    if (reader.consumed() != size) {
      return fail(fmt::format("the upload holds {} bytes, not {}", reader.consumed(), size));
    }
  }
  if (auto s = writer.wait(); !s) return fail(std::move(s.error()));
  if (auto s = pending.write(chunks, upload); !s) return fail(std::move(s.error()));
  return refs;
}

protocol::Timestamp now_timestamp(const Clock& clock) {
  const int64_t ns = clock.unix_time().count();
  if (ns <= 0) return protocol::Timestamp{0, 0};
  return protocol::Timestamp{ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
}

using Plan = std::variant<protocol::Op, UploadOutcome::Refused>;

// The one operation that puts the file in place, from the target as it is
// now; the caller holds the store mutex.
Result<Plan> plan_op(store::Store& store, const server::View& view, const UploadPlan& plan,
                     const protocol::Content& content, const protocol::Timestamp& time, int64_t now,
                     WebSources sources) {
  using Refused = UploadOutcome::Refused;
  // Its user may have lost the view while the chunks were written: a share
  // whose object went is gone as a share before it is a missing folder.
  auto unallowed = view_write_refusal(store, view, now);
  if (!unallowed) return fail(std::move(unallowed.error()));
  if (*unallowed) return Plan(Refused{std::move(**unallowed)});
  auto refusal = folder_in_view(store, view, plan.parent);
  if (!refusal) return fail(std::move(refusal.error()));
  if (*refusal) return Plan(Refused{"the folder it was going in is gone"});
  // The one name through the entries' key: a listing of a large folder
  // would hold the store mutex, and every commit, for as long as it takes.
  auto found = store.dir_entry(view.folder, plan.parent, plan.name);
  if (!found) return fail(std::move(found.error()));
  const std::optional<store::DirEntry>& entry = *found;
  if (!entry) {
    if (plan.replace) return Plan(Refused{"what it would replace was moved or deleted while it uploaded"});
    auto object = random_id(*sources.random);
    if (!object) return fail(std::move(object.error()));
    auto revision = random_id(*sources.random);
    if (!revision) return fail(std::move(revision.error()));
    protocol::RevisionBody body;
    body.content = content;
    body.metadata.mode = kUploadFileMode;
    body.metadata.mtime = time;
    body.metadata.time_precision_ns = kUploadTimePrecisionNs;
    return Plan(protocol::Op{protocol::OpCreate{
        .object = *object,
        .revision = *revision,
        .body = std::move(body),
        .link = protocol::Link{plan.parent, plan.name},
        .conflict_of = std::nullopt,
    }});
  }
  if (!plan.replace) return Plan(Refused{"the name was taken while it uploaded: nothing was replaced"});
  if (entry->kind != protocol::ObjectKind::kFile) return Plan(Refused{"only a file is replaced by an upload"});
  if (entry->head != *plan.replace) {
    return Plan(Refused{"the file changed while it uploaded: nothing was replaced"});
  }
  auto revision = random_id(*sources.random);
  if (!revision) return fail(std::move(revision.error()));
  protocol::RevisionBody body;
  body.content = content;
  // Everything else the file had (mode, owner, records, streams, keys this
  // server does not know) stays as it was.
  body.metadata = entry->body.metadata;
  body.metadata.mtime = time;
  if (body.metadata.time_precision_ns < kUploadTimePrecisionNs) {
    body.metadata.time_precision_ns = kUploadTimePrecisionNs;
  }
  return Plan(protocol::Op{protocol::OpUpdate{
      .object = entry->object,
      .base = *plan.replace,
      .revision = *revision,
      .body = std::move(body),
      .restored_from = std::nullopt,
  }});
}

}  // namespace

UploadOutcome store_upload(server::AppState& state, const server::View& view, SharedUpload& upload,
                           WebSources sources) {
  auto error = [](Error e) { return UploadOutcome{std::move(e)}; };
  std::optional<UploadPlan> plan;
  std::string part_path;
  {
    auto u = upload.lock();
    plan.emplace(u->plan);
    part_path = u->part_path;
  }
  // The job may have waited long for its turn: nothing is cut for a user
  // who may no longer write through the view.
  {
    auto read = [&](store::Store& store) { return view_write_refusal(store, view, state.clock->unix_seconds()); };
    auto unallowed = server::read_job(state, read);
    if (!unallowed) return error(std::move(unallowed.error()));
    if (*unallowed) return UploadOutcome{UploadOutcome::Refused{std::move(**unallowed)}};
  }
  auto chunks = state.repo->chunk_store(view.folder);
  if (!chunks) return error(std::move(chunks.error()));

  std::vector<protocol::ChunkRef> refs;
  {
    auto fd = store::open_file(part_path, O_RDONLY);
    if (!fd) return error(std::move(fd.error()).context("open " + part_path));
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return error(Error::last_os().context("open " + part_path));
    if (static_cast<uint64_t>(st.st_size) != plan->size) {
      return error(Error::msg("the upload's file is not the size it was given"));
    }
    auto written = write_chunks(fd->get(), plan->size, **chunks, upload);
    if (!written) return error(std::move(written.error()));
    refs = std::move(*written);
  }

  protocol::Manifest manifest;
  manifest.size = plan->size;
  if (!refs.empty()) manifest.segments.push_back(protocol::Segment{0, std::move(refs)});
  const std::string manifest_text = manifest.to_json();
  const auto manifest_chunk = protocol::VerifiedChunk::hash_of(manifest_text);
  if (auto s = (*chunks)->store(std::span<const protocol::VerifiedChunk>(&manifest_chunk, 1)); !s) {
    return error(std::move(s.error()));
  }
  const protocol::Content content = protocol::Content::file(manifest_chunk.hash(), plan->size);
  const protocol::Timestamp time = plan->mtime ? *plan->mtime : now_timestamp(*sources.clock);

  std::optional<protocol::Op> op;
  {
    const int64_t now = state.clock->unix_seconds();
    auto planned = state.repo->with_store(
        [&](store::Store& store) { return plan_op(store, view, *plan, content, time, now, sources); });
    if (!planned) return error(std::move(planned.error()));
    if (auto* refused = std::get_if<UploadOutcome::Refused>(&*planned)) return UploadOutcome{std::move(*refused)};
    op.emplace(std::move(std::get<protocol::Op>(*planned)));
  }
  const Id object = op->object();
  const Id revision = std::holds_alternative<protocol::OpCreate>(op->value)
                          ? std::get<protocol::OpCreate>(op->value).revision
                          : std::get<protocol::OpUpdate>(op->value).revision;
  // Asked again with the commit: access may go between the plan and it.
  auto outcome = web_commit_while_allowed(state, view, {std::move(*op)}, sources);
  if (auto* c = std::get_if<WebCommitOutcome::Committed>(&outcome.value)) {
    return UploadOutcome{UploadOutcome::Stored{protocol::UploadDone{object, revision, c->seq}}};
  }
  if (auto* r = std::get_if<WebCommitOutcome::Refused>(&outcome.value)) {
    return UploadOutcome{UploadOutcome::Refused{"nothing was replaced: " + r->text}};
  }
  if (auto* u = std::get_if<WebCommitOutcome::Unallowed>(&outcome.value)) {
    return UploadOutcome{UploadOutcome::Refused{std::move(u->text)}};
  }
  return error(std::move(std::get<Error>(outcome.value)));
}

void store_upload_job(server::AppState& state, const server::View& view, std::string_view id, SharedUpload& upload,
                      std::ostream& err, WebSources sources) {
  UploadOutcome outcome = store_upload(state, view, upload, sources);
  auto u = upload.lock();
  u->last_active = sources.clock->monotonic();
  if (auto* stored = std::get_if<UploadOutcome::Stored>(&outcome.value)) {
    u->state = UploadState::kDone;
    u->done = stored->done;
  } else if (auto* refused = std::get_if<UploadOutcome::Refused>(&outcome.value)) {
    u->state = UploadState::kFailed;
    u->error = std::move(refused->text);
  } else {
    const Error& e = std::get<Error>(outcome.value);
    err << fmt::format("error: upload {}: {}\n", id, e.fmt()) << std::flush;
    u->state = UploadState::kFailed;
    u->error = e.is_disk_full() ? "the server's disk is full" : e.fmt();
  }
  ::unlink(u->part_path.c_str());
}

}  // namespace tolvo::web
