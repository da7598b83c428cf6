/*
 * Builds an image record from separate fields. An optional baseline in MiB is turned into a size
 * class, and the record goes to image_record_from_built to produce the Python-facing built image.
 * One function is registered, with log_group, log_stream and baseline_mib defaulting to None.
 */
#include "tests/python/testkit/built_image_probes.hpp"

#include <optional>
#include <string>

#include "bindings/py/images/image_classes.hpp"

namespace zz::py {
namespace {

Result<images::BuiltImage> built_image(std::string arn, std::string name, std::string version, std::string state,
                                       std::optional<std::string> log_group, std::optional<std::string> log_stream,
                                       std::optional<std::uint32_t> baseline_mib) {
  images::ImageRecord record{.arn = std::move(arn),
                             .name = std::move(name),
                             .version = std::move(version),
                             .state = std::move(state),
                             .log_group = std::move(log_group),
                             .log_stream = std::move(log_stream)};
  if (baseline_mib) {
    // A baseline that SizeClass rejects returns its error before any conversion takes place. With
    // no baseline, record.size keeps its default.
    ZZ_ASSIGN(record.size, cost::SizeClass::from_baseline_mib(*baseline_mib));
  }
  return images::image_record_from_built(record);
}

}  // namespace

void register_built_image_probes(Registrar& r) {
  r.add_function(function_def<&built_image>(
      "built_image(arn, name, version, state, log_group=None, log_stream=None, baseline_mib=None)\n--\n\n"));
}

}  // namespace zz::py
