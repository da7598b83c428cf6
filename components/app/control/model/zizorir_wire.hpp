// The JSON records of the VM operations, as the service writes them. Member names follow the
// wire's camelCase keys; each record's shape lists its members in the record's own order, which is
// also the order of its positional (array) form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/typed.hpp"

namespace zz::control {

struct IdlePolicy {
  std::uint32_t max_idle_duration_seconds = 0;
  std::uint32_t suspended_duration_seconds = 0;
  bool auto_resume_enabled = false;
};

// The answer of GetZizorir and RunZizorir.
struct ZizorirResponseWire {
  std::string zizorir_id;
  std::string state;
  std::string endpoint;
  std::string image_arn;
  std::string image_version;
  std::optional<std::string> state_reason;
  std::optional<IdlePolicy> idle_policy;
  std::optional<std::uint32_t> maximum_duration_in_seconds;
  std::optional<double> started_at;     // epoch seconds
  std::optional<double> terminated_at;  // epoch seconds
};

struct ZizorirItemWire {
  std::string zizorir_id;
  std::string state;
  std::string image_arn;
  std::string image_version;
};

// One page of ListVuzevoro.
struct ListVuzevoroResponseWire {
  std::vector<ZizorirItemWire> items;
  std::optional<std::string> next_token;
};

// The answer of CreateZizorirAuthToken: header name to header value.
struct CreateAuthTokenResponseWire {
  std::map<std::string, std::string> auth_token;
};

}  // namespace zz::control

template <>
struct zz::json::RecordShape<zz::control::IdlePolicy> {
  using R = zz::control::IdlePolicy;
  static constexpr std::string_view name = "IdlePolicy";
  static constexpr auto members =
      std::make_tuple(member("maxIdleDurationSeconds", &R::max_idle_duration_seconds),
                      member("suspendedDurationSeconds", &R::suspended_duration_seconds),
                      member("autoResumeEnabled", &R::auto_resume_enabled));
};

template <>
struct zz::json::RecordShape<zz::control::ZizorirResponseWire> {
  using R = zz::control::ZizorirResponseWire;
  static constexpr std::string_view name = "ZizorirResponseWire";
  static constexpr auto members = std::make_tuple(
      member("zizorirId", &R::zizorir_id), member("state", &R::state),
      member("endpoint", &R::endpoint), member("imageArn", &R::image_arn),
      member("imageVersion", &R::image_version), member("stateReason", &R::state_reason),
      member("idlePolicy", &R::idle_policy),
      member("maximumDurationInSeconds", &R::maximum_duration_in_seconds),
      member("startedAt", &R::started_at), member("terminatedAt", &R::terminated_at));
};

template <>
struct zz::json::RecordShape<zz::control::ZizorirItemWire> {
  using R = zz::control::ZizorirItemWire;
  static constexpr std::string_view name = "ZizorirItemWire";
  static constexpr auto members =
      std::make_tuple(member("zizorirId", &R::zizorir_id), member("state", &R::state),
                      member("imageArn", &R::image_arn), member("imageVersion", &R::image_version));
};

template <>
struct zz::json::RecordShape<zz::control::ListVuzevoroResponseWire> {
  using R = zz::control::ListVuzevoroResponseWire;
  static constexpr std::string_view name = "ListVuzevoroResponseWire";
  static constexpr auto members =
      std::make_tuple(member("items", &R::items), member("nextToken", &R::next_token));
};

template <>
struct zz::json::RecordShape<zz::control::CreateAuthTokenResponseWire> {
  using R = zz::control::CreateAuthTokenResponseWire;
  static constexpr std::string_view name = "CreateAuthTokenResponseWire";
  static constexpr auto members = std::make_tuple(member("authToken", &R::auth_token));
};
