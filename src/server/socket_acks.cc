#include "server/socket_acks.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace tolvo::server {

namespace {

// The kernel's tcp_info goes on past the C library's copy, which ends at
// tcpi_total_retrans; the kernel only ever adds to its end.
struct TcpInfo {
  tcp_info known;
  uint64_t pacing_rate;
  uint64_t max_pacing_rate;
  uint64_t bytes_acked;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfo, bytes_acked) == 120);

}  // namespace

std::optional<uint64_t> SocketAcks::acknowledged() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  TcpInfo info{};
  socklen_t size = sizeof(info);
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less, and says so.
  if (size < sizeof(info)) return std::nullopt;
  return info.bytes_acked;
}

std::optional<uint64_t> SocketAcks::unacknowledged() const {
  std::lock_guard lock(mu_);
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<uint64_t>(queued);
}

void SocketAcks::release() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

}  // namespace tolvo::server
