#include "components/app/session/exec_stream.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "components/app/session/request_road.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/typed.hpp"
#include "platform/runtime/sleep.hpp"

namespace zz::session {
namespace asio = boost::asio;
namespace {

// The frames' JSON as the daemon writes it.
struct OutputWire {
  std::string stream;
  std::uint64_t offset = 0;
  json::StringInPlace output;  // tens of KiB of base64, decoded from the frame where it lies
};
struct ExitWire {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  bool truncated = false;
  bool writers_may_be_alive = false;
  std::uint64_t offset = 0;
};

// An event is one JSON object; the typed reader would also take its positional array form.
template <class T>
std::optional<T> read_event_object(std::string_view data) {
  const std::size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data[first] != '{') return std::nullopt;
  auto read = json::read_document<T>(data);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A chunk decoded straight into storage of its own. A string would be zero-filled first: a pass
// over memory that the thread consuming the chunks has just read and freed, which cost as much as
// the decode itself.
std::optional<Bytes> decode_output(std::string_view text) {
  const std::size_t room = codec::base64_decoded_size_max(text.size());
  std::shared_ptr<char[]> storage = std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(room, 1));
  auto written = codec::base64_decode_into(text, storage.get());
  if (!written) return std::nullopt;
  auto* data = reinterpret_cast<unsigned char*>(storage.get());
  return Bytes::lent(std::move(storage), nullptr, data, *written);
}

std::optional<OutputSide> side_named(std::string_view name) {
  if (name == "stdout") return OutputSide::Stdout;
  if (name == "stderr") return OutputSide::Stderr;
  return std::nullopt;
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

Error undecodable_output(std::uint64_t offset) {
  return Error(ErrorKind::Protocol, WireKind::ProtocolError,
               codec::cat("an output event at offset ", offset,
                          " carried undecodable base64, so those bytes cannot be delivered: not standard padded base64 "
                          "(a character outside the alphabet, missing padding or non-zero trailing bits)"));
}

// What standard padded base64 of this length and ending decodes to.
std::size_t base64_size(std::string_view text) {
  std::size_t size = codec::base64_decoded_size_max(text.size());
  if (text.ends_with("==")) return size - 2;
  if (text.ends_with('=')) return size - 1;
  return size;
}

// An output event exactly as the daemon writes it, {"stream":"stdout","offset":N,"output":"..."}
// with nothing else around it but trailing white space, read without the JSON reader's scan of
// the base64 (tens of KiB a frame) or any search through it: the decoder checks every character
// of it anyway. Anything else, an escape in the base64 included, is left to the JSON reader.
// `text` is the base64, left undecoded when `decode` is false: then it is checked to decode (one
// pass, and base64 holds no quote or backslash, so it is a JSON string as it stands). Text that
// does not is left to the JSON reader too, which reads its escapes or finds it undecodable: an
// event left encoded always decodes, and undecodable output fails the stream where it stands
// whether the stream decodes or not.
std::optional<OutputEvent> read_output_as_written(std::string_view data, bool decode, std::string_view* text_out) {
  OutputEvent event;
  if (!take(data, R"({"stream":"std)")) return std::nullopt;
  if (take(data, R"(out",)")) {
    event.stream = OutputSide::Stdout;
  } else if (take(data, R"(err",)")) {
    event.stream = OutputSide::Stderr;
  } else {
    return std::nullopt;
  }
  if (!take(data, R"("offset":)")) return std::nullopt;
  const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), event.offset);
  const auto digits = static_cast<std::size_t>(end - data.data());
  if (ec != std::errc() || (data[0] == '0' && digits > 1)) return std::nullopt;  // JSON has no leading zeros
  data.remove_prefix(digits);
  if (!take(data, R"(,"output":")")) return std::nullopt;
  // The base64 runs to the `"}` that ends the object, found from the end: a quote or a backslash
  // inside it is no base64 digit, so the decoder refuses it and the JSON reader takes over.
  const std::size_t last = data.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return std::nullopt;
  data = data.substr(0, last + 1);
  if (!data.ends_with(R"("})")) return std::nullopt;
  const std::string_view text = data.substr(0, data.size() - 2);
  if (!decode) {
    if (!codec::base64_decodes(text)) return std::nullopt;
    *text_out = text;
    return event;
  }
  auto bytes = decode_output(text);
  if (!bytes) return std::nullopt;  // the JSON reader says what is wrong, or reads the escapes
  event.bytes = std::move(*bytes);
  return event;
}

}  // namespace
}  // namespace zz::session

template <>
struct zz::json::RecordShape<zz::session::OutputWire> {
  using R = zz::session::OutputWire;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto members =
      std::make_tuple(member("stream", &R::stream), member("offset", &R::offset), member("output", &R::output));
};

template <>
struct zz::json::RecordShape<zz::session::GapEvent> {
  using R = zz::session::GapEvent;
  static constexpr std::string_view name = "GapEvent";
  static constexpr auto members = std::make_tuple(member("from", &R::from), member("to", &R::to));
};

template <>
struct zz::json::RecordShape<zz::session::ExitWire> {
  using R = zz::session::ExitWire;
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto members =
      std::make_tuple(member("exit_code", &R::exit_code), member("signal", &R::signal),
                      member_or_default("timed_out", &R::timed_out), member("truncated", &R::truncated),
                      member("writers_may_be_alive", &R::writers_may_be_alive), member("offset", &R::offset));
};

namespace zz::session {

std::string_view output_side_name(OutputSide side) { return side == OutputSide::Stdout ? "stdout" : "stderr"; }

std::size_t output_size(const OutputEvent& event) {
  return event.base64.size() == 0 ? event.bytes.size() : base64_size(event.base64.view());
}

Result<void> decode_output_into(const OutputEvent& event, char* out) {
  auto written = codec::base64_decode_into(event.base64.view(), out);
  if (!written || *written != output_size(event)) return fail(undecodable_output(event.offset));
  return {};
}

std::optional<Result<ExecEvent>> read_exec_event_encoded(const SseFrame& frame, const SseReader& reader) {
  if (frame.event == "output") {
    std::string_view text;
    if (auto as_written = read_output_as_written(frame.data, false, &text)) {
      if (auto holder = reader.holder_of(text)) {
        auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
        as_written->base64 = Bytes::lent(std::shared_ptr<void>(std::move(holder), data), nullptr, data, text.size());
      } else {
        as_written->base64 = Bytes(std::string(text));
      }
      return Result<ExecEvent>(std::move(*as_written));
    }
  }
  return read_exec_event(frame);
}

std::optional<Result<ExecEvent>> read_exec_event(const SseFrame& frame) {
  if (frame.event == "output") {
    if (auto as_written = read_output_as_written(frame.data, true, nullptr)) {
      return Result<ExecEvent>(std::move(*as_written));
    }
    auto wire = read_event_object<OutputWire>(frame.data);
    if (!wire) return std::nullopt;
    auto side = side_named(wire->stream);
    if (!side) return std::nullopt;
    auto bytes = decode_output(wire->output.text());
    if (!bytes) return Result<ExecEvent>(fail(undecodable_output(wire->offset)));
    return Result<ExecEvent>(OutputEvent{*side, wire->offset, std::move(*bytes), {}});
  }
  if (frame.event == "gap") {
    auto gap = read_event_object<GapEvent>(frame.data);
    if (!gap) return std::nullopt;
    return Result<ExecEvent>(*gap);
  }
  if (frame.event == "exit") {
    auto wire = read_event_object<ExitWire>(frame.data);
    if (!wire) return std::nullopt;
    return Result<ExecEvent>(ExitEvent{wire->exit_code, wire->signal, wire->offset, wire->timed_out, wire->truncated,
                                       wire->writers_may_be_alive});
  }
  return std::nullopt;
}

namespace {
constexpr std::size_t kItemOverhead = 64;
}  // namespace

std::size_t item_weight(const Result<ExecEvent>& item) {
  if (!item) return kItemOverhead;
  const auto* output = std::get_if<OutputEvent>(&*item);
  return kItemOverhead + (output ? output_size(*output) : 0);
}

std::size_t item_weight(const Result<OutputEvent>& item) { return kItemOverhead + (item ? output_size(*item) : 0); }

TimeSpan reconnect_backoff(std::uint32_t drops) {
  static constexpr std::uint64_t kMillis[] = {250, 500, 1000, 2000, 4000};
  return TimeSpan::from_millis(kMillis[std::min<std::uint32_t>(drops == 0 ? 0 : drops - 1, 4)]);
}

// Each read asks for this much room: about eleven frames of 16 KiB of output each.
constexpr std::size_t kReadRoom = 256 * 1024;

struct ExecEventStream::Connection {
  std::shared_ptr<ChunkStream> body;
  SseReader reader;
  // The frames the last read completed, views into the reader: each is decoded when its turn
  // comes, and the next read happens once they are all used.
  std::vector<SseFrame> frames;
  std::size_t next_frame = 0;
};

ExecEventStream::ExecEventStream(ExecRef exec, ExecStreamSettings settings)
    : exec_(std::move(exec)), settings_(settings), offset_(settings.offset) {}
ExecEventStream::ExecEventStream(ExecEventStream&&) noexcept = default;
ExecEventStream& ExecEventStream::operator=(ExecEventStream&&) noexcept = default;
ExecEventStream::~ExecEventStream() = default;

ExecEventStream stream_exec_events(ExecRef exec, ExecStreamSettings settings) {
  return ExecEventStream(std::move(exec), settings);
}

std::optional<Result<ExecEvent>> ExecEventStream::produce(Result<ExecEvent> item) {
  if (!item) {
    state_ = State::Done;
    connection_.reset();
  }
  return std::optional<Result<ExecEvent>>(std::move(item));
}

std::optional<Result<ExecEvent>> ExecEventStream::dropped(std::optional<Error> failure) {
  // Every drop since the stream began counts, whatever came before it: a proxy that cuts each
  // connection after one event, or one that answers and then says nothing, must end the stream.
  connection_.reset();
  if (failure && (failure->kind != ErrorKind::Retryable || !settings_.reconnect)) {
    return produce(fail(std::move(*failure)));
  }
  if (!settings_.reconnect) {
    state_ = State::Done;
    return std::nullopt;
  }
  ++drops_;
  state_ = State::Connect;
  return std::nullopt;
}

asio::awaitable<std::optional<Result<ExecEvent>>> ExecEventStream::connect() {
  if (drops_ > 0) {
    if (drops_ > settings_.max_reconnects) {
      co_return produce(fail(Error(ErrorKind::Retryable,
                                   codec::cat("the stream of ", exec_.exec_id, " dropped ", drops_,
                                              " times without an exit event; last good offset ", offset_))));
    }
    auto waiting = rt::sleep(reconnect_backoff(drops_));
    co_await std::move(waiting);
  }
  DaemonRequest request = daemon_request_new("GET", exec_path(exec_.exec_id, codec::cat("/stream?offset=", offset_)));
  request.headers.emplace_back("accept", "text/event-stream");
  auto sending = send_daemon_streaming(exec_.session, std::move(request), settings_.idle_timeout);
  Result<DaemonResponse> answer = co_await std::move(sending);
  if (!answer) co_return dropped(std::move(answer).error());
  connection_ = std::make_unique<Connection>();
  connection_->body = std::move(answer->chunks);
  state_ = State::Streaming;
  co_return std::nullopt;
}

asio::awaitable<std::optional<Result<ExecEvent>>> ExecEventStream::next() {
  for (;;) {
    if (state_ == State::Done) co_return std::nullopt;
    if (state_ == State::Connect) {
      if (before_wait_) before_wait_();
      auto connecting = connect();
      std::optional<Result<ExecEvent>> item = co_await std::move(connecting);
      if (item) co_return item;
      continue;
    }
    Connection& c = *connection_;
    if (c.next_frame == c.frames.size()) {
      if (!c.body) {
        if (auto item = dropped(std::nullopt)) co_return item;
        continue;
      }
      if (before_wait_) before_wait_();
      auto reading = c.body->read_some(c.reader.room(kReadRoom));
      Result<std::size_t> received = co_await std::move(reading);
      if (!received) {
        if (auto item = dropped(std::move(received).error())) co_return item;
        continue;
      }
      if (*received == 0) {
        if (auto item = dropped(std::nullopt)) co_return item;
        continue;
      }
      auto frames = parse_sse_received(c.reader, *received);
      if (!frames) co_return produce(fail(std::move(frames).error()));
      c.frames = std::move(*frames);
      c.next_frame = 0;
      continue;
    }
    const SseFrame& frame = c.frames[c.next_frame++];
    std::optional<Result<ExecEvent>> read =
        settings_.leave_output_encoded ? read_exec_event_encoded(frame, c.reader) : read_exec_event(frame);
    if (!read) continue;
    if (!*read) co_return produce(std::move(*read));
    ExecEvent& event = **read;
    if (auto* output = std::get_if<OutputEvent>(&event)) {
      offset_ = std::max(offset_, output->offset + output_size(*output));
    } else if (auto* gap = std::get_if<GapEvent>(&event)) {
      offset_ = std::max(offset_, gap->to);
      if (settings_.error_on_gap) {
        co_return produce(fail(Error(ErrorKind::Platform, WireKind::OutputGap,
                                     codec::cat("output bytes [", gap->from, ", ", gap->to, ") are unrecoverable"))));
      }
    } else {
      state_ = State::Done;
      connection_.reset();
    }
    co_return std::move(read);
  }
}

}  // namespace zz::session
