// The client of bench/download_load_bench.sh: COUNT random byte ranges of
// LENGTH bytes of one file of SIZE bytes at PATH, over CONNS keep-alive
// connections at once, each range checked to come back whole as 206; prints
// the ranges per second. The same seed gives the same ranges, so two
// servers are asked the same.
//
//   range_client PORT PATH SIZE LENGTH COUNT CONNS [TOKEN]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback_client.h"

using tolvo::bench::Connection;
using tolvo::bench::die;

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: range_client PORT PATH SIZE LENGTH COUNT CONNS [TOKEN]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string path = argv[2];
  const uint64_t size = std::strtoull(argv[3], nullptr, 10);
  const uint64_t length = std::strtoull(argv[4], nullptr, 10);
  const size_t count = std::strtoull(argv[5], nullptr, 10);
  const size_t conns = std::strtoull(argv[6], nullptr, 10);
  const std::string auth = argc == 8 ? fmt::format("Authorization: Bearer {}\r\n", argv[7]) : "";
  if (length == 0 || length > size || conns == 0) die("bad arguments");

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      Connection c(port);
      std::mt19937_64 random(1234 + t);
      std::string body;
      for (size_t i = t; i < count; i += conns) {
        const uint64_t from = random() % (size - length + 1);
        const std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\n{}Range: bytes={}-{}\r\n\r\n", path,
                                             auth, from, from + length - 1);
        c.send(head, {});
        const int status = c.read_reply(body);
        if (status != 206 || body.size() != length) die(fmt::format("range {}: status {}, {} bytes", from, status, body.size()));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(count) / seconds);
  return 0;
}
