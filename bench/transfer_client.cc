// The client of bench/transfer_bench.sh: moves a fixed set of chunks between
// this process and a server on loopback over a few keep-alive connections,
// and prints the rate. The chunks are made from a fixed seed, so every run
// (and every mode) sees the same bytes.
//
//   transfer_client files DIR                 writes each chunk to DIR/<hash>
//   transfer_client upload PORT TOKEN FOLDER  POST .../chunks/upload, one pack
//                                             per request
//   transfer_client download PORT TOKEN FOLDER
//                                             POST .../chunks/download, one
//                                             pack's hashes per request
//   transfer_client static PORT               GET /<hash> for every chunk
//
// Sizes come from the environment: CHUNKS (1024), CHUNK_KIB (1024),
// PACK_CHUNKS (64), CONNECTIONS (4). Every reply is checked byte for byte
// against what was sent, so a fast wrong answer cannot pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback_client.h"
#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"

namespace {

using tolvo::bench::die;
using tolvo::bench::env_size;
using tolvo::protocol::ChunkPack;
using tolvo::protocol::Hash;

struct Chunks {
  size_t chunk_size;
  size_t pack_chunks;
  std::vector<Hash> hashes;
  // The packs themselves: pack p holds chunks [p * pack_chunks, ...).
  std::vector<std::string> packs;

  size_t count() const { return hashes.size(); }
  std::string_view chunk(size_t i) const {
    size_t record = ChunkPack::kHeaderSize + chunk_size;
    return std::string_view(packs[i / pack_chunks]).substr((i % pack_chunks) * record + ChunkPack::kHeaderSize,
                                                           chunk_size);
  }
};

// splitmix64: fast, and the same bytes on every run.
Chunks make_chunks() {
  Chunks c;
  size_t count = env_size("CHUNKS", 1024);
  c.chunk_size = env_size("CHUNK_KIB", 1024) * 1024;
  c.pack_chunks = env_size("PACK_CHUNKS", 64);
  size_t packs = (count + c.pack_chunks - 1) / c.pack_chunks;
  c.packs.resize(packs);
  c.hashes.resize(count);
  std::vector<std::thread> threads;
  for (size_t p = 0; p < packs; ++p) {
    threads.emplace_back([&c, p, count] {
      std::string bytes(c.chunk_size, '\0');
      for (size_t i = p * c.pack_chunks; i < std::min(count, (p + 1) * c.pack_chunks); ++i) {
        tolvo::bench::fill_splitmix64(bytes, 0x9e3779b97f4a7c15ull * (i + 1));
        c.hashes[i] = tolvo::protocol::blake3(bytes);
        ChunkPack::push(c.packs[p], c.hashes[i], bytes);
      }
    });
  }
  for (auto& t : threads) t.join();
  return c;
}

// One connection whose requests, with PHASES set, each print on stderr how
// long the sending took and how long the reply then.
class Connection {
 public:
  explicit Connection(uint16_t port) : conn_(port) {}

  // Sends head then body, and reads the reply into body_out; returns the
  // status.
  int exchange(std::string_view head, std::string_view body, std::string& body_out) {
    auto start = std::chrono::steady_clock::now();
    conn_.send(head, body);
    auto sent = std::chrono::steady_clock::now();
    int status = conn_.read_reply(body_out);
    if (std::getenv("PHASES")) {
      auto done = std::chrono::steady_clock::now();
      std::fprintf(stderr, "request: %.3f s sending, %.3f s more until the reply\n",
                   std::chrono::duration<double>(sent - start).count(),
                   std::chrono::duration<double>(done - sent).count());
    }
    return status;
  }

 private:
  tolvo::bench::Connection conn_;
};

// Runs `requests` requests over CONNECTIONS connections, each taking the next
// request number; returns the seconds from the first request to the last
// reply.
template <class Step>
double spread(uint16_t port, size_t requests, Step step) {
  size_t connections = env_size("CONNECTIONS", 4);
  std::vector<std::unique_ptr<Connection>> conns;
  for (size_t i = 0; i < connections; ++i) conns.push_back(std::make_unique<Connection>(port));
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      std::string reply;
      for (size_t i; (i = next.fetch_add(1)) < requests;) step(*conns[t], i, reply);
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, size_t bytes, double seconds) {
  std::printf("%s: %zu MiB in %.3f s: %.1f MB/s\n", what, bytes >> 20, seconds, static_cast<double>(bytes) / seconds / 1e6);
}

std::string hash_list(const Chunks& c, size_t p) {
  std::string out = "{\"hashes\":[";
  for (size_t i = p * c.pack_chunks; i < std::min(c.count(), (p + 1) * c.pack_chunks); ++i) {
    if (i != p * c.pack_chunks) out += ',';
    out += '"' + c.hashes[i].fmt() + '"';
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) die("usage: transfer_client files DIR | upload|download PORT TOKEN FOLDER | static PORT");
  const std::string& mode = args[0];
  Chunks c = make_chunks();
  size_t bytes = c.count() * c.chunk_size;

  if (mode == "files" && args.size() == 2) {
    for (size_t i = 0; i < c.count(); ++i) {
      std::ofstream out(args[1] + "/" + c.hashes[i].fmt(), std::ios::binary);
      std::string_view b = c.chunk(i);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
      if (!out) die("writing " + args[1]);
    }
    return 0;
  }
  if (mode == "static" && args.size() == 2) {
    uint16_t port = static_cast<uint16_t>(std::stoi(args[1]));
    double s = spread(port, c.count(), [&](Connection& conn, size_t i, std::string& reply) {
      std::string head = fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", c.hashes[i].fmt());
      int status = conn.exchange(head, {}, reply);
      if (status != 200 || reply != c.chunk(i)) die(fmt::format("GET chunk {}: status {}, a wrong body", i, status));
    });
    report("static files", bytes, s);
    return 0;
  }
  if ((mode == "upload" || mode == "download") && args.size() == 4) {
    uint16_t port = static_cast<uint16_t>(std::stoi(args[1]));
    const std::string& token = args[2];
    const std::string path = fmt::format("/v1/ns/{}/chunks/{}", args[3], mode);
    auto head_for = [&](size_t length, const char* type) {
      return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: {}\r\n"
                         "Content-Length: {}\r\n\r\n",
                         path, token, type, length);
    };
    double s;
    if (mode == "upload") {
      s = spread(port, c.packs.size(), [&](Connection& conn, size_t p, std::string& reply) {
        int status = conn.exchange(head_for(c.packs[p].size(), "application/octet-stream"), c.packs[p], reply);
        if (status != 204) die(fmt::format("upload of pack {}: status {}: {}", p, status, reply));
      });
    } else {
      s = spread(port, c.packs.size(), [&](Connection& conn, size_t p, std::string& reply) {
        std::string list = hash_list(c, p);
        int status = conn.exchange(head_for(list.size(), "application/json"), list, reply);
        if (status != 200 || reply != c.packs[p])
          die(fmt::format("download of pack {}: status {}, {} bytes, not the pack sent", p, status, reply.size()));
      });
    }
    report(mode.c_str(), bytes, s);
    return 0;
  }
  die("usage: transfer_client files DIR | upload|download PORT TOKEN FOLDER | static PORT");
}
