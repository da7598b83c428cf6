/*
 * Runs the two-message Noise KK handshake, in which each side already holds the other's static
 * public key. `StaticKeys` checks that pair and computes the static-static secret once, so one
 * object can be shared by many handshakes. The constructor hashes the prologue and both static
 * keys in initiator-first order. `step_` counts messages, 0 before the first and 2 when done, and
 * turns are taken from it. A failure partway through wipes every secret and makes the object
 * unusable. `split` then gives the send and receive cipher states for this side's role.
 */
#include "platform/noise/noise.hpp"

#include <algorithm>

#include "platform/base/panic.hpp"
#include "platform/crypto/x25519.hpp"

namespace zz::noise {

namespace {

Unexpected<Error> handshake_error(Errc code) { return unexpected(Error{code}); }

crypto::X25519Secret ephemeral_secret(const std::optional<Key>& fixed) {
  // A fixed ephemeral key is used when given, and a freshly generated one otherwise. Both sides'
  // ephemerals also feed the `ee` and `se` agreements.
  return fixed ? crypto::X25519Secret(*fixed) : crypto::X25519Secret::generate();
}

}  // namespace

Result<std::shared_ptr<const StaticKeys>> StaticKeys::make(const Key& local_static_private,
                                                           const Key& remote_static_public) {
  std::shared_ptr<StaticKeys> keys(new StaticKeys(local_static_private, remote_static_public));
  // Agreed now, so that a remote key no secret can be agreed with is refused before anything is sent.
  auto ss = keys->s_.agree(keys->rs_);
  if (!ss) return handshake_error(Errc::bad_public_key);
  keys->ss_.bytes = *ss;
  // The shared secret is copied into `ss_`, and the temporary copy is wiped.
  crypto::cleanse(ss->data(), ss->size());
  return std::shared_ptr<const StaticKeys>(std::move(keys));
}

Handshake::Handshake(Role role, ByteView prologue, std::shared_ptr<const StaticKeys> keys,
                     const std::optional<Key>& fixed_ephemeral_private)
    : role_(role), symmetric_(kProtocolName), statics_(std::move(keys)), e_(ephemeral_secret(fixed_ephemeral_private)) {
  if (!statics_) panic("a Noise handshake was built without its static keys");
  // Both sides must hash the same prologue and the statics in the same order, or their hashes
  // differ and the first payload fails to decrypt.
  symmetric_.mix_hash(prologue);
  // KK's pre-messages: "-> s" then "<- s", the initiator's static key hashed first on both sides.
  const Key& local_static = statics_->local().public_key();
  const Key& initiator_static = role == Role::initiator ? local_static : statics_->remote_public();
  const Key& responder_static = role == Role::initiator ? statics_->remote_public() : local_static;
  symmetric_.mix_hash(initiator_static);
  symmetric_.mix_hash(responder_static);
}

Result<Handshake> Handshake::initiator(ByteView prologue, const Key& local_static_private,
                                       const Key& remote_static_public,
                                       const std::optional<Key>& fixed_ephemeral_private) {
  auto keys = ZZ_TRY(StaticKeys::make(local_static_private, remote_static_public));
  return Handshake(Role::initiator, prologue, std::move(keys), fixed_ephemeral_private);
}

Result<Handshake> Handshake::responder(ByteView prologue, const Key& local_static_private,
                                       const Key& remote_static_public,
                                       const std::optional<Key>& fixed_ephemeral_private) {
  auto keys = ZZ_TRY(StaticKeys::make(local_static_private, remote_static_public));
  return Handshake(Role::responder, prologue, std::move(keys), fixed_ephemeral_private);
}

Handshake Handshake::initiator(ByteView prologue, std::shared_ptr<const StaticKeys> keys,
                               const std::optional<Key>& fixed_ephemeral_private) {
  return Handshake(Role::initiator, prologue, std::move(keys), fixed_ephemeral_private);
}

Handshake Handshake::responder(ByteView prologue, std::shared_ptr<const StaticKeys> keys,
                               const std::optional<Key>& fixed_ephemeral_private) {
  return Handshake(Role::responder, prologue, std::move(keys), fixed_ephemeral_private);
}

void Handshake::wipe_secrets() {
  symmetric_.wipe_keys();
  // Dropping `statics_` releases this handshake's hold on the keys, which another handshake may
  // still share.
  statics_.reset();
  e_.clear();
}

// Used once state may already have been changed. After this, every call returns `already_failed`.
Error Handshake::fail(Errc code) {
  failed_ = true;
  wipe_secrets();
  return Error{code};
}

Result<void> Handshake::mix_dh(const crypto::X25519Secret& local, const Key& remote_public) {
  // `agree` gives no value for a small-order public key, which becomes `bad_public_key`.
  auto shared = local.agree(remote_public);
  if (!shared) return handshake_error(Errc::bad_public_key);
  symmetric_.mix_key(*shared);
  crypto::cleanse(shared->data(), shared->size());
  return {};
}

// The tokens of KK after the ephemeral key: message 1 (initiator to responder) "es, ss", message 2
// "ee, se". Each side names the DH by its own keys: "es" is DH(e, rs) for the initiator and
// DH(s, re) for the responder, and so on.
Result<std::size_t> Handshake::write_step(ByteView payload, std::span<std::uint8_t> out) {
  // The message is this side's ephemeral public key in the clear, then the payload encrypted under
  // the key mixed so far.
  const Key& e_pub = e_.public_key();
  std::copy(e_pub.begin(), e_pub.end(), out.begin());
  symmetric_.mix_hash(e_pub);
  if (step_ == 0) {
    // Step 0 is always the initiator's message. Step 1 is the responder's message, where `re_`
    // already holds the initiator's ephemeral from `read_step`.
    ZZ_CHECK(mix_dh(e_, statics_->remote_public()));  // es
    symmetric_.mix_key(statics_->agreed());  // ss
  } else {
    ZZ_CHECK(mix_dh(e_, re_));  // ee
    ZZ_CHECK(mix_dh(e_, statics_->remote_public()));  // se
  }
  auto n = ZZ_TRY(symmetric_.encrypt_and_hash(payload, out.subspan(kKeySize)));
  return kKeySize + n;
}

Result<std::size_t> Handshake::read_step(ByteView message, std::span<std::uint8_t> out) {
  std::copy_n(message.begin(), kKeySize, re_.begin());
  symmetric_.mix_hash(re_);
  if (step_ == 0) {
    // The responder's DH(s, re) at step 0 equals the initiator's DH(e, rs). At step 1, the
    // initiator's DH(s, re) equals the responder's DH(e, rs), so both sides mix the same secrets
    // in the same order.
    ZZ_CHECK(mix_dh(statics_->local(), re_));  // es
    symmetric_.mix_key(statics_->agreed());  // ss
  } else {
    ZZ_CHECK(mix_dh(e_, re_));  // ee
    ZZ_CHECK(mix_dh(statics_->local(), re_));  // se
  }
  // An altered message shows up here as `decrypt_failed`, which `read_message_into` turns into a
  // failed handshake.
  return symmetric_.decrypt_and_hash(message.subspan(kKeySize), out);
}

Result<std::size_t> Handshake::write_message_into(ByteView payload, std::span<std::uint8_t> out) {
  if (failed_) return handshake_error(Errc::already_failed);
  if (!is_my_turn()) return handshake_error(Errc::out_of_turn);
  // Checked before any state changes: the caller may retry with a shorter payload or a larger buffer.
  if (payload.size() > kMaxMessage - kKeySize - kTagSize) return handshake_error(Errc::message_too_long);
  if (out.size() < message_size(payload.size())) return handshake_error(Errc::output_too_small);
  // Errors after this point come after the hash has changed, so they fail the handshake instead of
  // allowing a retry.
  auto n = write_step(payload, out);
  if (!n) return unexpected(fail(n.error().code));
  ++step_;
  return *n;
}

Result<Bytes> Handshake::write_message(ByteView payload) {
  if (payload.size() > kMaxMessage - kKeySize - kTagSize) return handshake_error(Errc::message_too_long);
  Bytes out(message_size(payload.size()));
  ZZ_CHECK(write_message_into(payload, out));
  return out;
}

Result<std::size_t> Handshake::read_message_into(ByteView message, std::span<std::uint8_t> out) {
  if (failed_) return handshake_error(Errc::already_failed);
  if (step_ >= 2 || is_my_turn()) return handshake_error(Errc::out_of_turn);
  // A buffer that is too small for an otherwise well-sized message can be retried. A message of
  // the wrong length fails the handshake outright.
  if (message.size() <= kMaxMessage && message.size() >= kKeySize + kTagSize &&
      out.size() < payload_size(message.size())) {
    return handshake_error(Errc::output_too_small);
  }
  if (message.size() > kMaxMessage) return unexpected(fail(Errc::message_too_long));
  if (message.size() < kKeySize + kTagSize) return unexpected(fail(Errc::message_too_short));
  auto n = read_step(message, out);
  if (!n) return unexpected(fail(n.error().code));
  ++step_;
  return *n;
}

Result<Bytes> Handshake::read_message(ByteView message) {
  // Capping at `kMaxMessage` keeps the buffer bounded, and an oversized message still reaches
  // `read_message_into`, which refuses it.
  Bytes out(payload_size(std::min(message.size(), kMaxMessage)));
  auto n = ZZ_TRY(read_message_into(message, out));
  out.resize(n);
  return out;
}

Result<Transport> Handshake::split() {
  if (failed_) return handshake_error(Errc::already_failed);
  if (split_) return handshake_error(Errc::already_split);
  if (step_ < 2) return handshake_error(Errc::not_finished);
  // The first cipher state is the initiator's sending direction and the responder's receiving one,
  // so the two sides pair up.
  auto [c1, c2] = symmetric_.split();
  Transport t;
  t.handshake_hash = symmetric_.handshake_hash();
  if (role_ == Role::initiator) {
    t.send = std::move(c1);
    t.recv = std::move(c2);
  } else {
    t.send = std::move(c2);
    t.recv = std::move(c1);
  }
  split_ = true;
  // Only the handshake hash survives in the `Transport`. Keys and statics are wiped, so a second
  // `split` reports `already_split`.
  wipe_secrets();
  return t;
}

}  // namespace zz::noise
