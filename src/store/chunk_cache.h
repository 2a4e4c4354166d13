// The repository's cache of chunk stores: folder name (as the caller gave
// it) to the folder's shared ChunkStore.
//
// A name the cache lacks is looked up through the folder_dir function (the
// repository's, which takes the store mutex; the cache mutex is not held
// meanwhile, so the two are never held together) and its store directory
// prepared under the cache mutex. Each store directory is prepared (and its
// incoming emptied) at most once per cache, whatever name reached it: a
// former name, or a new name right after a rename dropped the old entry,
// shares the store already made, so that no job between a temporary write
// and its rename ever finds its file gone.
#ifndef TOLVO_STORE_CHUNK_CACHE_H_
#define TOLVO_STORE_CHUNK_CACHE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "store/chunks.h"
#include "store/guard.h"
#include "util/error.h"

namespace tolvo::store {

class ChunkStoreCache {
 public:
  // The folder's store directory path (<data>/ns/<FolderDir>), or the
  // store's error for an unknown folder.
  using FolderDirFn = std::function<Result<std::string>(std::string_view folder)>;

  // ns_dir is <data>/ns, synced after a new store directory is prepared.
  explicit ChunkStoreCache(std::string ns_dir) : ns_dir_(std::move(ns_dir)) {}

  // The folder's ChunkStore. An error of folder_dir is returned unchanged
  // and nothing is created or cached; a preparation error (plain, or
  // "fsync directory {}") caches nothing and the next call tries again.
  Result<std::shared_ptr<const ChunkStore>> get(std::string_view folder,
                                                const FolderDirFn& folder_dir);

  // The folder's ChunkStore when an earlier get prepared it; null
  // otherwise. Never touches the disk or the store.
  std::shared_ptr<const ChunkStore> find(std::string_view folder);

  // Drops the entry of a name (a folder's old name after a rename). A
  // ChunkStore still held by a caller lives on.
  void forget(std::string_view folder);

 private:
  struct State {
    std::map<std::string, std::shared_ptr<const ChunkStore>, std::less<>> by_name;
    // Every store directory prepared so far, by path.
    std::map<std::string, std::shared_ptr<const ChunkStore>, std::less<>> by_dir;
  };

  const std::string ns_dir_;
  Guarded<State> state_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_CHUNK_CACHE_H_
