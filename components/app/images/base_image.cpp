/*
 * Describes the managed Amazon Linux 2023 base and pairs it with a Dockerfile.
 * base_image_from_dockerfile keeps the default base's name but takes the image reference from the
 * first FROM line, read with the shared Dockerfile line helpers.
 */
#include "components/app/images/base_image.hpp"

#include "components/app/images/dockerfile_reading.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {

BaseImage base_image_al2023() { return {"al2023-1", std::string(kAl2023DockerRef), ""}; }

std::optional<std::string> dockerfile_from_image(std::string_view dockerfile) {
  for (std::string_view line : physical_lines(dockerfile)) {
    if (!is_instruction(line, "FROM")) continue;
    const auto words = words_of(line);
    for (std::size_t k = 1; k < words.size(); ++k) {
      // Flags such as --platform=... are skipped. A first FROM carrying only flags gives none,
      // without looking at any later FROM.
      if (words[k].substr(0, 2) != "--") return std::string(words[k]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<BaseImage> base_image_from_dockerfile(std::string_view dockerfile) {
  auto ref = dockerfile_from_image(dockerfile);
  if (!ref) {
    return fail(invalid_arg_error(
        "the Dockerfile has no FROM, so there is no image reference to pair the managed base with. Derive the "
        "base from the Dockerfile the task builds from."));
  }
  BaseImage base = base_image_al2023();
  base.docker_ref = std::move(*ref);
  return base;
}

std::string base_image_arn(const BaseImage& base, const Region& region) {
  return codec::cat("arn:aws:lambda:", region_name(region), ":aws:zizorir-image:", base.name);
}

}  // namespace zz::images
