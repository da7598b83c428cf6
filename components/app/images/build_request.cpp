/*
 * Builds ImageBuildRequest values. new_image_build_request sets the four required fields and
 * leaves the struct's defaults. build_request_from_kwargs starts from that request and lays each
 * given keyword over it.
 */
#include "components/app/images/build_request.hpp"

namespace zz::images {

ImageBuildRequest new_image_build_request(std::string name, std::string binary, std::string code_artifact_uri,
                                          std::string build_role_arn) {
  ImageBuildRequest r;
  r.name = std::move(name);
  r.binary = std::move(binary);
  r.code_artifact_uri = std::move(code_artifact_uri);
  r.build_role_arn = std::move(build_role_arn);
  return r;
}

ImageBuildRequest build_request_from_kwargs(BuildImageKeywords k, std::optional<ProjectFiles> project_files) {
  ImageBuildRequest r = new_image_build_request(std::move(k.name), std::move(k.binary), std::move(k.code_artifact_uri),
                                                std::move(k.build_role_arn));
  // Keywords whose request field has a default overwrite it only when present. Plain optional
  // fields such as base_image_version are moved over as they are, so an absent keyword stays
  // absent.
  if (k.size) r.size = *k.size;
  if (k.base_image) r.base_image = std::move(*k.base_image);
  r.base_image_version = std::move(k.base_image_version);
  r.dockerfile = std::move(k.dockerfile);
  r.repair_guest_identity = k.repair_guest_identity;
  r.inherit_workdir = k.inherit_workdir;
  if (k.run_hook_timeout) r.run_hook_timeout = *k.run_hook_timeout;
  if (k.build_hook_timeout) r.build_hook_timeout = *k.build_hook_timeout;
  if (k.tags) r.tags = std::move(*k.tags);
  r.log_group = std::move(k.log_group);
  r.log_stream = std::move(k.log_stream);
  r.token_scope = std::move(k.token_scope);
  r.project_files = std::move(project_files);
  return r;
}

}  // namespace zz::images
