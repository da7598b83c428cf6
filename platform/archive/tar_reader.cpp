/*
 * Runs libarchive over a tar archive that is either held whole (over) or pulled piece by piece
 * through pull_next (pulling), and turns headers into TarMembers and data blocks into DataRuns.
 * Source records each piece with its stream offset. next() keeps every piece while libarchive
 * reads a header, so that name_has_nul can walk the raw 'x' and 'L' headers at that position
 * afterwards, and then trims. Pull failures land in Source::failure, which tells a broken source
 * apart from a broken archive.
 */
#include "platform/archive/tar_reader.hpp"

#include <cerrno>

namespace zz::archive {
namespace {

const LibArchiveApi& archive_lib() { return loaded_libarchive(); }

constexpr std::size_t kTarBlock = 512;

// A header's octal size field; none when it is not plain octal (base-256 sizes are for data, not
// for the name records read here).
std::optional<std::uint64_t> octal_size(std::string_view field) {
  std::uint64_t n = 0;
  bool any = false;
  for (char c : field) {
    // Leading spaces are skipped and the first non-octal byte ends the number, so "0000144 " gives
    // 100.
    if (c == ' ' && !any) continue;
    if (c < '0' || c > '7') break;
    // Above max>>3 the shift would overflow; at or below it, n*8+7 still fits.
    if (n > (~std::uint64_t{0} >> 3)) return std::nullopt;
    n = n * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return n;
}

// Whether an extended header's records give "path" a value holding NUL.
bool pax_path_has_nul(std::string_view records) {
  // A record is "LEN key=value\n", with LEN counting all of it: for "12 path=a/b\n" the space is
  // at 2 and the record is the 8 bytes "path=a/b".
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return false;
    std::uint64_t length = 0;
    for (char c : records.substr(0, space)) {
      // Capping the number at the bytes left keeps it from overflowing; any malformed record ends
      // the scan as no NUL.
      if (c < '0' || c > '9' || length > records.size()) return false;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size()) return false;
    const std::string_view record = records.substr(space + 1, length - space - 2);  // without the "\n"
    const std::size_t eq = record.find('=');
    if (eq != std::string_view::npos && record.substr(0, eq) == "path" &&
        record.substr(eq + 1).find('\0') != std::string_view::npos) {
      return true;
    }
    records.remove_prefix(length);
  }
  return false;
}

la_ssize_t pull_next(struct archive* a, void* client, const void** buffer) {
  auto* source = static_cast<TarReader::Source*>(client);
  // With no pull function there is nothing more to give; returning 0 tells libarchive the input
  // has ended.
  if (!source->pull) return 0;  // an archive held whole was handed out at once
  auto next = source->pull();
  if (!next) {
    source->failure = std::move(next).error();
    archive_lib().set_error(a, EIO, "%s", source->failure.c_str());
    return ARCHIVE_FATAL;
  }
  if (next->empty()) return 0;
  if (!source->keep_all) source->trim();
  // Pushes and pops at the ends of a deque move no other element, so the bytes handed to
  // libarchive stay put while the piece is held.
  auto& piece = source->pieces.emplace_back();
  // The stream offset of the piece's first byte, which view() matches header positions against.
  piece.offset = source->delivered;
  piece.owned = std::move(*next);
  piece.bytes = piece.owned;
  source->delivered += piece.bytes.size();
  *buffer = piece.bytes.data();
  return static_cast<la_ssize_t>(piece.bytes.size());
}

}  // namespace

// Walks the pieces in offset order: with pieces [0,100) and [100,200), view(90, 20) gathers 10
// bytes of each into scratch, while view(10, 20) is a view into the first. A request that starts
// before the first held piece, or runs past the last, gives none.
std::optional<std::string_view> TarReader::Source::view(std::uint64_t at, std::uint64_t n, std::string& scratch) const {
  scratch.clear();
  for (const Piece& p : pieces) {
    const std::uint64_t end = p.offset + p.bytes.size();
    if (at < p.offset) return std::nullopt;  // a gap: that piece is no longer held
    if (at >= end) continue;
    const std::uint64_t take = std::min<std::uint64_t>(n, end - at);
    const std::string_view part = p.bytes.substr(static_cast<std::size_t>(at - p.offset), static_cast<std::size_t>(take));
    if (scratch.empty() && take == n) return part;  // within one piece: no copy
    scratch.append(part);
    at += take;
    n -= take;
    if (n == 0) return std::string_view(scratch);
  }
  if (n == 0) return std::string_view(scratch);
  return std::nullopt;
}

void TarReader::Source::trim() {
  while (pieces.size() > 2) pieces.pop_front();
}

// The reader cuts names at their first NUL without a word, so the headers in front of a member
// (extended and long-name ones) are looked at here, in the bytes from `at` on.
bool TarReader::name_has_nul(std::uint64_t at) const {
  std::string header_scratch;
  std::string content_scratch;
  // Follows the 'x' and 'L' headers from `at`, reading each block's type byte (156) and octal size
  // field (124, 12 bytes); the first header of another type ends the walk with no NUL found.
  for (;;) {
    const auto header = source_->view(at, kTarBlock, header_scratch);
    // Bytes that are no longer held, or a malformed header, count as no NUL.
    if (!header) return false;
    const char type = (*header)[156];
    if (type != 'x' && type != 'L') return false;
    const auto size = octal_size(header->substr(124, 12));
    if (!size) return false;
    const auto content = source_->view(at + kTarBlock, *size, content_scratch);
    if (!content) return false;
    std::string_view text = *content;
    if (type == 'x' && pax_path_has_nul(text)) return true;
    if (type == 'L') {
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      if (text.find('\0') != std::string_view::npos) return true;
    }
    // Skips the header block and its content rounded up to whole blocks: a 100-byte long name
    // moves `at` by 1024.
    at += kTarBlock + (*size + kTarBlock - 1) / kTarBlock * kTarBlock;
  }
  return false;
}

Expected<TarReader, std::string> TarReader::over(std::string_view bytes) {
  TarReader r;
  r.source_ = std::make_unique<Source>();
  // One piece at offset 0 holds the caller's bytes without a copy; with keep_all set, trim() never
  // runs.
  r.source_->pieces.push_back({0, std::string(), bytes});
  r.source_->keep_all = true;
  if (auto api = libarchive(); !api) return unexpected(std::move(api).error());
  r.archive_.reset(archive_lib().read_new());
  if (!r.archive_) return unexpected(std::string("out of memory"));
  struct archive* a = r.archive_.get();
  if (archive_lib().read_support_format_tar(a) != ARCHIVE_OK ||
      archive_lib().read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return unexpected(archive_failure(a));
  }
  return r;
}

Expected<TarReader, std::string> TarReader::pulling(Pull pull) {
  TarReader r;
  r.source_ = std::make_unique<Source>();
  // source_ lives on the heap, so the client pointer given to read_open survives the reader being
  // moved out of this function.
  r.source_->pull = std::move(pull);
  if (auto api = libarchive(); !api) return unexpected(std::move(api).error());
  r.archive_.reset(archive_lib().read_new());
  if (!r.archive_) return unexpected(std::string("out of memory"));
  struct archive* a = r.archive_.get();
  if (archive_lib().read_support_format_tar(a) != ARCHIVE_OK ||
      archive_lib().read_open(a, r.source_.get(), nullptr, pull_next, nullptr) != ARCHIVE_OK) {
    return unexpected(archive_failure(a));
  }
  return r;
}

Expected<std::optional<TarMember>, std::string> TarReader::next() {
  struct archive_entry* e = nullptr;
  const bool streamed = static_cast<bool>(source_->pull);
  // The header's pieces must outlive read_next_header for name_has_nul; Release turns trimming
  // back on at every return below, errors included.
  if (streamed) source_->keep_all = true;
  const int rc = archive_lib().read_next_header(archive_.get(), &e);
  struct Release {
    Source& source;
    bool streamed;
    ~Release() {
      if (!streamed) return;
      source.keep_all = false;
      source.trim();
    }
  } release{*source_, streamed};
  if (rc == ARCHIVE_EOF) return std::optional<TarMember>{};
  if (rc < ARCHIVE_WARN) return unexpected(archive_failure(archive_.get()));
  TarMember m;
  const char* path = archive_lib().entry_pathname(e);
  if (path == nullptr) return unexpected(std::string("a member without a path"));
  m.path = path;
  const la_int64_t at = archive_lib().read_header_position(archive_.get());
  m.path_has_nul = at >= 0 && name_has_nul(static_cast<std::uint64_t>(at));
  const char* hard = archive_lib().entry_hardlink(e);
  const char* soft = archive_lib().entry_symlink(e);
  // A hard-link member carries the file type of its target: the link target decides first.
  if (hard != nullptr) {
    m.kind = TarMember::Kind::HardLink;
    m.link_target = hard;
  } else {
    switch (archive_lib().entry_filetype(e)) {
      case AE_IFREG: m.kind = TarMember::Kind::Regular; break;
      case AE_IFDIR: m.kind = TarMember::Kind::Directory; break;
      case AE_IFLNK:
        m.kind = TarMember::Kind::Symlink;
        if (soft != nullptr) m.link_target = soft;
        break;
      default: m.kind = TarMember::Kind::Other; break;
    }
  }
  m.mode = static_cast<std::uint32_t>(archive_lib().entry_perm(e));
  m.mtime = archive_lib().entry_mtime(e);
  const la_int64_t size = archive_lib().entry_size(e);
  m.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return std::optional<TarMember>(std::move(m));
}

Expected<void, std::string> TarReader::drain() {
  if (!source_->pull) return {};
  for (;;) {
    auto rest = source_->pull();
    if (!rest) {
      source_->failure = rest.error();
      return unexpected(std::move(rest).error());
    }
    // The empty piece ends the source; the bytes pulled before it are dropped.
    if (rest->empty()) return {};
  }
}

Expected<std::optional<DataRun>, std::string> TarReader::read_run() {
  const void* buf = nullptr;
  size_t len = 0;
  la_int64_t offset = 0;
  const int rc = archive_lib().read_data_block(archive_.get(), &buf, &len, &offset);
  if (rc == ARCHIVE_EOF) return std::optional<DataRun>{};
  if (rc < ARCHIVE_WARN) return unexpected(archive_failure(archive_.get()));
  DataRun run;
  run.offset = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
  run.bytes = std::string_view(static_cast<const char*>(buf), len);
  return std::optional<DataRun>(run);
}

}  // namespace zz::archive
