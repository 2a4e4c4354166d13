// A chunk download's reply, the ChunkPack of the chunks asked for, made a
// block at a time for a ResumableStream.
//
// Its place is the record being written and how much of it went out, so a
// reader that stops holds the stream's few blocks and the lists, never a
// thread. A record that fits in what is left of a block is read whole and
// checked against its hash before it goes into the block; a larger one
// (or one that a block boundary cuts) goes out a piece at a time, its hash
// computed as it goes and checked with its last piece, which is left out of
// the body when the check fails: the reader never gets all of a wrong
// chunk. A chunk that is gone, damaged, or no longer the size the reply
// announced is an error, which cuts the body short once bytes went out
// (the Content-Length already sent cannot hold). The block being made when
// it is found goes with it, so that one found while the first block is
// made still fails the reply before its status is sent.
//
// A block is one cpu job's work, so its file reads are bounded
// (kBlockReads): a list of many small chunks goes out in shorter blocks
// rather than holding a core for thousands of opens. A chunk listed again
// within a block is copied from its earlier record there, already checked,
// instead of read again: a list that names one chunk a million times costs
// a read a block, not a read a record.
#ifndef TOLVO_SERVER_PACK_BLOCKS_H_
#define TOLVO_SERVER_PACK_BLOCKS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/blake3.h"
#include "protocol/id.h"
#include "server/body_stream.h"
#include "server/reply_room.h"
#include "store/chunks.h"
#include "util/error.h"

namespace tolvo::server {

class PackBlocks final : public BlockSource {
 public:
  // The most chunk files read for one block.
  static constexpr size_t kBlockReads = 512;

  // sizes holds each listed chunk's length as found before the reply
  // began. list_room is the room the lists took, held until the body ends
  // or its reader goes.
  PackBlocks(std::shared_ptr<const store::ChunkStore> chunks, std::shared_ptr<const std::vector<protocol::Hash>> hashes,
             std::shared_ptr<const std::vector<uint64_t>> sizes, size_t block_bytes,
             std::shared_ptr<ReplyRoom::Grant> list_room = nullptr);

  // Errors: the chunk store's read errors, "chunk {} is gone from the disk",
  // "chunk {} is {} bytes now, {} when the reply began", "chunk {} is
  // damaged on disk: its content does not match its hash"; block is then
  // left empty.
  Status next(std::string& block, size_t most) override;
  size_t held_bytes() const override;

 private:
  // Makes the next block, at most limit bytes.
  Status fill(std::string& block, size_t limit);
  // Appends the next piece of the record being written, at most room bytes.
  Status piece(std::string& block, size_t room);
  // Appends the record of hash from an earlier whole record of this block,
  // if one is remembered: true when it did.
  bool copy_earlier(std::string& block, const protocol::Hash& hash, uint64_t size);

  std::shared_ptr<const store::ChunkStore> chunks_;
  std::shared_ptr<const std::vector<protocol::Hash>> hashes_;
  std::shared_ptr<const std::vector<uint64_t>> sizes_;
  size_t block_bytes_;
  std::shared_ptr<ReplyRoom::Grant> list_room_;
  uint64_t left_ = 0;  // bytes of the body not yet made
  size_t record_ = 0;  // the record being written
  uint64_t at_ = 0;    // its bytes already made, its header's included
  protocol::Blake3Hasher hasher_;
  // Whole records of the block being made, by their hash's leading bits:
  // the offset of the record's header, plus one (0: none).
  std::array<uint32_t, 256> earlier_{};
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_PACK_BLOCKS_H_
