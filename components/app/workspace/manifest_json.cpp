/*
 * Turns a Manifest into its stored JSON text and reads that text back. Writing builds the object
 * by hand with a json::Writer. Reading goes through ManifestWire, whose record shape lets
 * json::read_document check the four members; the two maps are then moved over and dirs is copied
 * into the manifest's set.
 */
#include "components/app/workspace/manifest_json.hpp"

#include <map>
#include <vector>

#include "platform/json/typed.hpp"
#include "platform/json/writer.hpp"

namespace zz::workspace {
namespace {

struct ManifestWire {
  std::uint32_t version = 0;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> symlinks;
  std::vector<std::string> dirs;
};

}  // namespace
}  // namespace zz::workspace

template <>
struct zz::json::RecordShape<zz::workspace::ManifestWire> {
  using W = zz::workspace::ManifestWire;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = std::make_tuple(member("version", &W::version), member("files", &W::files),
                                                  member("symlinks", &W::symlinks), member("dirs", &W::dirs));
};

namespace zz::workspace {

std::string manifest_json(const Manifest& m) {
  json::Writer w;
  w.begin_object().key("version").number(m.version).key("files").begin_object();
  // The maps iterate in key order, which gives the stored text its byte-ordered keys.
  for (const auto& [path, digest] : m.files) w.key(path).string(digest);
  w.end_object().key("symlinks").begin_object();
  for (const auto& [path, target] : m.symlinks) w.key(path).string(target);
  w.end_object().key("dirs").begin_array();
  for (const std::string& d : m.dirs) w.string(d);
  w.end_array().end_object();
  return std::move(w).text();
}

json::Read<Manifest> read_manifest_json(std::string_view text) {
  auto wire = json::read_document<ManifestWire>(text);
  if (!wire) return unexpected(std::move(wire).error());
  Manifest m;
  m.version = wire->version;
  m.files = std::move(wire->files);
  m.symlinks = std::move(wire->symlinks);
  // dirs arrives as an array but lands in a set, so a directory named twice collapses to one entry
  // instead of being refused.
  m.dirs.insert(wire->dirs.begin(), wire->dirs.end());
  return m;
}

}  // namespace zz::workspace
