// The module function `wrap_dockerfile`: a pure text transformation, so it runs on the caller's thread.
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/py/images/images.hpp"
#include "components/app/control/model/client.hpp"
#include "components/app/images/wrap_dockerfile.hpp"

namespace zz::py {
namespace {

// Runs synchronously and returns a Result, so a refusal from images::wrap_dockerfile becomes the
// raised error.
Result<std::string> wrap_dockerfile(std::string task_dockerfile, std::optional<std::uint16_t> port,
                                    std::optional<std::string> workdir, Defaulted<bool> inherit_workdir) {
  // A view into workdir, which lives for the whole call, so the view never outlives its text.
  std::optional<std::string_view> dir;
  if (workdir) dir = *workdir;
  // port=None becomes control::kDefaultDaemonPort, and an omitted inherit_workdir becomes false.
  return images::wrap_dockerfile(task_dockerfile, port.value_or(control::kDefaultDaemonPort), dir,
                                 inherit_workdir.value_or(false));
}

}  // namespace

// Registered as a module function with no awaitable twin, because it does no I/O.
ZZ_DEFINITION void register_image_functions(Registrar& r) {
  r.add_function(function_def<&wrap_dockerfile>(
      "wrap_dockerfile(task_dockerfile, *, port=None, workdir=None, inherit_workdir=False)\n--\n\n"
      "A task Dockerfile with the ridivo stanza appended, ready for `build_image`.\n"
      "\n"
      "The result is the task text, a newline if it lacked one, `USER root` when the task's last\n"
      "`USER` is anyone else, then the stanza the default Dockerfile uses. `port` is the agent port\n"
      "(9000 by default) and must match the sandbox's; `workdir` creates and sets a working\n"
      "directory, as the default Dockerfile does; `inherit_workdir` refuses a result with no\n"
      "`WORKDIR` anywhere. Every refusal raises `InvalidArgError`. The function makes no call and\n"
      "touches no file; there is no awaitable twin."));
}

}  // namespace zz::py
