#include "platform/noise/noise.hpp"

#include <algorithm>

#include "platform/crypto/blake2s.hpp"

namespace zz::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name of at most HASHLEN bytes is used as it is, zero-padded; a longer one is hashed.
  auto name = ByteView(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= kKeySize) {
    std::copy(name.begin(), name.end(), h_.bytes.begin());
  } else {
    h_.bytes = crypto::blake2s_256(name);
  }
  ck_ = h_;
}

void SymmetricState::mix_key(ByteView input_key_material) {
  auto out = crypto::noise_hkdf<2>(ck_.bytes, input_key_material);
  ck_.bytes = out[0];
  cipher_.initialize_key(out[1]);  // HASHLEN is 32, the key size: nothing to truncate
  for (auto& o : out) crypto::cleanse(o.data(), o.size());
}

void SymmetricState::mix_hash(ByteView data) { h_.bytes = crypto::blake2s_256({ByteView(h_.bytes), data}); }

Result<std::size_t> SymmetricState::encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out) {
  auto n = ZZ_TRY(cipher_.encrypt_with_ad(h_.bytes, plaintext, out));
  mix_hash(out.first(n));
  return n;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out) {
  // The hash covers the ciphertext, which `out` may overwrite: taken first, kept only on success.
  Key next_h = crypto::blake2s_256({ByteView(h_.bytes), ciphertext});
  auto n = ZZ_TRY(cipher_.decrypt_with_ad(h_.bytes, ciphertext, out));
  h_.bytes = next_h;
  return n;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto keys = crypto::noise_hkdf<2>(ck_.bytes, {});
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(keys[0]);
  out.second.initialize_key(keys[1]);
  for (auto& k : keys) crypto::cleanse(k.data(), k.size());
  return out;
}

void SymmetricState::wipe_keys() {
  crypto::cleanse(ck_.bytes.data(), ck_.bytes.size());
  cipher_ = CipherState();
}

}  // namespace zz::noise
