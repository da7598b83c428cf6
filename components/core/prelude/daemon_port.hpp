// The port through which a daemon session puts a request on the wire. The system's implementation
// is HTTP to the endpoint (edges); a session test hands in a fake. The transport knows nothing of
// tokens or of what a status means: it sends the headers it is given and returns every status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/body_sink.hpp"
#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/body_source.hpp"

namespace zz {

struct DaemonRequest {
  const char* method = "GET";  // a standard method name
  std::string path;            // absolute, with query; segments already percent-encoded
  // The daemon's endpoint as the session holds it when it sends, so that a request follows the VM
  // to a new endpoint after a resume; empty: the endpoint the transport was built with.
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty: no body
  // A body too large to copy (an upload): pieces the caller keeps alive until the send completes.
  // Used when `body` is empty.
  std::vector<std::string_view> borrowed_body;
  // A body made while it is sent (a tree packed as it goes), used when both of the above are empty.
  std::shared_ptr<net::BodySource> body_source;
  std::optional<TimeSpan> timeout;  // replaces the session's request timeout
  // A file or tree transfer, bounded by progress instead of by a whole deadline: the timeout covers
  // proxy authentication, connecting and the answer's head (an upload's from its last byte), then
  // each piece of the body either way.
  bool transfer = false;
  // A 2xx answer whose body declares its length writes it here, not into DaemonResponse::body; a
  // body of undeclared length (and any other answer's) still comes as the string.
  std::shared_ptr<BodySink> body_sink;
  // A 2xx body, of declared length or not, handed here piece by piece as it arrives (within the
  // same cap), not into DaemonResponse::body. Used when there is no body_sink.
  std::shared_ptr<BodyStream> body_stream;
};

// What a request that outlived its deadline (its proxy authentication included) fails with,
// whichever of the request road and the transport saw it first.
inline Error request_overran(std::string_view method, std::string_view path) {
  return Error(ErrorKind::Retryable, WireKind::Transport,
               codec::cat(method, " ", path, " exceeded its request timeout (including proxy authentication)"));
}

// The body of a streamed answer. After the end or an error it reads as ended.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // Some of the body's next bytes, written into `into` (not empty), which stays alive and untouched
  // until the read completes: how many; 0 at the end. The reader chooses where the bytes go, so a
  // long stream is not copied from one buffer to the next.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) = 0;
};

struct DaemonResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last of a repeated name
  std::string body;
  std::shared_ptr<ChunkStream> chunks;  // send_streaming only
};

class DaemonTransport {
 public:
  virtual ~DaemonTransport() = default;
  // The answer with its whole body.
  virtual boost::asio::awaitable<Result<DaemonResponse>> send(DaemonRequest request) = 0;
  // The answer as soon as its head arrived (which must happen within `silence`); a 2xx body then
  // comes through `chunks`, each piece within `silence` of the last. Any other status comes with
  // its (capped) body read and an exhausted stream.
  virtual boost::asio::awaitable<Result<DaemonResponse>> send_streaming(DaemonRequest request, TimeSpan silence) = 0;
  // True when `send` ends a request whose body ends in the answer (no sink, stream or source) at
  // its `timeout` itself, answering with the request road's own "exceeded its request timeout"
  // error: the road then sends from the thread that runs the call, without racing the send
  // against a timer of its own.
  virtual bool keeps_deadline() const { return false; }
};

}  // namespace zz
