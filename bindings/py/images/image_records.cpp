// The two read-only records of the image flows: one version of a managed base, and what an ensure
// call ended with. Each getter builds a new Python value on every read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/images/images.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {
namespace {

using control::ManagedZizorirImageVersionWire;
using images::EnsuredImage;

// ---- ManagedBaseVersion ----

std::int64_t created_at(const ManagedZizorirImageVersionWire& v) { return static_cast<std::int64_t>(v.created_at); }
// An absent value maps to None. Otherwise the value is cast to a signed 64-bit integer, the same
// way created_at is.
std::optional<std::int64_t> updated_at(const ManagedZizorirImageVersionWire& v) {
  if (!v.updated_at) return std::nullopt;
  return static_cast<std::int64_t>(*v.updated_at);
}
// The repr shows only image_version, quoted by repr_text.
std::string mv_repr(const ManagedZizorirImageVersionWire& v) {
  return codec::cat("ManagedBaseVersion(image_version=", repr_text(v.image_version), ")");
}

ZZ_DEFINITION void define_managed_version(ClassDef<ManagedZizorirImageVersionWire>& c) {
  using R = ManagedZizorirImageVersionWire;
  c.doc("One version of a managed base image, from `ListManagedZizorirImageVersions`.");
  c.getter<&R::image_arn>("image_arn", "The managed base image ARN.");
  // The text is exposed exactly as the service gives it and is never parsed into a number.
  c.getter<&R::image_version>("image_version",
      "A bare integer text for a managed base (\"0\", \"1\"), where a custom image's versions read\n"
      "\"1.0\": the value a build's base-version pin takes, not one to compare with a build's\n"
      "readback.");
  // created_at is always present; its helper casts it to int64.
  c.getter<&created_at>("created_at", "Unix seconds.");
  c.getter<&updated_at>("updated_at", "Unix seconds, or None when the service did not report it.");
  c.repr<&mv_repr>();
}

// ---- EnsuredImage ----

std::string ei_repr(const EnsuredImage& e) {
  // Reads name from the stored image directly, not through ei_image, so building the repr converts
  // no record.
  return codec::cat("EnsuredImage(name=", repr_text(e.image.name), ", reused=", repr_bool_py(e.reused),
                    ", uploaded=", repr_bool_py(e.uploaded), ")");
}

// Converts the stored image into a BuiltImage on every read, which is why each read of image
// returns a new object.
images::BuiltImage ei_image(const EnsuredImage& e) { return images::image_record_from_built(e.image); }

ZZ_DEFINITION void define_ensured_image(ClassDef<EnsuredImage>& c) {
  using R = EnsuredImage;
  c.doc("What `Sandbox.ensure_image` returns: the ready image and how this call got it.");
  c.getter<&ei_image>("image", "The ready `Image`, a new object on each read; pass its `identifier` to `run`.");
  // reused and uploaded are separate flags, and the repr shows both.
  c.getter<&R::reused>("reused",
      "True when this call's own create did not build the image: it was ready, a build already\n"
      "running was waited out, or a concurrent caller won the create race.");
  c.getter<&R::artifact_uri>("artifact_uri",
      "\"s3://<bucket>/<prefix>/<name>/artifact.zip\", whether or not this call uploaded it.");
  c.getter<&R::uploaded>("uploaded", "Whether this call uploaded the artifact.");
  c.getter<&R::warnings>("warnings",
      "What reading the build context skipped (symbolic links, special files), one line each, as\n"
      "a new list on each read.");
  c.repr<&ei_repr>();
}

}  // namespace

// Both records get their Python types through class_type; images.hpp gives them the names
// EnsuredImage and ManagedBaseVersion.
PyTypeObject* PyClass<EnsuredImage>::make_type() { return class_type<EnsuredImage>(define_ensured_image); }
PyTypeObject* PyClass<ManagedZizorirImageVersionWire>::make_type() {
  return class_type<ManagedZizorirImageVersionWire>(define_managed_version);
}

}  // namespace zz::py
