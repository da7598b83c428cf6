/*
 * Builds the error for a 2xx body that does not read as its record, and gives each reply its typed
 * reader. Each reader is a call of read_reply with the operation name fixed. The error is kind
 * Platform and quotes the reader's message, the service model version and the start of the body
 * through json::utf8_lossy_prefix, so a body of invalid UTF-8 still prints.
 */
#include "components/app/control/model/read_reply.hpp"

#include "components/app/control/model/service_paths.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::control {

Error reply_read_error(std::string_view operation, std::string_view body, json::ReadError cause) {
  // cause.text() is evaluated while the message is built, before with_source takes cause by move.
  return Error(ErrorKind::Platform,
               codec::cat("could not read the ", operation, " response (", cause.text(),
                          "). The service model for ", SERVICE_MODEL_VERSION,
                          " is what this client's shapes are transcribed from, so a member that has "
                          "moved is a drift-gate failure rather than a transport bug. Body: ",
                          json::utf8_lossy_prefix(body, kBodyExcerptChars)))
      .with_source(std::move(cause));
}

// The operation is passed through, because one record shape answers both GetZizorir and
// RunZizorir.
Result<ZizorirResponseWire> read_zizorir_response(std::string_view operation, std::string_view body) {
  return read_reply<ZizorirResponseWire>(operation, body);
}

Result<GetZizorirImageResponseWire> read_get_image_response(std::string_view body) {
  return read_reply<GetZizorirImageResponseWire>("GetZizorirImage", body);
}

Result<ListImagesResponseWire> read_list_images_response(std::string_view body) {
  return read_reply<ListImagesResponseWire>("ListZizorirImages", body);
}

Result<ListImageVersionsResponseWire> read_list_image_versions_response(std::string_view body) {
  return read_reply<ListImageVersionsResponseWire>("ListZizorirImageVersions", body);
}

Result<ListImageBuildsResponseWire> read_list_image_builds_response(std::string_view body) {
  return read_reply<ListImageBuildsResponseWire>("ListZizorirImageBuilds", body);
}

}  // namespace zz::control
