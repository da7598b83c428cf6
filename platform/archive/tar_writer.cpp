/*
 * Builds a GNU tar stream through libarchive, whose write callback hand_to_sink passes each
 * produced buffer to the Sink. open() supplies a Sink that appends into a TarBlocks the writer
 * owns, which finish() hands over. Members go begin_member, write_data, end_member, and
 * in_member_, expected_ and written_ enforce that order and each file's declared size.
 */
#include "platform/archive/tar_writer.hpp"

#include <sys/stat.h>

namespace zz::archive {
namespace {

const LibArchiveApi& la() { return loaded_libarchive(); }

constexpr std::uint64_t kBlock = 512;
// Longer names and link targets go in a GNU long-name or long-link entry of their own.
constexpr std::size_t kHeaderField = 100;

// Rounds up to whole 512-byte blocks: 1 gives 512, 512 stays 512, 0 stays 0.
std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

la_ssize_t hand_to_sink(struct archive*, void* client, const void* buffer, size_t length) {
  (*static_cast<TarWriter::Sink*>(client))(std::string_view(static_cast<const char*>(buffer), length));
  // Every byte is reported as taken, since the sink has no way to refuse.
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::uint64_t TarWriter::member_length(TarHeader::Kind kind, std::size_t name_bytes, std::size_t target_bytes,
                                       std::uint64_t size) {
  // A directory's name is written with a trailing "/".
  const std::size_t name = kind == TarHeader::Kind::Directory ? name_bytes + 1 : name_bytes;
  std::uint64_t total = kBlock;
  // A 150-byte file name adds a long-name header block plus padded(151) = 512 for the name and its
  // NUL; with 1000 data bytes the member totals 512 + 1024 + 1024 = 2560.
  if (name > kHeaderField) total += kBlock + padded(name + 1);
  if (kind == TarHeader::Kind::Symlink && target_bytes > kHeaderField) total += kBlock + padded(target_bytes + 1);
  if (kind == TarHeader::Kind::File) total += padded(size);
  return total;
}

Expected<TarWriter, std::string> TarWriter::open() {
  auto blocks = std::make_unique<TarBlocks>();
  TarBlocks* into = blocks.get();
  // The lambda keeps a raw pointer; the TarBlocks lives on the heap under blocks_, so moving the
  // writer leaves it in place.
  auto w = open_into([into](std::string_view bytes) { into->append(bytes.data(), bytes.size()); });
  // When open_into fails, blocks is freed here along with the error.
  if (w) w->blocks_ = std::move(blocks);
  return w;
}

Expected<TarWriter, std::string> TarWriter::open_into(Sink sink) {
  TarWriter w;
  w.sink_ = std::make_unique<Sink>(std::move(sink));
  if (auto api = libarchive(); !api) return unexpected(std::move(api).error());
  w.archive_.reset(la().write_new());
  if (!w.archive_) return unexpected(std::string("out of memory"));
  struct archive* a = w.archive_.get();
  // No padding of the last record: the archive ends with its two zero blocks.
  if (la().write_set_format_gnutar(a) != ARCHIVE_OK || la().write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      la().write_open2(a, w.sink_.get(), nullptr, hand_to_sink, nullptr, nullptr) != ARCHIVE_OK) {
    return unexpected(archive_failure(a));
  }
  return w;
}

Expected<void, std::string> TarWriter::begin_member(const TarHeader& h) {
  if (in_member_) return unexpected(std::string("the previous member was not ended"));
  EntryHandle entry(la().entry_new());
  if (!entry) return unexpected(std::string("out of memory"));
  struct archive_entry* e = entry.get();
  la().entry_copy_pathname(e, h.name.c_str());
  // Only the permission bits pass; the file type comes from the kind below.
  la().entry_set_perm(e, h.mode & 07777);
  la().entry_set_uid(e, h.uid);
  la().entry_set_gid(e, h.gid);
  la().entry_set_mtime(e, h.mtime, 0);
  switch (h.kind) {
    case TarHeader::Kind::File:
      la().entry_set_filetype(e, AE_IFREG);
      la().entry_set_size(e, static_cast<la_int64_t>(h.size));
      break;
    case TarHeader::Kind::Directory:
      la().entry_set_filetype(e, AE_IFDIR);
      la().entry_set_size(e, 0);
      break;
    case TarHeader::Kind::Symlink:
      la().entry_set_filetype(e, AE_IFLNK);
      la().entry_copy_symlink(e, h.link_target.c_str());
      la().entry_set_size(e, 0);
      break;
  }
  if (la().write_header(archive_.get(), e) < ARCHIVE_WARN) return unexpected(archive_failure(archive_.get()));
  // Directories and symlinks expect no data, so any non-empty write_data for them is refused.
  expected_ = h.kind == TarHeader::Kind::File ? h.size : 0;
  written_ = 0;
  in_member_ = true;
  return {};
}

Expected<void, std::string> TarWriter::write_data(std::string_view bytes) {
  if (!in_member_) return unexpected(std::string("no member is open"));
  // written_ never passes expected_, so this subtraction cannot wrap: with 10 bytes declared and 8
  // written, a 3-byte write is refused.
  if (bytes.size() > expected_ - written_) {
    return unexpected(std::string("the member grew past its declared size of ") + std::to_string(expected_) + " bytes");
  }
  const la_ssize_t n = la().write_data(archive_.get(), bytes.data(), bytes.size());
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return unexpected(archive_failure(archive_.get()));
  written_ += bytes.size();
  return {};
}

Expected<void, std::string> TarWriter::end_member() {
  if (!in_member_) return unexpected(std::string("no member is open"));
  // Cleared before the size check, so a member that shrank still leaves no member open.
  in_member_ = false;
  if (written_ != expected_) {
    return unexpected("the member shrank: " + std::to_string(written_) + " of " + std::to_string(expected_) +
                      " declared bytes");
  }
  if (la().write_finish_entry(archive_.get()) < ARCHIVE_WARN) return unexpected(archive_failure(archive_.get()));
  return {};
}

Expected<TarBlocks, std::string> TarWriter::finish() {
  if (in_member_) return unexpected(std::string("the last member was not ended"));
  if (la().write_close(archive_.get()) != ARCHIVE_OK) return unexpected(archive_failure(archive_.get()));
  // The handle is released once closed; a writer from open_into has no blocks_ and answers an
  // empty TarBlocks.
  archive_.reset();
  if (!blocks_) return TarBlocks();
  TarBlocks out = std::move(*blocks_);
  return out;
}

}  // namespace zz::archive
