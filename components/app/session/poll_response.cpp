/*
 * Reads a daemon exec record in one of two strictness modes. Each result key is decoded into a
 * Lenient, which records whether the key was present and whether its value had the expected JSON
 * kind instead of failing the whole document. read_record then uses those flags to decide whether
 * the record carries an Outcome and, in strict mode, whether a mistyped key fails the read.
 * exec_id and phase stay required and fail the read as usual.
 */
#include "components/app/session/poll_response.hpp"

namespace zz::session {
namespace {

// One result key as read: absent, present with its type, or present with another.
template <class T>
struct Lenient {
  // False in a default-built value, which is what a member_or_default key keeps when the body
  // lacks it.
  bool present = false;
  bool well_typed = false;
  T value{};
};

struct WireRecord {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
  Lenient<std::string> stdout_text;
  Lenient<std::string> stderr_text;
  Lenient<bool> truncated;
  Lenient<bool> writers_may_be_alive;
  Lenient<std::optional<std::int32_t>> exit_code;
  Lenient<std::optional<std::int32_t>> signal;
  Lenient<bool> timed_out;
};

// True unless the key was present with the wrong kind.
template <class T>
bool well_typed_or_absent(const Lenient<T>& k) {
  return !k.present || k.well_typed;
}

template <class T>
bool complete(const Lenient<T>& k) {
  return k.present && k.well_typed;
}

enum class Strictness { Lenient, Strict };

json::Read<PollResponse> read_record(std::string_view body, Strictness strictness);

}  // namespace
}  // namespace zz::session

namespace zz::json {

// A mistyped value is skipped with skip_value rather than failing, so the cursor still moves past
// it and the rest of the document reads. Malformed JSON still fails through ZZ_TRY.
template <class T>
struct Decoder<session::Lenient<T>> {
  static std::string expected() { return Decoder<T>::expected(); }

  static Read<session::Lenient<T>> read(Cursor& c) {
    session::Lenient<T> out;
    out.present = true;
    const Kind kind = ZZ_TRY(c.peek());
    if (!fits(kind)) {
      ZZ_CHECK(c.skip_value());
      return out;
    }
    if (kind == Kind::Number) {
      // A number token that reads is a value-level question: an out-of-range integer only makes
      // this key mistyped.
      const NumberToken n = ZZ_TRY(c.read_number());
      Cursor alone(n.text);
      // The token text is decoded on its own cursor, so a failure here leaves well_typed false
      // without touching the outer cursor; e.g. exit_code 3000000000 does not fit int32 and only
      // marks the key mistyped.
      auto value = Decoder<T>::read(alone);
      if (value) {
        out.value = std::move(*value);
        out.well_typed = true;
      }
      return out;
    }
    out.value = ZZ_TRY(Decoder<T>::read(c));
    out.well_typed = true;
    return out;
  }

 private:
  // Every other T, here the optional int32 keys, accepts a number or null; null decodes at the
  // general read below.
  static bool fits(Kind kind) {
    if constexpr (std::is_same_v<T, std::string>) {
      return kind == Kind::String;
    } else if constexpr (std::is_same_v<T, bool>) {
      return kind == Kind::Boolean;
    } else {
      return kind == Kind::Number || kind == Kind::Null;
    }
  }
};

template <>
struct RecordShape<session::WireRecord> {
  using R = session::WireRecord;
  static constexpr std::string_view name = "PollResponse";
  static constexpr auto members = std::make_tuple(
      member("exec_id", &R::exec_id), member("phase", &R::phase), member_or_default("stdout", &R::stdout_text),
      member_or_default("stderr", &R::stderr_text), member_or_default("truncated", &R::truncated),
      member_or_default("writers_may_be_alive", &R::writers_may_be_alive),
      member_or_default("exit_code", &R::exit_code), member_or_default("signal", &R::signal),
      member_or_default("timed_out", &R::timed_out));
};

}  // namespace zz::json

namespace zz::session {
namespace {

json::Read<PollResponse> read_record(std::string_view body, Strictness strictness) {
  const WireRecord w = ZZ_TRY(json::read_document<WireRecord>(body));
  PollResponse out{w.exec_id, w.phase, std::nullopt};
  // Absent optional keys keep their defaults: exit_code and signal none, timed_out false.
  const bool all_typed = well_typed_or_absent(w.stdout_text) && well_typed_or_absent(w.stderr_text) &&
                         well_typed_or_absent(w.truncated) && well_typed_or_absent(w.writers_may_be_alive) &&
                         well_typed_or_absent(w.exit_code) && well_typed_or_absent(w.signal) &&
                         well_typed_or_absent(w.timed_out);
  // Example: stdout is a string but stderr is absent, so there is no outcome, yet the record still
  // reads. If stdout were a number instead, all_typed would be false: the lenient read drops the
  // outcome and the strict read fails.
  const bool required = complete(w.stdout_text) && complete(w.stderr_text) && complete(w.truncated) &&
                        complete(w.writers_may_be_alive);
  if (!all_typed && strictness == Strictness::Strict) {
    json::Cursor at_end(body);
    return unexpected(at_end.error("a result key of the acknowledged record has the wrong type"));
  }
  if (all_typed && required) {
    out.outcome = Outcome{w.stdout_text.value, w.stderr_text.value, w.truncated.value, w.writers_may_be_alive.value,
                          w.exit_code.value, w.signal.value, w.timed_out.value};
  }
  return out;
}

}  // namespace

json::Read<PollResponse> read_poll_response(std::string_view body) { return read_record(body, Strictness::Lenient); }

json::Read<PollResponse> read_ack_response(std::string_view body) { return read_record(body, Strictness::Strict); }

}  // namespace zz::session
