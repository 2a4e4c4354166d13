// Seeds a data directory for bench/web_download_bench.sh, before the server
// starts on it: into the folder "cloud", a file "big.bin" of `total` random
// bytes in chunks of 1-4 MiB, and a folder "tree" holding the same bytes as
// one file per chunk; the same bytes as plain files under `www` (big.bin
// and tree/), for nginx and zip. With CHUNK_MIB the chunks are all of that
// size (the last one shorter). Also "onebyte.bin": 212,000 bytes, byte i
// being i % 256, each byte a chunk of its own (256 chunk files, a 17.8 MB
// manifest), the worst a device may commit. Prints the three object ids:
//   big <32 hex>
//   tree <32 hex>
//   onebyte <32 hex>
//
//   web_seed DATA_DIR WWW_DIR TOTAL_MIB [CHUNK_MIB]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/blake3.h"
#include "protocol/manifest.h"
#include "seed_util.h"
#include "util/random.h"

using namespace tolvo;
using namespace tolvo::protocol;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: web_seed DATA_DIR WWW_DIR TOTAL_MIB [CHUNK_MIB]\n");
    return 2;
  }
  const std::string www = argv[2];
  const uint64_t total = std::strtoull(argv[3], nullptr, 10) << 20;
  const uint64_t fixed_chunk = argc == 5 ? std::strtoull(argv[4], nullptr, 10) << 20 : 0;
  bench::Seeder seed(argv[1], 0xbe);

  std::filesystem::create_directories(www + "/tree");
  std::ofstream big_file(www + "/big.bin", std::ios::binary);
  const Id tree = seed.fresh();
  seed.commit({Op{OpCreate{tree, seed.fresh(), bench::Seeder::dir_body(), Link{Id{}, *Name::make("tree")},
                           std::nullopt}}});

  FakeRandom random(11);
  Manifest big{Manifest::kVersion, 0, {Segment{0, {}}}};
  std::vector<Op> ops;
  std::string bytes;
  while (big.size < total) {
    uint32_t r32 = 0;
    (void)random.fill({reinterpret_cast<uint8_t*>(&r32), 4});
    uint64_t len = std::min<uint64_t>(fixed_chunk != 0 ? fixed_chunk : (1u << 20) + r32 % (3u << 20), total - big.size);
    bytes.resize(len);
    (void)random.fill({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    const ChunkRef ref{blake3(bytes), static_cast<uint32_t>(len)};
    seed.store(store::Chunk{ref.hash, bytes});
    big.segments[0].chunks.push_back(ref);
    big.size += len;
    big_file << bytes;
    const std::string name = fmt::format("f{:04}", big.segments[0].chunks.size());
    std::ofstream(www + "/tree/" + name, std::ios::binary) << bytes;
    ops.push_back(Op{OpCreate{seed.fresh(), seed.fresh(),
                              seed.file_body(Manifest{Manifest::kVersion, len, {Segment{0, {ref}}}}),
                              Link{tree, *Name::make(name)}, std::nullopt}});
    if (ops.size() == 64) seed.commit(std::exchange(ops, {}));
  }
  if (!ops.empty()) seed.commit(std::exchange(ops, {}));
  const Id big_id = seed.fresh();
  seed.commit({Op{OpCreate{big_id, seed.fresh(), seed.file_body(big), Link{Id{}, *Name::make("big.bin")},
                           std::nullopt}}});

  std::vector<ChunkRef> bytes_of;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const store::Chunk c{blake3(one), one};
    seed.store(c);
    bytes_of.push_back(ChunkRef{c.hash, 1});
  }
  Manifest onebyte{Manifest::kVersion, 212000, {Segment{0, {}}}};
  for (uint64_t i = 0; i < onebyte.size; ++i) onebyte.segments[0].chunks.push_back(bytes_of[i % 256]);
  const Id onebyte_id = seed.fresh();
  seed.commit({Op{OpCreate{onebyte_id, seed.fresh(), seed.file_body(onebyte),
                           Link{Id{}, *Name::make("onebyte.bin")}, std::nullopt}}});
  std::printf("big %s\ntree %s\nonebyte %s\n", big_id.fmt().c_str(), tree.fmt().c_str(), onebyte_id.fmt().c_str());
  return 0;
}
