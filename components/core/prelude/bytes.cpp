/*
 * Makes lent Bytes and decides where a Bytes' contents live for reading and writing.
 */
#include "components/core/prelude/bytes.hpp"

namespace zz {

Bytes Bytes::lent(std::shared_ptr<void> owner, const void* tag, unsigned char* data, std::size_t size) {
  Bytes b;
  b.owner_ = std::move(owner);
  b.tag_ = tag;
  b.lent_ = data;
  b.size_ = size;
  return b;
}

const unsigned char* Bytes::data() const {
  // A held owner marks lent storage; without one, the string's own buffer is the storage.
  return owner_ ? lent_ : reinterpret_cast<const unsigned char*>(text_.data());
}

unsigned char* Bytes::mutable_data() { return owner_ ? lent_ : reinterpret_cast<unsigned char*>(text_.data()); }

}  // namespace zz
