// Reading a 2xx answer of the service into its wire record, strictly. A body that does not read is
// kind Platform: the request already succeeded, so nothing is retried, and the message carries
// what the reader said and the start of the body.
#pragma once

#include <string_view>

#include "components/app/control/model/image_wire.hpp"
#include "components/app/control/model/zizorir_wire.hpp"
#include "components/core/prelude/error.hpp"
#include "platform/json/read_error.hpp"
#include "platform/json/typed.hpp"

namespace zz::control {

// How many characters of an unreadable body the read error shows.
inline constexpr std::size_t kBodyExcerptChars = 512;

// The read error of `operation` for `body`, with the reader's error as its cause.
Error reply_read_error(std::string_view operation, std::string_view body, json::ReadError cause);

// Reads the whole body as one R; `operation` only names the operation in the error.
template <class R>
Result<R> read_reply(std::string_view operation, std::string_view body) {
  auto record = json::read_document<R>(body);
  if (!record) return fail(reply_read_error(operation, body, std::move(record).error()));
  return std::move(record).value();
}

// "GetZizorir" or "RunZizorir".
Result<ZizorirResponseWire> read_zizorir_response(std::string_view operation, std::string_view body);
Result<GetZizorirImageResponseWire> read_get_image_response(std::string_view body);
Result<ListImagesResponseWire> read_list_images_response(std::string_view body);
Result<ListImageVersionsResponseWire> read_list_image_versions_response(std::string_view body);
Result<ListImageBuildsResponseWire> read_list_image_builds_response(std::string_view body);

}  // namespace zz::control
