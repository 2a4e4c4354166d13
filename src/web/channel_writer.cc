#include "web/channel_writer.h"

#include <algorithm>
#include <utility>

namespace tolvo::web {

ChannelWriter::ChannelWriter(server::BodySink& sink) : sink_(sink) { buffer_.reserve(kBlock); }

Status ChannelWriter::write_all(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Top up what waits to a whole block first.
  if (!buffer_.empty()) {
    const size_t take = std::min(bytes.size(), kBlock - buffer_.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (buffer_.size() < kBlock) return {};
    if (auto st = flush(); !st) return st;
  }
  // A large write (a whole chunk) leaves in blocks of 256 KiB: a block of
  // its own size would let each waiting download hold eight chunks.
  while (bytes.size() >= kBlock) {
    buffer_.assign(bytes.substr(0, kBlock));
    bytes.remove_prefix(kBlock);
    if (auto st = flush(); !st) return st;
  }
  buffer_.append(bytes);
  return {};
}

Status ChannelWriter::flush() {
  if (buffer_.empty()) return {};
  // The memory of a block the connection has written serves the next one.
  std::string next = sink_.spare();
  next.clear();
  next.reserve(kBlock);
  std::swap(next, buffer_);
  return sink_.send(std::move(next));
}

bool is_broken_pipe(const Error& error) { return server::is_reader_gone(error); }

}  // namespace tolvo::web
