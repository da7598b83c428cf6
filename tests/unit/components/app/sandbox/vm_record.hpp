// The GetZizorir answer the sandbox tests script: vm-1 in `state`, with `extra` members appended.
#pragma once

#include <string>
#include <string_view>

#include "platform/codec/text.hpp"

namespace zz::sandbox::testing {

inline std::string vm(std::string_view state, std::string_view endpoint = "e.example", std::string_view extra = "") {
  return codec::cat(R"({"zizorirId":"vm-1","state":")", state, R"(","endpoint":")", endpoint,
                    R"(","imageArn":"arn:img","imageVersion":"1")", extra, "}");
}

}  // namespace zz::sandbox::testing
