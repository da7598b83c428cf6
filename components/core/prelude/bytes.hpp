// An owned byte buffer, filled once and then only read. Its storage is a std::string unless it was
// lent: the Python bindings lend the storage of a bytes object, so that a large answer reaches
// Python without a copy, and a decoder can fill storage that was never zero-filled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zz {

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string text) : text_(std::move(text)) {}  // NOLINT: a string is bytes
  // Storage kept alive by `owner`; `tag` says whose it is (see `owner_if`).
  static Bytes lent(std::shared_ptr<void> owner, const void* tag, unsigned char* data, std::size_t size);

  const unsigned char* data() const;
  unsigned char* mutable_data();
  std::size_t size() const { return owner_ ? size_ : text_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  std::span<const unsigned char> span() const { return {data(), size()}; }
  // The owner of lent storage when `tag` handed it out; null otherwise.
  void* owner_if(const void* tag) const { return owner_ && tag_ == tag ? owner_.get() : nullptr; }

  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::string text_;
  std::shared_ptr<void> owner_;
  const void* tag_ = nullptr;
  unsigned char* lent_ = nullptr;
  std::size_t size_ = 0;
};

// Hands out `size` bytes of storage, or empty Bytes when it cannot (the caller then uses its own).
using BytesAllocator = std::function<Bytes(std::size_t size)>;

}  // namespace zz
