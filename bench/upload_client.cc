// The client of bench/upload_bench.sh: puts one file into a folder of a
// server on loopback, either the way the browser does or the way a device
// does, and prints the rate. The file is SIZE_MIB (1024) MiB of SplitMix64
// bytes, the same on every run.
//
//   upload_client web PORT TOKEN FOLDER   POST .../uploads, PUT parts of
//                                         PART_MIB (16) MiB in order, POST
//                                         .../commit, then GET the status
//                                         until it is done: timed from the
//                                         first PUT to "done"
//   upload_client sync PORT TOKEN FOLDER  the same chunks cut here (untimed),
//                                         then POST .../chunks/missing,
//                                         .../chunks/upload in packs of at
//                                         least 64 MiB, and .../commit:
//                                         timed from the first request to
//                                         the commit's answer
//
// One connection each, requests one after another, as each client sends.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback_client.h"
#include "protocol/base64.h"
#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "protocol/fastcdc.h"
#include "protocol/manifest.h"

namespace {

using tolvo::bench::die;
using tolvo::bench::env_size;
using tolvo::protocol::Hash;

std::string file_bytes() {
  std::string out(env_size("SIZE_MIB", 1024) << 20, '\0');
  tolvo::bench::fill_splitmix64(out, 0);
  return out;
}

// A connection whose requests are made from their method, target, token
// and content type.
class Connection {
 public:
  explicit Connection(uint16_t port) : conn_(port) {}

  // One request; the reply's body in body_out; the status.
  int request(std::string_view method, std::string_view target, std::string_view token, std::string_view type,
              std::string_view body, std::string& body_out) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {}\r\n", method, target, token);
    if (!type.empty()) head += fmt::format("Content-Type: {}\r\n", type);
    if (method != "GET") head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";
    conn_.send(head, body);
    return conn_.read_reply(body_out);
  }

 private:
  tolvo::bench::Connection conn_;
};

void expect(int status, int want, const std::string& what, const std::string& reply) {
  if (status != want) die(fmt::format("{}: {} {}", what, status, reply));
}

const std::string kRoot = "00000000000000000000000000000000";

double web(uint16_t port, const std::string& token, const std::string& folder, const std::string& bytes) {
  Connection c(port);
  std::string reply;
  const std::string base = "/v1/ns/" + folder + "/uploads";
  const std::string start = fmt::format(R"({{"parent":"{}","name":"{}","size":{}}})", kRoot,
                                        tolvo::protocol::base64_encode("web.bin"), bytes.size());
  expect(c.request("POST", base, token, "application/json", start, reply), 201, "start", reply);
  const std::string id = reply.substr(7, 32);
  const size_t part = env_size("PART_MIB", 16) << 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < bytes.size(); off += part) {
    std::string_view piece = std::string_view(bytes).substr(off, part);
    expect(c.request("PUT", fmt::format("{}/{}?offset={}", base, id, off), token, "application/octet-stream", piece,
                     reply),
           200, "part", reply);
  }
  const auto sent = std::chrono::steady_clock::now();
  expect(c.request("POST", base + "/" + id + "/commit", token, "", "", reply), 202, "commit", reply);
  for (;;) {
    expect(c.request("GET", base + "/" + id, token, "", "", reply), 200, "status", reply);
    if (reply.find(R"("state":"done")") != std::string::npos) break;
    if (reply.find(R"("state":"failed")") != std::string::npos) die("the upload failed: " + reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto done = std::chrono::steady_clock::now();
  if (std::getenv("PHASES")) {
    std::fprintf(stderr, "web: %.3f s sending parts, %.3f s storing\n", std::chrono::duration<double>(sent - t0).count(),
                 std::chrono::duration<double>(done - sent).count());
  }
  return std::chrono::duration<double>(done - t0).count();
}

std::string random_hex(uint64_t seed) {
  return fmt::format("{:016x}{:016x}", seed * 0x9E3779B97F4A7C15ull, ~seed);
}

double sync(uint16_t port, const std::string& token, const std::string& folder, const std::string& bytes) {
  // What a device has done before it talks to the server.
  std::vector<std::string> packs(1);
  std::string hashes = R"({"hashes":[)";
  tolvo::protocol::Segment segment;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    const size_t len = tolvo::protocol::FastCdc::cut(rest);
    const std::string_view chunk(reinterpret_cast<const char*>(rest.data()), len);
    const Hash h = tolvo::protocol::blake3(chunk);
    if (packs.back().size() >= (size_t{64} << 20)) packs.emplace_back();
    tolvo::protocol::ChunkPack::push(packs.back(), h, chunk);
    segment.chunks.push_back({h, static_cast<uint32_t>(len)});
    hashes += (segment.chunks.size() > 1 ? ",\"" : "\"") + h.fmt() + "\"";
    rest = rest.subspan(len);
  }
  tolvo::protocol::Manifest manifest;
  manifest.size = bytes.size();
  manifest.segments.push_back(std::move(segment));
  const std::string manifest_text = manifest.to_json();
  const Hash manifest_hash = tolvo::protocol::blake3(manifest_text);
  tolvo::protocol::ChunkPack::push(packs.back(), manifest_hash, manifest_text);
  hashes += ",\"" + manifest_hash.fmt() + "\"]}";
  const std::string commit = fmt::format(
      R"({{"op_id":"{}","device":"{}","device_name":"bench","ops":[{{"op":"create","object":"{}","revision":"{}",)"
      R"("body":{{"content":{{"type":"file","manifest":"{}","size":{}}},"metadata":{{"mode":420,"mtime":{{"sec":0,"nsec":0}}}}}},)"
      R"("link":{{"parent":"{}","name":"{}"}}}}]}})",
      random_hex(1), random_hex(2), random_hex(3), random_hex(4), manifest_hash.fmt(), bytes.size(), kRoot,
      tolvo::protocol::base64_encode("sync.bin"));

  Connection c(port);
  std::string reply;
  const std::string base = "/v1/ns/" + folder;
  const auto t0 = std::chrono::steady_clock::now();
  expect(c.request("POST", base + "/chunks/missing", token, "application/json", hashes, reply), 200, "missing",
         reply);
  for (const std::string& pack : packs) {
    expect(c.request("POST", base + "/chunks/upload", token, "application/octet-stream", pack, reply), 204, "upload",
           reply);
  }
  expect(c.request("POST", base + "/commit", token, "application/json", commit, reply), 200, "commit", reply);
  if (reply.find("committed") == std::string::npos) die("commit: " + reply);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: upload_client web|sync PORT TOKEN FOLDER");
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string bytes = file_bytes();
  double seconds = 0;
  if (mode == "web") {
    seconds = web(port, argv[3], argv[4], bytes);
  } else if (mode == "sync") {
    seconds = sync(port, argv[3], argv[4], bytes);
  } else {
    die("no mode " + mode);
  }
  std::printf("%s upload of %zu MiB: %.1f MB/s\n", mode.c_str(), bytes.size() >> 20, bytes.size() / seconds / 1e6);
  return 0;
}
