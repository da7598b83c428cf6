/*
 * Exposes the release download to Python: the download runs with the GIL released, then its body
 * returns as bytes, or its failure as a Precondition error with the download's message.
 */
#include "tests/python/testkit/provision_probes.hpp"

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/runtime.hpp"
#include "components/edges/provision/download.hpp"

namespace zz::py {
namespace {

Result<Ref> release_download(std::string url, std::uint64_t cap) {
  edges::DownloadResult got;
  {
    GilReleased released;
    got = edges::spawn_download_thread(url, std::nullopt, cap);
  }
  if (!got) return fail(ErrorKind::Precondition, std::move(got.error().message));
  return Ref::check(PyBytes_FromStringAndSize(got->data(), static_cast<Py_ssize_t>(got->size())));
}

}  // namespace

void register_provision_probes(Registrar& r) {
  r.add_function(function_def<&release_download>("release_download(url, cap)\n--\n\n"));
}

}  // namespace zz::py
