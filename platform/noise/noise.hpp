// Noise_KK_25519_ChaChaPoly_BLAKE2s (Noise Protocol Framework, revision 34): both static keys are
// known to both sides before the handshake, which is two messages long:
//   -> e, es, ss      (initiator)
//   <- e, ee, se      (responder)
// after which each side holds a pair of transport cipher states. Plain values doing no I/O: the
// caller moves the bytes (a coroutine may hold these across suspensions). Every failure is a value;
// a handshake that failed once refuses every later call, as the framework asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/expected.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/crypto/x25519.hpp"

namespace zz::noise {

inline constexpr std::string_view kProtocolName = "Noise_KK_25519_ChaChaPoly_BLAKE2s";
// The largest Noise message, handshake or transport, tag included.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;  // X25519 keys and BLAKE2s-256 digests alike
// The largest plaintext one transport message carries.
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Errc {
  message_too_long,   // a message (or the one a payload would make) exceeds kMaxMessage
  message_too_short,  // shorter than the keys and tag it must carry
  decrypt_failed,     // the tag did not verify: tampered, truncated, replayed, or another key
  nonce_exhausted,    // 2^64 - 1 messages sent or received with one key
  bad_public_key,     // a Diffie-Hellman result was all zero: the peer's key is of low order
  out_of_turn,        // writing when the peer is to write, or reading when this side is
  not_finished,       // split() before the handshake's last message
  already_split,      // split() a second time: that would hand out the same keys twice
  already_failed,     // a handshake that failed once is finished with
  output_too_small,   // the caller's buffer cannot hold the result
};

// A failure, with a fixed description for people (no secrets, no allocation).
struct Error {
  Errc code;
  std::string_view message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = Expected<T, Error>;

// One direction of the transport phase: a ChaCha20-Poly1305 key and the 64-bit nonce counting the
// messages it has sealed or opened. Move-only; its key is wiped when it goes.
class CipherState {
 public:
  CipherState() = default;  // without a key: a slot to move a real one into

  // Bytes on the wire for `plaintext_size` bytes of plaintext.
  static constexpr std::size_t sealed_size(std::size_t plaintext_size) { return plaintext_size + kTagSize; }

  // Seals one transport message (empty associated data) with the next nonce. Refuses a plaintext
  // over kMaxPlaintext (message_too_long) and the reserved last nonce (nonce_exhausted).
  Result<Bytes> encrypt(ByteView plaintext);
  // The same into `out` (at least sealed_size(plaintext.size()) bytes; it may be the plaintext's own
  // storage, exactly overlapping): the bytes written.
  Result<std::size_t> encrypt_into(ByteView plaintext, std::span<std::uint8_t> out);

  // Opens one transport message. A message over kMaxMessage, shorter than a tag, or that does not
  // authenticate under the next nonce is refused and the nonce stays where it was, so a replayed,
  // reordered or damaged message fails without spoiling the next good one. An empty plaintext is a
  // valid message.
  Result<Bytes> decrypt(ByteView ciphertext);
  // The same into `out` (at least ciphertext.size() - kTagSize bytes; it may exactly overlap the
  // ciphertext): the plaintext's length.
  Result<std::size_t> decrypt_into(ByteView ciphertext, std::span<std::uint8_t> out);

  // The nonce the next message uses. set_nonce is the framework's SetNonce (tests use it to reach
  // the end of the counter).
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t n) { nonce_ = n; }
  bool has_key() const { return has_key_; }

 private:
  friend class SymmetricState;
  void initialize_key(const Key& k);
  // Handshake use: with a key, seal/open with `ad`; without one, copy.
  Result<std::size_t> encrypt_with_ad(ByteView ad, ByteView plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_with_ad(ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out);

  crypto::ChaCha20Poly1305 aead_;
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// The two transport directions after the handshake, and the handshake hash (equal on both sides;
// usable to bind a channel to this session). A default-constructed one has no keys: it is only a
// slot to move the result of Handshake::split() into, and using it is a panic.
struct Transport {
  CipherState send;
  CipherState recv;
  Key handshake_hash{};

  // Shorthands for send.encrypt / recv.decrypt.
  Result<Bytes> encrypt(ByteView plaintext) { return send.encrypt(plaintext); }
  Result<Bytes> decrypt(ByteView ciphertext) { return recv.decrypt(ciphertext); }
};

// The chaining key, handshake hash and current cipher state of a handshake in progress.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  // Seals (or, before the first key, copies) and hashes the result; `out` holds
  // plaintext.size() + (has_key ? kTagSize : 0) bytes.
  Result<std::size_t> encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out);
  bool has_key() const { return cipher_.has_key(); }
  // The two transport cipher states: first the initiator's sending one, then the responder's.
  std::pair<CipherState, CipherState> split() const;
  const Key& handshake_hash() const { return h_.bytes; }
  // Wipes the chaining key and the current cipher state (after split).
  void wipe_keys();

 private:
  crypto::Secret<kKeySize> ck_;
  crypto::Secret<kKeySize> h_;
  CipherState cipher_;
};

// The static half of every KK handshake between two fixed keys: the local static secret loaded,
// the remote's public key, and their agreement (DH(s, rs), "ss"), each worked out once. The
// handshakes of one tunnel share one, which spares each of them two of its six multiplications.
// Never changed once made, so it may be shared between threads; the secret is wiped when the last
// holder lets it go.
class StaticKeys {
 public:
  // Refuses (bad_public_key) a remote key of low order, with which no secret can be agreed.
  static Result<std::shared_ptr<const StaticKeys>> make(const Key& local_static_private,
                                                        const Key& remote_static_public);

  const crypto::X25519Secret& local() const { return s_; }
  const Key& remote_public() const { return rs_; }
  const Key& agreed() const { return ss_.bytes; }

 private:
  StaticKeys(const Key& local_static_private, const Key& remote_static_public)
      : s_(local_static_private), rs_(remote_static_public) {}

  crypto::X25519Secret s_;
  Key rs_{};
  crypto::Secret<kKeySize> ss_;
};

// One side of a KK handshake. Move-only; its private keys are wiped when it goes.
class Handshake {
 public:
  enum class Role { initiator, responder };

  // The side that sends the first message. `local_static_private` is used as an X25519 secret as
  // given (clamping happens inside); `remote_static_public` is the responder's key, the one this
  // handshake proves the peer holds. `fixed_ephemeral_private` replaces the fresh random ephemeral
  // key: only for reproducing test vectors, never in use. Refuses (bad_public_key) a remote key of
  // low order, with which no secret can be agreed.
  static Result<Handshake> initiator(ByteView prologue, const Key& local_static_private,
                                     const Key& remote_static_public,
                                     const std::optional<Key>& fixed_ephemeral_private = std::nullopt);
  // The side that answers; the same arguments from its point of view.
  static Result<Handshake> responder(ByteView prologue, const Key& local_static_private,
                                     const Key& remote_static_public,
                                     const std::optional<Key>& fixed_ephemeral_private = std::nullopt);
  // The same with static keys made beforehand (and shared with other handshakes between them).
  static Handshake initiator(ByteView prologue, std::shared_ptr<const StaticKeys> keys,
                             const std::optional<Key>& fixed_ephemeral_private = std::nullopt);
  static Handshake responder(ByteView prologue, std::shared_ptr<const StaticKeys> keys,
                             const std::optional<Key>& fixed_ephemeral_private = std::nullopt);

  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  Role role() const { return role_; }

  // Bytes of the next message this side writes with a payload of `payload_size` bytes (32 for the
  // ephemeral key, the payload, 16 for its tag).
  static constexpr std::size_t message_size(std::size_t payload_size) { return kKeySize + payload_size + kTagSize; }
  // The payload's length inside a message of `message_size` bytes (0 if too short).
  static constexpr std::size_t payload_size(std::size_t message_size) {
    return message_size < kKeySize + kTagSize ? 0 : message_size - kKeySize - kTagSize;
  }

  // Writes this side's next handshake message carrying `payload` (encrypted and authenticated).
  // Refuses when it is the peer's turn (out_of_turn), when the message would exceed kMaxMessage, or
  // when a key agreement fails.
  Result<Bytes> write_message(ByteView payload);
  // The same into `out` (at least message_size(payload.size()) bytes, not overlapping the
  // payload): the bytes written. A refusal for size or turn changes nothing, so the call may be
  // repeated; any other refusal fails the handshake.
  Result<std::size_t> write_message_into(ByteView payload, std::span<std::uint8_t> out);

  // Reads the peer's next handshake message and answers its payload. A message over kMaxMessage,
  // too short, made with other keys or another prologue, or altered in any byte is refused
  // (decrypt_failed, message_too_short, ...), and so is every later call.
  Result<Bytes> read_message(ByteView message);
  // The same into `out` (at least payload_size(message.size()) bytes, not overlapping the
  // message): the payload's length.
  Result<std::size_t> read_message_into(ByteView message, std::span<std::uint8_t> out);

  // True once both messages have passed: split() may be called (once).
  bool is_finished() const { return step_ == 2 && !failed_; }
  // True when this side writes the next message (before the handshake is finished).
  bool is_my_turn() const { return !failed_ && step_ < 2 && (step_ == 0) == (role_ == Role::initiator); }

  // The transport: `send` seals what this side sends, `recv` opens what the peer sends, both with
  // nonces from 0. Refuses before is_finished(), and a second time (already_split). The handshake
  // keeps nothing secret afterwards.
  Result<Transport> split();

  // The handshake hash so far (after the last message: the session's, as in Transport).
  const Key& handshake_hash() const { return symmetric_.handshake_hash(); }

 private:
  Handshake(Role role, ByteView prologue, std::shared_ptr<const StaticKeys> keys,
            const std::optional<Key>& fixed_ephemeral_private);
  Result<std::size_t> write_step(ByteView payload, std::span<std::uint8_t> out);
  Result<std::size_t> read_step(ByteView message, std::span<std::uint8_t> out);
  Result<void> mix_dh(const crypto::X25519Secret& local, const Key& remote_public);
  // Marks the handshake failed and wipes its secrets: nothing more can come of it.
  Error fail(Errc code);
  void wipe_secrets();

  Role role_;
  SymmetricState symmetric_;
  std::shared_ptr<const StaticKeys> statics_;  // s, rs and DH(s, rs); let go when the handshake ends
  crypto::X25519Secret e_;  // local ephemeral
  Key re_{};  // remote ephemeral public
  int step_ = 0;                 // messages passed: 0, 1 or 2
  bool failed_ = false;
  bool split_ = false;
};

}  // namespace zz::noise
