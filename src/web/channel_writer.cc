#include "web/channel_writer.h"

#include <utility>

namespace tolvo::web {

ChannelWriter::ChannelWriter(server::BodySink& sink) : sink_(sink) { buffer_.reserve(kBlock); }

Status ChannelWriter::write_all(std::string_view bytes) {
  if (bytes.empty()) return {};
  buffer_.append(bytes);
  return buffer_.size() >= kBlock ? flush() : Status{};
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
