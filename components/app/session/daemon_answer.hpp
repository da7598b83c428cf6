// Reading a daemon answer's JSON body: one strict reader for every record the daemon sends back.
#pragma once

#include <string_view>

#include "components/core/prelude/error.hpp"
#include "platform/json/typed.hpp"

namespace zz::session {

// Protocol/ProtocolError "{method} {path} answered a body this client cannot read: {fault}; check
// /v1/schema for the daemon's protocol version", the reader's error as the cause.
Error unreadable_answer(std::string_view method, std::string_view path, json::ReadError cause);

template <class T>
Result<T> read_daemon_answer(std::string_view body, std::string_view method, std::string_view path) {
  auto read = json::read_document<T>(body);
  if (!read) return fail(unreadable_answer(method, path, std::move(read).error()));
  return std::move(*read);
}

}  // namespace zz::session
