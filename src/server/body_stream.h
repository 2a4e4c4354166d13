// A reply body made by a blocking job and sent as it is made.
//
// The producer runs on the blocking pool and sends blocks of bytes into a
// bounded channel; the connection takes them out and writes them. The
// channel holds at most `capacity` blocks, counting the one the connection
// is writing, so a slow client holds the producer back instead of letting it
// read ahead, and a stream's memory is bounded by its capacity.
//
// The producer starts when the connection first asks for bytes, so a reply
// that is never sent (HEAD, a request cut short) costs no work. Dropping the
// stream (the client went away, the reply was not sent, shutdown) releases
// the producer at once: its next send fails with the "reader went away"
// error.
//
// A producer that fails after the status went out cannot change the reply:
// the stream ends with an error, so the connection closes with the body cut
// short (never a complete-looking one), and "error: a download ended short: "
// and the chain are written to standard error. When the client went away
// first nothing is written.
#ifndef TOLVO_SERVER_BODY_STREAM_H_
#define TOLVO_SERVER_BODY_STREAM_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/blocking_pool.h"
#include "server/http.h"
#include "util/error.h"

namespace tolvo::server {

// The producer's end of a stream. Used on the producer's thread only.
class BodySink {
 public:
  struct Shared;
  explicit BodySink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Sends block as the next bytes of the body, waiting while the channel is
  // full; an empty block is not sent. Fails with reader_gone() once the
  // stream was dropped.
  Status send(std::string block);
  // The memory of a block already written, for the next one (an empty
  // string when there is none); its contents are unspecified.
  std::string spare();
  // Whether the stream was dropped: nobody will read what is sent.
  bool reader_gone() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// What the producer does: sends the body's blocks, then returns. An error it
// returns ends the body short.
using BodyProducer = std::function<Status(BodySink& sink)>;

// A stream for Response::stream, whose producer runs as one job on pool.
std::shared_ptr<BodyStream> make_body_stream(std::shared_ptr<BlockingPool> pool, BodyProducer producer,
                                             size_t capacity);

// The error a send gives once the stream was dropped, and how to tell it.
Error reader_gone_error();
bool is_reader_gone(const Error& error);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BODY_STREAM_H_
