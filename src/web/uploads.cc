#include "web/uploads.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/hex.h"

namespace tolvo::web {

bool upload_expired(const Upload& upload, std::chrono::steady_clock::time_point now) {
  if (upload.writing) return false;
  const auto idle = now - upload.last_active;
  switch (upload.state) {
    case UploadState::kReceiving:
      return idle > kReceivingLifetime;
    case UploadState::kDone:
    case UploadState::kFailed:
      return idle > kFinishedLifetime;
    case UploadState::kStoring:
      return false;
  }
  return false;
}

UploadRegistry::Owner UploadRegistry::Owner::of(const server::View& view) {
  return Owner{view.folder, view.user, view.root};
}

Result<std::shared_ptr<UploadRegistry>> UploadRegistry::open(const std::filesystem::path& data,
                                                             const Clock* clock, Random* random,
                                                             UploadLimits limits) {
  const std::filesystem::path dir = data / "web" / "uploads";
  std::error_code ec;
  // A stat that follows links: a link there is removed itself, never what
  // it points to.
  if (std::filesystem::exists(dir, ec)) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(Error::os(ec.value()).context("empty " + dir.string()));
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("create " + dir.string()));
  return std::shared_ptr<UploadRegistry>(new UploadRegistry(dir.string(), clock, random, limits));
}

Result<std::string> UploadRegistry::start(const server::View& view, UploadPlan plan) {
  std::array<uint8_t, 16> bytes;
  {
    std::lock_guard hold(mu_);
    if (auto s = random_->fill(bytes); !s) return fail(std::move(s.error()));
  }
  std::string id = protocol::hex_lower(bytes);
  std::string path = dir_ + "/" + id;
  {
    auto fd = store::open_file(path, O_CREAT | O_TRUNC | O_WRONLY, 0666);
    if (!fd) return fail(std::move(fd.error()).context("create " + path));
  }
  Upload upload(std::move(plan));
  upload.part_path = std::move(path);
  upload.last_active = clock_->monotonic();
  auto shared = std::make_shared<SharedUpload>(std::move(upload));
  std::shared_ptr<SharedUpload> replaced;
  {
    std::lock_guard hold(mu_);
    auto& entry = map_[id];
    replaced = std::exchange(entry.upload, std::move(shared));
    entry.owner = Owner::of(view);
  }
  // Sixteen random bytes do not repeat; should they, the older upload's
  // file is the new one's now, so only its record goes.
  if (replaced) replaced->lock()->removed = true;
  return id;
}

std::shared_ptr<SharedUpload> UploadRegistry::get(std::string_view id, const server::View& view) const {
  std::lock_guard hold(mu_);
  auto it = map_.find(std::string(id));
  if (it == map_.end() || !(it->second.owner == Owner::of(view))) return nullptr;
  return it->second.upload;
}

void UploadRegistry::discard(SharedUpload& shared) {
  auto upload = shared.lock();
  upload->removed = true;
  ::unlink(upload->part_path.c_str());
}

void UploadRegistry::remove(std::string_view id) {
  std::shared_ptr<SharedUpload> taken;
  {
    std::lock_guard hold(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end()) return;
    taken = std::move(it->second.upload);
    map_.erase(it);
  }
  discard(*taken);
}

CancelOutcome UploadRegistry::cancel(std::string_view id, const server::View& view) {
  std::shared_ptr<SharedUpload> taken;
  {
    std::lock_guard hold(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end() || !(it->second.owner == Owner::of(view))) return CancelOutcome::kNotHere;
    // Checked and taken out under one holding, so that a commit cannot
    // start the store job in between.
    if (it->second.upload->lock()->state == UploadState::kStoring) return CancelOutcome::kStoring;
    taken = std::move(it->second.upload);
    map_.erase(it);
  }
  discard(*taken);
  return CancelOutcome::kRemoved;
}

void UploadRegistry::sweep() {
  const auto now = clock_->monotonic();
  std::vector<std::shared_ptr<SharedUpload>> expired;
  {
    std::lock_guard hold(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      // A busy upload is in use, so not idle; it is looked at next time.
      // Taking it out while its mutex is held leaves no gap for a part or
      // a commit between the check and the removal.
      auto upload = it->second.upload->try_lock();
      if (upload.held() && upload_expired(*upload, now)) {
        expired.push_back(std::move(it->second.upload));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& upload : expired) discard(*upload);
}

void UploadRegistry::rename_folder(std::string_view old_name, std::string_view new_name) {
  std::lock_guard hold(mu_);
  for (auto& [id, entry] : map_) {
    if (entry.owner.folder == old_name) entry.owner.folder = std::string(new_name);
  }
}

std::expected<PartWrite, std::variant<PartRefusal, Error>> begin_part(std::shared_ptr<SharedUpload> shared,
                                                                      uint64_t offset,
                                                                      std::optional<uint64_t> length,
                                                                      const Clock& clock) {
  using Failure = std::variant<PartRefusal, Error>;
  auto upload = shared->lock();
  if (upload->removed) return std::unexpected(Failure(PartRefusal{PartRefusal::kGone}));
  upload->last_active = clock.monotonic();
  if (upload->state != UploadState::kReceiving) {
    return std::unexpected(Failure(PartRefusal{PartRefusal::kHasAllBytes}));
  }
  // A part still on its way may move received; the client asks again.
  if (upload->writing || offset != upload->received) {
    return std::unexpected(Failure(PartRefusal{PartRefusal::kWrongOffset, upload->received}));
  }
  // size comes from the client unchecked: the sum could wrap.
  const uint64_t room = upload->plan.size - upload->received;
  if (length && *length > room) return std::unexpected(Failure(PartRefusal{PartRefusal::kPastSize}));
  auto fd = store::open_file(upload->part_path, O_WRONLY);
  if (!fd) return std::unexpected(Failure(std::move(fd.error()).context("open " + upload->part_path)));
  upload->writing = true;
  return PartWrite(std::move(shared), std::move(*fd), offset, room, clock);
}

PartWrite::PartWrite(PartWrite&& other) noexcept
    : upload_(std::move(other.upload_)),
      fd_(std::move(other.fd_)),
      start_(other.start_),
      room_(other.room_),
      written_(other.written_),
      clock_(other.clock_) {}

PartWrite::~PartWrite() {
  if (!upload_) return;
  // Positioned writes put the next attempt at the right place even when
  // this cut fails, so its failure is of no consequence.
  (void)::ftruncate(fd_.get(), static_cast<off_t>(start_));
  fd_.reset();
  auto upload = upload_->lock();
  upload->writing = false;
  upload->last_active = clock_->monotonic();
}

std::expected<void, std::variant<PartRefusal, Error>> PartWrite::append(std::string_view bytes) {
  using Failure = std::variant<PartRefusal, Error>;
  if (bytes.size() > room_ - written_) {
    return std::unexpected(Failure(PartRefusal{PartRefusal::kPastSize}));
  }
  if (auto s = store::write_all_at(fd_.get(), bytes, start_ + written_); !s) {
    return std::unexpected(Failure(std::move(s.error())));
  }
  written_ += bytes.size();
  return {};
}

std::expected<uint64_t, PartRefusal> PartWrite::finish() {
  fd_.reset();
  auto shared = std::move(upload_);
  auto upload = shared->lock();
  upload->writing = false;
  upload->last_active = clock_->monotonic();
  if (upload->removed) return std::unexpected(PartRefusal{PartRefusal::kGone});
  upload->received += written_;
  return upload->received;
}

}  // namespace tolvo::web
