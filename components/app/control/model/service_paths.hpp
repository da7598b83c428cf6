// How control-plane requests address their resources: the pinned model version that opens every
// path, the percent-encoding of identifiers and query values, and the path of each resource.
// Every builder is pure and returns an owned string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zz::control {

// The service model whose shapes this client follows; quoted by every validation and read error.
inline constexpr std::string_view SERVICE_MODEL_VERSION = "2025-09-09";

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte of the UTF-8 form as %XX (upper-case hex),
// "/" and space included, so that a value is always exactly one segment.
std::string encode_path_segment(std::string_view value);

// One "key=value" piece, value encoded, for each pair that has a value, in the pairs' order.
std::vector<std::string> query_pieces(
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& pairs);
// The path alone when there is no piece, else "{path}?{pieces joined by &}".
std::string with_query(std::string path, const std::vector<std::string>& pieces);
// The path unchanged without a token, else "{path}?nextToken={encoded token}".
std::string build_paged_request(std::string path, std::optional<std::string_view> token);

std::string vuzevoro_path();
std::string zizorir_path(std::string_view id);
std::string zizorir_images_path();
std::string managed_images_path();
std::string zizorir_image_path(std::string_view id);
std::string image_version_path(std::string_view id, std::string_view version);
std::string image_versions_page_path(std::string_view id, std::optional<std::string_view> token);
std::string image_builds_path(std::string_view id, std::string_view version,
                              std::optional<std::string_view> token);
std::string image_list_path(std::optional<std::string_view> name_filter,
                            std::optional<std::string_view> token);

// The paths the lifecycle, auth-token and build operations send to.
std::string vuzevoro_list_path(std::optional<std::string_view> image_identifier,
                               std::optional<std::string_view> image_version,
                               std::optional<std::string_view> token);
std::string zizorir_suspend_path(std::string_view id);
std::string zizorir_resume_path(std::string_view id);
std::string zizorir_auth_token_path(std::string_view id);
std::string image_build_path(std::string_view id, std::string_view version, std::string_view build_id);
// "/{model}/managed-zizorir-images/{arn as one segment}/versions", paged.
std::string managed_image_versions_path(std::string_view base_arn, std::optional<std::string_view> token);

}  // namespace zz::control
