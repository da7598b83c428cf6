// An exec's output as events, read from the daemon's server-sent event stream. A connection that
// drops, falls silent or fails retryably is replaced by one that resumes at the last good offset,
// after a backoff, until the reconnect budget is spent; the exit event ends the stream. The stream
// only reads: it never kills, feeds or acknowledges the exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/exec.hpp"
#include "components/app/session/sse.hpp"
#include "components/core/prelude/bytes.hpp"

namespace zz::session {

enum class OutputSide : std::uint8_t { Stdout, Stderr };

// "stdout", "stderr".
std::string_view output_side_name(OutputSide side);

struct OutputEvent {
  OutputSide stream = OutputSide::Stdout;
  std::uint64_t offset = 0;  // of the first byte, in the one offset space both sides share
  Bytes bytes;  // decoded into storage of its own, never zero-filled first
  // The output still in base64 when the stream was asked to leave decoding to whoever takes the
  // event (`bytes` is empty then), checked to decode: see decode_output_into.
  Bytes base64;
};

// The output's size in bytes, decoded or not (for base64, what standard padded text decodes to).
std::size_t output_size(const OutputEvent& event);

// Decodes an event's base64 into `out`, which has output_size(event) bytes of room: the failure
// of undecodable output otherwise (which an event the stream left encoded never carries).
Result<void> decode_output_into(const OutputEvent& event, char* out);

// Bytes [from, to) are gone for good; `to` is where a reader resumes.
struct GapEvent {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

struct ExitEvent {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::uint64_t offset = 0;  // the total published, not a resume position
  bool timed_out = false;
  bool truncated = false;
  bool writers_may_be_alive = false;
};

using ExecEvent = std::variant<OutputEvent, GapEvent, ExitEvent>;

// How much decoded output a task reading the stream for someone else may gather ahead of its
// reader before it waits: one hand-over carries up to this much, so the reader is woken once per
// batch of events rather than once per event, while a reader that stops reading stops the stream
// after a bounded amount.
inline constexpr std::size_t kOutputReadAhead = 256 * 1024;

// What an item weighs against that bound: its output bytes, and a little for any item, so that a
// run of items without output is bounded too.
std::size_t item_weight(const Result<ExecEvent>& item);
std::size_t item_weight(const Result<OutputEvent>& item);

struct ExecStreamSettings {
  std::uint64_t offset = 0;
  bool reconnect = true;
  std::uint32_t max_reconnects = 20;
  bool error_on_gap = false;
  TimeSpan idle_timeout = TimeSpan::from_secs(60);
  // Output events keep their base64 (OutputEvent::base64) for the reader to decode where the
  // bytes are wanted, rather than this stream decoding them into storage of their own.
  bool leave_output_encoded = false;
};

// Nothing (an unknown or malformed frame, skipped), an event, or the failure of undecodable output.
std::optional<Result<ExecEvent>> read_exec_event(const SseFrame& frame);
// The same leaving output in base64, checked to decode (undecodable output is the same failure):
// a view of `reader`'s storage, which it keeps from being written again while the event lives (a
// copy when the frame's text lies elsewhere).
std::optional<Result<ExecEvent>> read_exec_event_encoded(const SseFrame& frame, const SseReader& reader);

// The wait before reconnecting after the `drops`-th drop (drops >= 1).
TimeSpan reconnect_backoff(std::uint32_t drops);

class ExecEventStream {
 public:
  ExecEventStream(ExecRef exec, ExecStreamSettings settings);
  ExecEventStream(ExecEventStream&&) noexcept;
  ExecEventStream& operator=(ExecEventStream&&) noexcept;
  ~ExecEventStream();

  // The next item; nothing once the stream has ended. After an exit event or a failure the stream
  // has ended. The stream must outlive the returned awaitable.
  boost::asio::awaitable<std::optional<Result<ExecEvent>>> next();

  // The last good offset: where a reconnect resumes.
  std::uint64_t offset() const { return offset_; }

  // Calls `hook` whenever next() is about to wait on the daemon (to connect, to back off before a
  // reconnect, or to read), so that whoever the stream feeds can hand over what it has gathered
  // before the wait rather than after it.
  void before_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }

 private:
  struct Connection;
  enum class State : std::uint8_t { Connect, Streaming, Done };

  boost::asio::awaitable<std::optional<Result<ExecEvent>>> connect();
  // A lost connection: the failure produced (and the stream done) unless a reconnect replaces it.
  std::optional<Result<ExecEvent>> dropped(std::optional<Error> failure);
  std::optional<Result<ExecEvent>> produce(Result<ExecEvent> item);

  ExecRef exec_;
  ExecStreamSettings settings_;
  State state_ = State::Connect;
  std::uint64_t offset_;
  std::uint32_t drops_ = 0;  // every connection lost since the stream began; never reset
  std::unique_ptr<Connection> connection_;
  std::function<void()> before_wait_;
};

// A stream in its first state: nothing is sent until the first next().
ExecEventStream stream_exec_events(ExecRef exec, ExecStreamSettings settings);

}  // namespace zz::session
