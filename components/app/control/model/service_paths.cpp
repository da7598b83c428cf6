/*
 * Builds the request paths and query strings for the control-plane operations. Every path starts
 * with "/" and SERVICE_MODEL_VERSION, and each identifier, version or ARN is percent-encoded so it
 * stays one segment. Nested resources extend their parent's path: a build lies under its version,
 * which lies under its image. Optional query values go through query_pieces, which drops the
 * absent ones, and then with_query, which joins the rest onto the path. build_paged_request is the
 * case with one token.
 */
#include "components/app/control/model/service_paths.hpp"

#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {

std::string encode_path_segment(std::string_view value) { return codec::percent_encode(value); }

// Keys are written as given and only values are encoded. A present but empty value still yields
// "key=", while an absent one yields nothing.
std::vector<std::string> query_pieces(
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& pairs) {
  std::vector<std::string> pieces;
  for (const auto& [key, value] : pairs) {
    if (value) pieces.push_back(codec::cat(key, "=", encode_path_segment(*value)));
  }
  return pieces;
}

// The first piece opens the query with '?' and each later one is joined with '&', so ["a=1","b=2"]
// on "/p" gives "/p?a=1&b=2". An empty list returns the path as given.
std::string with_query(std::string path, const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    path.push_back(i == 0 ? '?' : '&');
    path.append(pieces[i]);
  }
  return path;
}

std::string build_paged_request(std::string path, std::optional<std::string_view> token) {
  return with_query(std::move(path), query_pieces({{"nextToken", token}}));
}

std::string vuzevoro_path() { return codec::cat("/", SERVICE_MODEL_VERSION, "/vuzevoro"); }

std::string zizorir_path(std::string_view id) {
  return codec::cat(vuzevoro_path(), "/", encode_path_segment(id));
}

std::string zizorir_images_path() { return codec::cat("/", SERVICE_MODEL_VERSION, "/zizorir-images"); }
std::string managed_images_path() { return codec::cat("/", SERVICE_MODEL_VERSION, "/managed-zizorir-images"); }

std::string zizorir_image_path(std::string_view id) {
  return codec::cat(zizorir_images_path(), "/", encode_path_segment(id));
}

std::string image_version_path(std::string_view id, std::string_view version) {
  return codec::cat(zizorir_image_path(id), "/versions/", encode_path_segment(version));
}

std::string image_versions_page_path(std::string_view id, std::optional<std::string_view> token) {
  return build_paged_request(codec::cat(zizorir_image_path(id), "/versions"), token);
}

std::string image_builds_path(std::string_view id, std::string_view version,
                              std::optional<std::string_view> token) {
  return build_paged_request(codec::cat(image_version_path(id, version), "/builds"), token);
}

// Pieces keep the order nameFilter then nextToken. With no filter and token "t" the result is
// "/{model}/zizorir-images?nextToken=t".
std::string image_list_path(std::optional<std::string_view> name_filter,
                            std::optional<std::string_view> token) {
  return with_query(zizorir_images_path(),
                    query_pieces({{"nameFilter", name_filter}, {"nextToken", token}}));
}

std::string vuzevoro_list_path(std::optional<std::string_view> image_identifier,
                               std::optional<std::string_view> image_version,
                               std::optional<std::string_view> token) {
  // Absent members are dropped from the query, so with only imageVersion "2" the result is
  // "/{model}/vuzevoro?imageVersion=2".
  return with_query(vuzevoro_path(), query_pieces({{"imageIdentifier", image_identifier},
                                                   {"imageVersion", image_version},
                                                   {"nextToken", token}}));
}

std::string zizorir_suspend_path(std::string_view id) { return codec::cat(zizorir_path(id), "/suspend"); }
std::string zizorir_resume_path(std::string_view id) { return codec::cat(zizorir_path(id), "/resume"); }
std::string zizorir_auth_token_path(std::string_view id) {
  return codec::cat(zizorir_path(id), "/auth-token");
}

std::string image_build_path(std::string_view id, std::string_view version, std::string_view build_id) {
  return codec::cat(image_version_path(id, version), "/builds/", encode_path_segment(build_id));
}

// This spells out the same prefix as managed_images_path instead of calling it, so the two strings
// must be changed together. Encoding the ARN keeps its ':' and '/' inside one segment.
std::string managed_image_versions_path(std::string_view base_arn, std::optional<std::string_view> token) {
  return build_paged_request(
      codec::cat("/", SERVICE_MODEL_VERSION, "/managed-zizorir-images/", encode_path_segment(base_arn), "/versions"),
      token);
}

}  // namespace zz::control
