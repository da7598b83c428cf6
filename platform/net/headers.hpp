// HTTP header fields in the order given, names compared without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::net {

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<HeaderField> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

bool header_name_equals(std::string_view a, std::string_view b);

// A token as RFC 9110 defines it (a method or a header name): one or more of A-Z a-z 0-9 and
// !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);
// Whether a header value can go on the wire: no CR, LF or NUL.
bool is_sendable_field_value(std::string_view value);

}  // namespace zz::net
