// Signature Version 4: signing a request in its headers, and presigning it into a URL.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/credentials.hpp"
#include "platform/base/expected.hpp"
#include "platform/net/headers.hpp"

namespace zz::aws {

struct SigningSettings {
  bool double_uri_encode = true;      // percent-encode the (already encoded) path once more
  bool normalize_path = true;         // remove "." and ".." segments and empty segments
  bool content_sha256_header = false; // add and sign x-amz-content-sha256 (presigning: UNSIGNED-PAYLOAD)
  bool sign_session_token = true;     // the session token header is part of the signature

  // The defaults of every service but S3.
  static SigningSettings standard() { return {}; }
  // S3's three differences: single encoding, no normalisation, payload hash header.
  static SigningSettings s3() { return {false, false, true, true}; }
};

struct SigningParams {
  std::string region;
  std::string service;  // the signing name: "lambda", "s3", "sts"
  std::chrono::system_clock::time_point time;
  SigningSettings settings;
};

struct SignableRequest {
  std::string method;
  std::string url;  // absolute; its path and query as they will be sent
  net::Headers headers;
  std::string_view payload;
};

struct SigningError {
  std::string text;
};
std::string describe(const SigningError& e);
std::string debug_describe(const SigningError& e);

struct SigningOutput {
  net::Headers headers;  // to add to the request: x-amz-date, x-amz-security-token, x-amz-content-sha256, authorization
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// Headers never signed because proxies and HTTP stacks change them (the list botocore uses).
bool is_unsigned_header(std::string_view lower_name);

zz::Expected<SigningOutput, SigningError> sign_request(const SignableRequest& request, const Credentials& credentials,
                                                       const SigningParams& params);

struct PresignOutput {
  std::string url;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// `expires` must be 1 s to 7 days.
zz::Expected<PresignOutput, SigningError> presign_url(const SignableRequest& request, const Credentials& credentials,
                                                      const SigningParams& params, std::chrono::seconds expires);

// Building blocks, exposed for tests and for callers that sign other things.
std::string sha256_hex(std::string_view data);
std::string uri_encode(std::string_view text, bool keep_slash);  // RFC 3986 unreserved kept, uppercase hex
std::string remove_dot_segments(std::string_view path);          // also collapses empty segments
std::string canonical_query(std::string_view query);             // decoded, re-encoded, sorted

}  // namespace zz::aws
