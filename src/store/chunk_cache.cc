/*
 * Maps folder names to shared `ChunkStore` objects, and also keys them by directory so that names
 * sharing one directory share one store. `get` fills both maps, `find` only reads `by_name`, and
 * `forget` drops a name but never its directory's entry.
 */
#include "store/chunk_cache.h"

#include <utility>

#include "store/fs.h"

namespace tolvo::store {

Result<std::shared_ptr<const ChunkStore>> ChunkStoreCache::get(std::string_view folder,
                                                               const FolderDirFn& folder_dir) {
  {
    auto state = state_.lock();
    if (auto it = state->by_name.find(folder); it != state->by_name.end()) return it->second;
  }

  auto dir = folder_dir(folder);
  if (!dir) return fail(std::move(dir.error()));

  auto state = state_.lock();
  // Another thread may have added the name while the lock was released, so look again.
  if (auto it = state->by_name.find(folder); it != state->by_name.end()) return it->second;
  std::shared_ptr<const ChunkStore> store;
  // A directory prepared under another name is reused, not prepared again, since preparing would
  // empty its incoming.
  if (auto it = state->by_dir.find(*dir); it != state->by_dir.end()) {
    store = it->second;
  } else {
    // On any failure here neither map is changed, so the next `get` retries.
    if (auto st = prepare_store_dir(*dir); !st) return fail(std::move(st.error()));
    auto made = std::make_shared<const ChunkStore>(*dir);
    if (auto st = sync_dir(ns_dir_); !st) return fail(std::move(st.error()));
    state->by_dir.emplace(*dir, made);
    store = std::move(made);
  }
  state->by_name.emplace(std::string(folder), store);
  return store;
}

std::shared_ptr<const ChunkStore> ChunkStoreCache::find(std::string_view folder) {
  auto state = state_.lock();
  if (auto it = state->by_name.find(folder); it != state->by_name.end()) return it->second;
  return nullptr;
}

void ChunkStoreCache::forget(std::string_view folder) {
  auto state = state_.lock();
  if (auto it = state->by_name.find(folder); it != state->by_name.end()) state->by_name.erase(it);
}

}  // namespace tolvo::store
