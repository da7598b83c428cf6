// The platform's managed base an image builds on, and how a Dockerfile's FROM pairs with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/region.hpp"

namespace zz::images {

struct BaseImage {
  std::string name;         // the managed base, named in baseImageArn
  std::string docker_ref;   // what the Dockerfile's FROM must name
  std::string working_dir;  // "" when the base declares none
  friend bool operator==(const BaseImage&, const BaseImage&) = default;
};

// The Amazon Linux 2023 minimal image from the public ECR gallery, as "al2023-1".
inline constexpr std::string_view kAl2023DockerRef = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal";
BaseImage base_image_al2023();

// The reference of the Dockerfile's first FROM line (its first word not starting with "--"), if any.
std::optional<std::string> dockerfile_from_image(std::string_view dockerfile);

// The default base paired with the Dockerfile's first FROM reference (a digest pin stays part of it).
Result<BaseImage> base_image_from_dockerfile(std::string_view dockerfile);

// "arn:aws:lambda:{region}:aws:zizorir-image:{name}".
std::string base_image_arn(const BaseImage& base, const Region& region);

}  // namespace zz::images
