// The Python `Image`: a built image and the log group the service created alongside it.
#include <string>

#include "bindings/py/cost/cost.hpp"
#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {
namespace {

using images::BuiltImage;

// The repr names only identifier and state; the other fields are read through the getters.
std::string built_image_repr(const BuiltImage& i) {
  return codec::cat("Image(identifier=", repr_text(i.identifier), ", state=", repr_text(i.state), ")");
}

ZZ_DEFINITION void define(ClassDef<BuiltImage>& c) {
  c.doc("A built image and the log group the service created alongside it.");
  c.getter<&BuiltImage::identifier>("identifier", "The image ARN, which is what `imageIdentifier` takes.");
  // name and version are exposed read-only, with no docstring of their own.
  c.getter<&BuiltImage::name>("name");
  c.getter<&BuiltImage::version>("version");
  c.getter<&BuiltImage::state>("state", "The image's state, as the service spells it.");
  // size is read from the stored record, not recomputed from the image.
  c.getter<&BuiltImage::size>(
      "size",
      "The `SizeClass` the requested baseline selected. Carried on the image because billing\n"
      "follows the baseline requested at create time, and by the time anyone prices a run the\n"
      "request is gone.");
  c.getter<&BuiltImage::build_log_group>(
      "build_log_group",
      "The log group of the build's logs: the one configured on the build, else the service's\n"
      "default \"/aws/lambda-zizorirs/<name>\". The service creates that default group itself,\n"
      "so tooling that created the other resources does not own it and leaves it behind on\n"
      "teardown.");
  // Callers must handle None here, since it is returned whenever no stream was configured.
  c.getter<&BuiltImage::log_stream>(
      "log_stream",
      "The exact log stream this build's logs went to when a stream was configured: the\n"
      "prefix plus the per-build \"/<16 hex>\" the client appended. None for an unconfigured\n"
      "build. This is the only copy of the resolved name.");
  c.repr<&built_image_repr>();
}

}  // namespace

// The Python type is named Image, as declared through ZZ_PY_CLASS, even though the C++ record is
// BuiltImage.
PyTypeObject* PyClass<images::BuiltImage>::make_type() { return class_type<images::BuiltImage>(define); }

}  // namespace zz::py
