// The byte writer through which a blocking job that holds its thread
// streams a reply body (downloads are made by resumable producers instead,
// see kStreamBlock below): bytes
// leave in blocks of 256 KiB (the last may be shorter) through the reply's
// bounded channel, so a client is sent few large writes, a slow one holds
// the job back (its sends wait while the channel is full) instead of
// letting it read ahead, and a waiting download holds at most the channel's
// blocks, this writer's one and the chunk being read.
#ifndef TOLVO_WEB_CHANNEL_WRITER_H_
#define TOLVO_WEB_CHANNEL_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "server/body_stream.h"
#include "util/error.h"
#include "web/file_bytes.h"

namespace tolvo::web {

// Blocks a download's channel holds at most.
inline constexpr size_t kChannelBlocks = 8;

// A download made block by block (server::ResumableStream), in the
// server's block size.
using server::kStreamBlock;
using server::kStreamBlocks;

class ChannelWriter : public ByteWriter {
 public:
  static constexpr size_t kBlock = 262'144;

  explicit ChannelWriter(server::BodySink& sink);

  // Appends bytes, sending every whole block of 256 KiB as it fills (a large
  // write is cut into blocks). Fails once the reader is gone.
  Status write_all(std::string_view bytes) override;
  // Sends what waits, if anything.
  Status flush() override;

 private:
  server::BodySink& sink_;
  std::string buffer_;
};

// Whether the error only says that the client went away: nothing to report.
bool is_broken_pipe(const Error& error);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_CHANNEL_WRITER_H_
