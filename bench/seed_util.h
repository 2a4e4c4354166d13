// Writing into a data directory's folder "cloud" straight through the store,
// before a server starts on it: the benchmarks' seeders want folders far
// larger than the API would make in a reasonable time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/id.h"
#include "protocol/manifest.h"
#include "protocol/sync_api.h"
#include "store/chunks.h"
#include "store/repo.h"

namespace tolvo::bench {

class Seeder {
 public:
  // Opens (or makes) the data directory; any failure is fatal, as a seed
  // that is half made would only mislead the benchmark that reads it.
  // Every id it makes starts with tag, so that each seeder's ids stay the
  // same from run to run.
  Seeder(const std::string& data, uint8_t tag);

  protocol::Id fresh();
  void commit(std::vector<protocol::Op> ops);
  void store(const store::Chunk& chunk);
  // Stores m as a chunk of its own, as a device's upload would, and returns
  // a plain file's body naming it.
  protocol::RevisionBody file_body(const protocol::Manifest& m);
  static protocol::RevisionBody dir_body();

 private:
  std::unique_ptr<store::Repo> repo_;
  std::shared_ptr<const store::ChunkStore> chunks_;
  uint8_t tag_;
  uint32_t counter_ = 0;
};

}  // namespace tolvo::bench
