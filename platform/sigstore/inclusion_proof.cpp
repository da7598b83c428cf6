/*
 * Checks that a transparency-log entry is in the log. verify_inclusion_proof hashes the entry body
 * as an RFC 6962 leaf and folds the audit path into a root with merkle_root_from_proof. It
 * compares that root with the proof's root hash, then parses the proof's checkpoint as a signed
 * note. The note must be signed by the trusted log and must name the same root hash and tree size.
 * The checkpoint's signature is verified before any of its lines are read.
 */
#include "platform/sigstore/inclusion_proof.hpp"

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/signature.hpp"

namespace zz::sigstore {
namespace {

// Interior node hash: SHA-256 over a 0x01 byte and then both children. Leaves are hashed with a
// 0x00 prefix instead, so leaf and node inputs always differ in their first byte.
std::string node_hash(std::string_view left, std::string_view right) {
  std::string data(1, '\x01');
  data.append(left);
  data.append(right);
  return sha256(data);
}

struct Checkpoint {
  std::string origin;
  std::int64_t tree_size = 0;
  std::string root_hash;
};

// The note is its text up to the blank line; each line after it is "— {name} {base64(hint ‖ sig)}".
Result<void> verify_note_signature(const TrustedLog& log, std::string_view note_text, std::string_view signatures) {
  constexpr std::string_view kDash = "\xe2\x80\x94 ";  // an em dash and a space
  bool hinted = false;
  // Tries each signature line in turn. Lines whose key hint is not the log's are skipped, and the
  // first line that verifies under the log's key ends the search with success.
  while (!signatures.empty()) {
    auto end = signatures.find('\n');
    std::string_view line = signatures.substr(0, end);
    signatures = end == std::string_view::npos ? std::string_view() : signatures.substr(end + 1);
    if (line.substr(0, kDash.size()) != kDash)
      return unexpected(std::string("the checkpoint's signature lines are malformed"));
    auto space = line.rfind(' ');
    auto blob = codec::base64_decode(line.substr(space + 1));
    // The blob must hold the four-byte hint plus at least one signature byte.
    if (!blob || blob->size() < 5) return unexpected(std::string("the checkpoint's signature lines are malformed"));
    // A signature's key hint is the first four bytes of its signer's key ID, which is the log ID.
    if (blob->compare(0, 4, log.log_id, 0, 4) != 0) continue;
    hinted = true;
    if (verify_signature(log.key.get(), note_text, std::string_view(*blob).substr(4))) return {};
  }
  // `hinted` tells the two failures apart: either no line named this log, or every line that named
  // it failed to verify.
  if (!hinted) return unexpected(codec::cat("the checkpoint carries no signature by the log ", log.base_url));
  return unexpected(codec::cat("the checkpoint's signature by the log ", log.base_url, " does not verify"));
}

Result<Checkpoint> parse_signed_checkpoint(const TrustedLog& log, std::string_view envelope) {
  auto split = envelope.find("\n\n");
  if (split == std::string_view::npos) return unexpected(std::string("the checkpoint is not a signed note"));
  // The signed text runs through the newline just before the blank line (split + 1), so that
  // newline stays in `note_text`.
  std::string_view note_text = envelope.substr(0, split + 1);
  std::string_view signatures = envelope.substr(split + 2);
  // Drops one trailing newline so that the last signature line is not followed by an empty line,
  // which the dash check would refuse.
  if (!signatures.empty() && signatures.back() == '\n') signatures.remove_suffix(1);
  ZZ_CHECK(verify_note_signature(log, note_text, signatures));

  std::vector<std::string_view> lines;
  // Every line of `note_text` ends in a newline, so each find succeeds. Lines after the third are
  // read but ignored.
  for (std::string_view rest = note_text; !rest.empty();) {
    auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = rest.substr(end + 1);
  }
  Checkpoint cp;
  if (lines.size() < 3) return unexpected(std::string("the checkpoint lacks its origin, size or root hash"));
  cp.origin = lines[0];
  std::string size(lines[1]);
  char* end = nullptr;
  cp.tree_size = std::strtoll(size.c_str(), &end, 10);
  // `end` must reach the terminator, so "12a" is refused, and so is an empty line.
  if (size.empty() || *end != '\0') return unexpected(std::string("the checkpoint's tree size is not a number"));
  auto root = codec::base64_decode(lines[2]);
  if (!root) return unexpected(std::string("the checkpoint's root hash is not base64"));
  cp.root_hash = std::move(*root);
  return cp;
}

}  // namespace

std::optional<std::string> merkle_root_from_proof(std::string_view leaf_hash, std::int64_t index, std::int64_t size,
                                                  const std::vector<std::string>& path) {
  // Example: index 2 of a tree of size 3 needs a one-hash path. fn = sn = 2, so r = H(p0, r).
  // Since fn is even, both shift to 1, then to 0 after the step, and sn ends at 0 as required.
  if (index < 0 || index >= size) return std::nullopt;
  // RFC 9162 section 2.1.3.2.
  std::uint64_t fn = static_cast<std::uint64_t>(index);
  std::uint64_t sn = static_cast<std::uint64_t>(size - 1);
  std::string r(leaf_hash);
  for (const auto& p : path) {
    // sn reaching 0 while hashes remain means the path is longer than this index and size allow.
    if (sn == 0) return std::nullopt;
    if ((fn & 1) == 1 || fn == sn) {
      r = node_hash(p, r);
      // fn is the last node of its level but a left child, so the levels where it has no sibling
      // are skipped without consuming a hash.
      if ((fn & 1) == 0)
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A path that is too short leaves sn above 0.
  if (sn != 0) return std::nullopt;
  return r;
}

Result<void> verify_inclusion_proof(const TrustedLog& log, const TlogEntry& entry) {
  // Dereferenced without a check, so the entry must carry an inclusion proof.
  const InclusionProof& proof = *entry.inclusion_proof;
  std::string leaf = sha256(std::string(1, '\0') + entry.body);
  auto root = merkle_root_from_proof(leaf, proof.log_index, proof.tree_size, proof.hashes);
  if (!root)
    return unexpected(
        codec::cat("the inclusion proof does not fit index ", proof.log_index, " of a tree of ", proof.tree_size));
  if (*root != proof.root_hash) return unexpected(std::string("the inclusion proof does not lead to its root hash"));
  // Without this step, a correctly computed root would be vouched for by nothing. The checkpoint
  // ties it to the log's key and to the tree size.
  Checkpoint cp = ZZ_TRY(parse_signed_checkpoint(log, proof.checkpoint));
  if (cp.root_hash != proof.root_hash || cp.tree_size != proof.tree_size)
    return unexpected(std::string("the checkpoint is not for the inclusion proof's tree"));
  return {};
}

}  // namespace zz::sigstore
