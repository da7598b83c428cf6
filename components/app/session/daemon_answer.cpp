/*
 * Builds the Protocol error returned when a daemon answer's JSON body cannot be read, naming the
 * request and keeping the reader's error as its source.
 */
#include "components/app/session/daemon_answer.hpp"

#include "platform/codec/text.hpp"

namespace zz::session {

Error unreadable_answer(std::string_view method, std::string_view path, json::ReadError cause) {
  std::string message = codec::cat(method, " ", path, " answered a body this client cannot read: ", cause.text(),
                                   "; check /v1/schema for the daemon's protocol version");
  return Error(ErrorKind::Protocol, WireKind::ProtocolError, std::move(message)).with_source(std::move(cause));
}

}  // namespace zz::session
