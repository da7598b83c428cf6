/*
 * Gives each Noise error code a fixed sentence for people to read. `Error::message` returns a view
 * of a string literal, so the text stays valid for as long as the program runs. A value outside
 * the listed codes falls through to a generic text.
 */
#include "platform/noise/noise.hpp"

namespace zz::noise {

std::string_view Error::message() const {
  switch (code) {
    case Errc::message_too_long:
      return "the message is longer than the Noise maximum of 65535 bytes";
    case Errc::message_too_short:
      return "the message is too short to hold what this Noise message carries";
    case Errc::decrypt_failed:
      return "the authentication tag does not match: the message was altered, cut, replayed or reordered, "
             "or sealed under other keys";
    case Errc::nonce_exhausted:
      return "every nonce of this cipher state is used; the session must end";
    case Errc::bad_public_key:
      return "a key agreement came out all zero: the peer's public key is a point of small order";
    case Errc::out_of_turn:
      return "it is not this side's turn in the handshake";
    case Errc::not_finished:
      return "the handshake is not finished";
    case Errc::already_split:
      return "the handshake has already been split into its transport";
    case Errc::already_failed:
      return "the handshake failed earlier and cannot go on";
    case Errc::output_too_small:
      return "the output buffer is too small for the result";
  }
  // Reached only by a code value that matches none of the cases, for example one cast from an
  // integer.
  return "unknown Noise error";
}

}  // namespace zz::noise
