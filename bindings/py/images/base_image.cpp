// The Python `BaseImage`: three texts, unchecked; the checks belong to the build that uses it.
#include <string>

#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {
namespace {

using images::BaseImage;

// Moves the three texts into the record as given. Empty or malformed values are accepted here and
// left for the build methods to check.
BaseImage make_base_image(std::string name, std::string docker_ref, std::string working_dir) {
  return BaseImage{std::move(name), std::move(docker_ref), std::move(working_dir)};
}
// Takes no argument; the value comes entirely from images::base_image_al2023.
BaseImage al2023() { return images::base_image_al2023(); }
// Returns a Result, so a Dockerfile the core rejects becomes an error instead of a BaseImage. The
// text is only viewed, not stored.
Result<BaseImage> from_dockerfile(std::string_view dockerfile) { return images::base_image_from_dockerfile(dockerfile); }

// Shows name and docker_ref through repr_text and leaves working_dir out.
std::string base_image_repr(const BaseImage& b) {
  return codec::cat("BaseImage(name=", repr_text(b.name), ", docker_ref=", repr_text(b.docker_ref), ")");
}

ZZ_DEFINITION void define(ClassDef<BaseImage>& c) {
  c.doc("BaseImage(name, docker_ref, working_dir=\"\")\n--\n\n"
        "The platform's managed base image paired with the Dockerfile reference it goes with.\n"
        "\n"
        "`name` goes into `baseImageArn`: the managed base, not a registry reference.\n"
        "`docker_ref` is what the Dockerfile's `FROM` names. `working_dir` is the base's working\n"
        "directory, empty when unset. Nothing is checked here; the build methods refuse a\n"
        "Dockerfile whose first `FROM` is not `docker_ref`.");
  // The constructor's three parameters map onto make_base_image in order: name, docker_ref,
  // working_dir.
  c.constructor<&make_base_image>();
  c.static_method<&al2023>(
      "al2023()\n--\n\n"
      "The managed Amazon Linux 2023 base, \"al2023-1\", with the minimal image on Amazon ECR\n"
      "Public as its Dockerfile reference.");
  c.static_method<&from_dockerfile>(
      "from_dockerfile(dockerfile)\n--\n\n"
      "The base a task Dockerfile pairs with: the managed base \"al2023-1\" and the Dockerfile's\n"
      "first `FROM` reference, digest pin included. A Dockerfile without `FROM` raises\n"
      "`InvalidArgError`.");
  c.getter<&BaseImage::name>("name", "The managed base, named in `baseImageArn`.");
  c.getter<&BaseImage::docker_ref>("docker_ref", "The registry reference the Dockerfile's `FROM` names.");
  // An unset working directory is an empty string, not None.
  c.getter<&BaseImage::working_dir>("working_dir", "The base's working directory, empty when unset.");
  c.repr<&base_image_repr>();
}

}  // namespace

// The Python type is built from the define function above.
PyTypeObject* PyClass<images::BaseImage>::make_type() { return class_type<images::BaseImage>(define); }

}  // namespace zz::py
