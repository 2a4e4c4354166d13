// Resumable uploads from the browser: their records in memory and their
// part files on disk.
//
// Every upload has a part file <data>/web/uploads/<id>, named only by the id
// the registry drew (32 lower-case hex digits of 16 random bytes), never by
// text a client sent. The directory is emptied when the registry opens: a
// restart forgets every upload.
//
// An upload belongs to the view it was started through: get() finds it only
// through a view with the same folder name, root and user. That owner is
// kept in the registry's entry, beside the upload, so that a lookup never
// waits for an upload's mutex.
//
// Locks: the registry's mutex, then an upload's mutex, never the reverse.
// An upload's mutex is only held for short reads and updates of its record:
// a part's bytes are written with it released, the `writing` flag keeping a
// second part of the same upload out meanwhile.
#ifndef TOLVO_WEB_UPLOADS_H_
#define TOLVO_WEB_UPLOADS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "protocol/id.h"
#include "protocol/name.h"
#include "protocol/record.h"
#include "protocol/web_api.h"
#include "server/extensions.h"
#include "store/fs.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/random.h"
#include "web/store_upload_turns.h"

namespace tolvo::web {

using protocol::UploadState;

// How long an upload may sit idle before the sweep removes it.
inline constexpr std::chrono::seconds kReceivingLifetime{21600};
inline constexpr std::chrono::seconds kFinishedLifetime{600};

// What the client announced when it started the upload: where the file
// goes, its size and time, and the revision it replaces, if any.
using UploadPlan = protocol::UploadStart;

// One upload. Its id is the registry's key and its part file's name.
struct Upload {
  explicit Upload(UploadPlan p) : plan(std::move(p)) {}

  UploadPlan plan;
  std::optional<protocol::UploadDone> done;
  std::string part_path;
  std::optional<std::string> error;
  // The last time a part, a commit or the store job touched it.
  std::chrono::steady_clock::time_point last_active;
  uint64_t received = 0;  // bytes in the part file
  uint64_t stored = 0;    // bytes the store job has written as chunks
  UploadState state = UploadState::kReceiving;
  // A part's bytes are being written.
  bool writing = false;
  // Taken out of the registry: whoever still holds it finds it gone.
  bool removed = false;
};

// An upload behind its own mutex, shared by the registry, the requests and
// the store job.
class SharedUpload {
 public:
  explicit SharedUpload(Upload upload) : upload_(std::move(upload)) {}

  class Access {
   public:
    explicit Access(SharedUpload& s) : hold_(s.mu_), upload_(s.upload_) {}
    Access(SharedUpload& s, std::try_to_lock_t) : hold_(s.mu_, std::try_to_lock), upload_(s.upload_) {}
    bool held() const { return hold_.owns_lock(); }
    Upload& operator*() { return upload_; }
    Upload* operator->() { return &upload_; }

   private:
    std::unique_lock<std::mutex> hold_;
    Upload& upload_;
  };

  Access lock() { return Access(*this); }
  Access try_lock() { return Access(*this, std::try_to_lock); }

 private:
  std::mutex mu_;
  Upload upload_;
};

// Whether the sweep removes the upload, now on the monotonic clock: more
// than 21600 s idle while receiving, more than 600 s after it was done or
// failed, never while it is being stored. A part being written keeps it.
bool upload_expired(const Upload& upload, std::chrono::steady_clock::time_point now);

// What cancel found.
enum class CancelOutcome { kRemoved, kNotHere, kStoring };

// How long a part's body may make no progress before the part is given up
// and its connection ends: the part holds its upload meanwhile, and every
// other part of that upload is refused.
inline constexpr std::chrono::seconds kPartStall{60};

// The bounds the registry's uploads live under; tests shorten them.
struct UploadLimits {
  std::chrono::steady_clock::duration part_stall = kPartStall;
  // How many store jobs run at once; 0 is the machine's number of cores.
  size_t store_jobs = 0;
};

class UploadRegistry {
 public:
  // Empties <data>/web/uploads (a link there is removed, not followed) and
  // creates it with its missing parents. Errors: "empty {dir}", "create
  // {dir}" over the OS error.
  static Result<std::shared_ptr<UploadRegistry>> open(const std::filesystem::path& data,
                                                      const Clock* clock = &Clock::system(),
                                                      Random* random = &Random::system(),
                                                      UploadLimits limits = {});

  const std::string& dir() const { return dir_; }
  const Clock& clock() const { return *clock_; }
  const UploadLimits& limits() const { return limits_; }
  // Where committed uploads wait for their store job's turn.
  StoreTurns& store_turns() { return store_turns_; }

  // Draws an id, creates the empty part file ("create {path}" on failure)
  // and records a receiving upload owned by view. The id.
  Result<std::string> start(const server::View& view, UploadPlan plan);

  // The upload with exactly this id, when view owns it.
  std::shared_ptr<SharedUpload> get(std::string_view id, const server::View& view) const;

  // Takes the upload out and deletes its part file (a failure of that is
  // ignored: the file is gone after a store). Nothing for an unknown id.
  void remove(std::string_view id);

  // remove() for the owner, unless the upload is being stored.
  CancelOutcome cancel(std::string_view id, const server::View& view);

  // Removes every expired upload; one whose mutex is busy is not idle.
  void sweep();

  // Every upload of folder old_name now belongs to new_name.
  void rename_folder(std::string_view old_name, std::string_view new_name);

 private:
  struct Owner {
    std::string folder;
    std::optional<std::string> user;
    protocol::Id root;

    static Owner of(const server::View& view);
    bool operator==(const Owner&) const = default;
  };
  struct Entry {
    Owner owner;
    std::shared_ptr<SharedUpload> upload;
  };

  UploadRegistry(std::string dir, const Clock* clock, Random* random, UploadLimits limits)
      : dir_(std::move(dir)), clock_(clock), random_(random), limits_(limits), store_turns_(limits.store_jobs) {}

  // Marks the taken-out upload removed and deletes its part file.
  static void discard(SharedUpload& upload);

  const std::string dir_;
  const Clock* const clock_;
  Random* const random_;
  const UploadLimits limits_;
  StoreTurns store_turns_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;  // guarded by mu_
};

// Why a part is not taken.
struct PartRefusal {
  enum Kind {
    kGone,          // 404 "no such upload here": removed meanwhile
    kHasAllBytes,   // 409 "this upload has all its bytes"
    kWrongOffset,   // 409 with PartReceived{received}
    kPastSize,      // 400 "more bytes than the upload said it has"
  };
  Kind kind;
  uint64_t received = 0;
};

// One part on its way into the part file. Made by begin_part, which checks
// the part against the upload; the bytes then come in one or more append
// calls and finish() adds them to the upload. Dropped without finish()
// (the body broke off, a write failed), it cuts the part file back to where
// the part began, so the client may send the same part again.
class PartWrite {
 public:
  PartWrite(PartWrite&& other) noexcept;
  PartWrite& operator=(PartWrite&&) = delete;
  ~PartWrite();

  // Writes bytes after those already appended, retrying interrupted writes;
  // a write that takes no byte is "failed to write whole buffer". Bytes
  // past the upload's size are refused (kPastSize) and nothing is written.
  std::expected<void, std::variant<PartRefusal, Error>> append(std::string_view bytes);

  // Adds the part to the upload: its new received count, or kGone when the
  // upload was removed while the bytes came.
  std::expected<uint64_t, PartRefusal> finish();

 private:
  friend std::expected<PartWrite, std::variant<PartRefusal, Error>> begin_part(
      std::shared_ptr<SharedUpload> upload, uint64_t offset, std::optional<uint64_t> length,
      const Clock& clock);
  PartWrite(std::shared_ptr<SharedUpload> upload, store::UniqueFd fd, uint64_t start, uint64_t room,
            const Clock& clock)
      : upload_(std::move(upload)), fd_(std::move(fd)), start_(start), room_(room), clock_(&clock) {}

  std::shared_ptr<SharedUpload> upload_;  // null once finished or moved from
  store::UniqueFd fd_;
  uint64_t start_;        // the part's offset
  uint64_t room_;         // bytes the upload may still take
  uint64_t written_ = 0;  // of this part
  const Clock* clock_;
};

// Checks a part at offset, of length bytes when the request says so, in
// this order: the upload is gone, it is not receiving, another part is
// being written or offset is not where it stands (kWrongOffset with what
// it holds), length passes its size; every check, refusals included, counts
// as activity. Then opens the part file for writing ("open {path}").
std::expected<PartWrite, std::variant<PartRefusal, Error>> begin_part(
    std::shared_ptr<SharedUpload> upload, uint64_t offset, std::optional<uint64_t> length,
    const Clock& clock);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_UPLOADS_H_
