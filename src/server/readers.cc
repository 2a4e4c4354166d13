#include "server/readers.h"

#include <atomic>

#include "server/memory_trim.h"
#include "store/db.h"

namespace tolvo::server {
namespace {

std::atomic<uint64_t> next_serial{1};

// The calling thread's reader of the Readers it last read through: one
// thread serves one application, so the map and its mutex are looked at
// only on a thread's first read.
struct Cached {
  uint64_t serial = 0;
  store::ReadConnection* reader = nullptr;
};
thread_local Cached cached;

// The reader whose read transaction the turn at hand began, under
// run_reading.
struct TurnRead {
  bool running = false;
  store::ReadConnection* open = nullptr;
};
thread_local TurnRead turn_read;

void end_turn_read() {
  if (turn_read.open == nullptr) return;
  turn_read.open->end_read();
  turn_read.open = nullptr;
}

}  // namespace

Readers::Readers(std::string db_path) : serial_(next_serial.fetch_add(1)), db_path_(std::move(db_path)) {
  trim_hook_ = on_memory_trim([this] { unmap_idle(kUnmapIdle); });
}

Readers::~Readers() {
  // Destroyed by the last hold of the state, inside a turn: the transaction
  // the turn began goes with its reader.
  for (const auto& [thread, reader] : readers_)
    if (turn_read.open == reader.get()) turn_read.open = nullptr;
}

store::ReadConnection* Readers::this_thread() {
  if (cached.serial == serial_) return cached.reader;
  std::lock_guard lock(mutex_);
  auto& slot = readers_[std::this_thread::get_id()];
  if (slot == nullptr) {
    // Copying, not mapped: in WAL mode SQLite lets go of a connection's
    // whole map at its first read after another connection's commit, so a
    // mapped reader here would unmap (a stop of every thread for the TLBs),
    // map again and fault its pages in at nearly every request beside
    // commits, for reads of a few pages.
    auto conn = store::ReadConnection::open(db_path_, kCacheKib);
    if (!conn) return nullptr;
    slot = std::move(*conn);
  }
  cached = Cached{serial_, slot.get()};
  return slot.get();
}

Readers::Lease::~Lease() {
  if (reader_ != nullptr) owner_->give_back(std::move(reader_), pages_, std::chrono::steady_clock::now() - since_);
}

Readers::Lease Readers::lease(Pages pages) {
  {
    std::lock_guard lock(idle_mutex_);
    auto& idle = idle_[static_cast<size_t>(pages)];
    if (!idle.empty()) {
      auto reader = std::move(idle.back().reader);
      idle.pop_back();
      return Lease(this, std::move(reader), pages);
    }
  }
  const uint64_t map_bytes = pages == Pages::kMapped ? store::Connection::kReaderMapBytes : 0;
  auto conn = store::ReadConnection::open(db_path_, kPoolCacheKib, map_bytes);
  if (!conn) return Lease();
  return Lease(this, std::move(*conn), pages);
}

void Readers::give_back(std::unique_ptr<store::ReadConnection> reader, Pages pages,
                        std::chrono::steady_clock::duration held) {
  const bool mapped_pages = pages == Pages::kMapped && held >= kUnmapAfter;
  {
    std::lock_guard lock(idle_mutex_);
    auto& idle = idle_[static_cast<size_t>(pages)];
    if (idle.size() < kIdleLimit) {
      // The most recently given back is leased first: its pages are warm,
      // and the readers left idle longest are those whose pages go.
      idle.push_back(Idle{.reader = std::move(reader), .since = std::chrono::steady_clock::now(),
                          .mapped_pages = mapped_pages});
    }
  }
  // Its pages go at the walk after the reads are over.
  if (mapped_pages && reader == nullptr) ask_memory_trim();
  // One that found no place is closed here, outside the lock.
  reader.reset();
}

void Readers::unmap_idle(std::chrono::steady_clock::duration idle_for) {
  // Taken out of the idle list while they unmap, outside the lock, so that
  // no lease waits on the memory map lock; a lease meanwhile opens another.
  std::vector<std::unique_ptr<store::ReadConnection>> taken;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(idle_mutex_);
    auto& idle = idle_[static_cast<size_t>(Pages::kMapped)];
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->mapped_pages && now - it->since >= idle_for) {
        taken.push_back(std::move(it->reader));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& reader : taken) reader->unmap_pages();
  std::lock_guard lock(idle_mutex_);
  auto& idle = idle_[static_cast<size_t>(Pages::kMapped)];
  for (auto& reader : taken) {
    // Behind the readers given back meanwhile, which are warmer.
    if (idle.size() < kIdleLimit) idle.insert(idle.begin(), Idle{.reader = std::move(reader), .since = now});
  }
  // Those that found no place are closed as taken goes, after the lock.
}

size_t Readers::idle_count(Pages pages) const {
  std::lock_guard lock(idle_mutex_);
  return idle_[static_cast<size_t>(pages)].size();
}

size_t Readers::open_count() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [thread, reader] : readers_) n += reader != nullptr;
  return n;
}

void run_reading(boost::asio::io_context& io) {
  struct Running {
    Running() { turn_read.running = true; }
    ~Running() {
      end_turn_read();
      turn_read.running = false;
    }
  } running;
  while (io.run_one() != 0) end_turn_read();
}

namespace internal {

bool join_turn_read(store::ReadConnection& reader) {
  if (!turn_read.running) return false;
  if (turn_read.open == &reader && reader.in_read()) return true;
  end_turn_read();
  if (!reader.begin_read()) return false;
  turn_read.open = &reader;
  return true;
}

}  // namespace internal
}  // namespace tolvo::server
