// A task's own Dockerfile made buildable: the text unchanged, `USER root` when the task's last user is
// someone else, then the ridivo stanza. Refuses every task shape that would swallow the stanza.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"

namespace zz::images {

struct HeredocOpener {
  std::string terminator;
  bool strip_tabs = false;  // the <<- form
  friend bool operator==(const HeredocOpener&, const HeredocOpener&) = default;
};

// The heredoc openers among the words of one RUN, COPY or ADD instruction after its keyword, in order.
std::deque<HeredocOpener> scan_heredocs(std::string_view words_after_keyword);

Result<std::string> wrap_dockerfile(std::string_view task_dockerfile, std::uint16_t port,
                                    std::optional<std::string_view> workdir, bool inherit_workdir);

}  // namespace zz::images
