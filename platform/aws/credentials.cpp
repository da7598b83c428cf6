/*
 * Renders a credentials error two ways: describe gives only its text, and debug_describe adds the
 * kind's name and the text quoted.
 */
#include "platform/aws/credentials.hpp"

#include "platform/codec/text.hpp"

namespace zz::aws {

std::string describe(const CredentialsError& e) { return e.text; }

std::string debug_describe(const CredentialsError& e) {
  std::string_view kind = e.kind == CredentialsErrorKind::NotLoaded ? "NotLoaded"
                          : e.kind == CredentialsErrorKind::Invalid ? "Invalid"
                                                                    : "Provider";
  return codec::cat("CredentialsError { kind: ", kind, ", text: ", codec::quote(e.text), " }");
}

}  // namespace zz::aws
