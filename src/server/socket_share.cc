/*
 * Writers are counted through move-only Writer handles, and fast writers through take_fast and
 * give_fast, both as relaxed atomics. low_water works each writer's mark out from both counts on
 * every call, and the host's budget is read from tcp_mem once.
 */
#include "server/socket_share.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace tolvo::server {

SocketShare::SocketShare(uint64_t budget) : budget_(budget) {}

SocketShare::Writer::Writer(SocketShare* share) : share_(share) {
  if (share_ != nullptr) share_->writers_.fetch_add(1, std::memory_order_relaxed);
}

SocketShare::Writer::Writer(Writer&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}

SocketShare::Writer& SocketShare::Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (share_ != nullptr) share_->writers_.fetch_sub(1, std::memory_order_relaxed);
    share_ = std::exchange(other.share_, nullptr);
  }
  return *this;
}

SocketShare::Writer::~Writer() {
  if (share_ != nullptr) share_->writers_.fetch_sub(1, std::memory_order_relaxed);
}

SocketShare::Writer SocketShare::writing() { return Writer(this); }

size_t SocketShare::low_water() const {
  const uint64_t fast = fast_writers() * kFastBytes;
  // With 256 MiB, 2048 writers and none fast, each is 268435456 / 4096 = 65536, so the mark halves
  // from 256 KiB down to 64 KiB. No writers count as one.
  const uint64_t each = (budget_ - std::min(budget_, fast)) / (2 * std::max<size_t>(writers(), 1));
  size_t mark = kMost;
  while (mark > kLeast && mark > each) mark /= 2;
  return mark;
}

bool SocketShare::take_fast() {
  // With a 256 MiB budget, 64 MiB / 512 KiB allows 128 fast writers.
  const uint64_t most = budget_ / kFastPart / kFastBytes;
  size_t now = fast_.load(std::memory_order_relaxed);
  do {
    if (now >= most) return false;
  } while (!fast_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void SocketShare::give_fast() { fast_.fetch_sub(1, std::memory_order_relaxed); }

uint64_t host_socket_budget() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  uint64_t low = 0;
  uint64_t pressure = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!(in >> low >> pressure) || pressure == 0 || page <= 0) return kFallbackBudget;
  // tcp_mem counts pages, so the pressure mark becomes bytes before the quarter is taken.
  return pressure * static_cast<uint64_t>(page) / 4;
}

SocketShare& socket_share() {
  static SocketShare share(host_socket_budget());
  return share;
}

}  // namespace tolvo::server
