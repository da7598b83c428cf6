// Everything a CreateZizorirImage build needs that the caller chooses. The daemon port is the
// control-plane client's, and the build-context entries travel beside the request.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "components/app/control/model/shape_checks.hpp"
#include "components/app/images/base_image.hpp"
#include "components/core/prelude/build_inputs.hpp"
#include "components/domain/cost/size_class.hpp"

namespace zz::images {

struct ImageBuildRequest {
  std::string name;
  BaseImage base_image = base_image_al2023();
  std::string binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<std::string> base_image_version;
  std::optional<std::string> dockerfile;
  std::optional<ProjectFiles> project_files;
  std::optional<std::string> log_group;
  std::optional<std::string> log_stream;  // a prefix; each build appends its own suffix
  std::optional<std::string> token_scope;
  std::map<std::string, std::string> tags;  // iterated in byte order of the keys
  control::RunHookTimeout run_hook_timeout = *control::run_hook_timeout(30);
  control::BuildHookTimeout build_hook_timeout = *control::build_hook_timeout(30);
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  cost::SizeClass size = cost::SizeClass::default_class();
};

// The four required values, every other field at its default.
ImageBuildRequest new_image_build_request(std::string name, std::string binary, std::string code_artifact_uri,
                                          std::string build_role_arn);

// `build_image`'s keywords after conversion; an absent one keeps the request's default.
struct BuildImageKeywords {
  std::string name;
  std::string binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<cost::SizeClass> size;
  std::optional<BaseImage> base_image;
  std::optional<std::string> base_image_version;
  std::optional<std::string> dockerfile;
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  std::optional<control::RunHookTimeout> run_hook_timeout;
  std::optional<control::BuildHookTimeout> build_hook_timeout;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::string> log_group;
  std::optional<std::string> log_stream;
  std::optional<std::string> token_scope;
};

// A fresh request with the four required values, every given keyword laid over its default, and the
// project files the directory check found.
ImageBuildRequest build_request_from_kwargs(BuildImageKeywords keywords, std::optional<ProjectFiles> project_files);

}  // namespace zz::images
