#include "platform/archive/tar_reader.hpp"

namespace zz::archive {

Expected<TarReader, std::string> TarReader::over(std::string_view bytes) {
  TarReader r;
  r.archive_.reset(archive_read_new());
  if (!r.archive_) return unexpected(std::string("out of memory"));
  struct archive* a = r.archive_.get();
  if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return unexpected(archive_failure(a));
  }
  return r;
}

Expected<std::optional<TarMember>, std::string> TarReader::next() {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(archive_.get(), &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarMember>{};
  if (rc < ARCHIVE_WARN) return unexpected(archive_failure(archive_.get()));
  TarMember m;
  const char* path = archive_entry_pathname(e);
  if (path == nullptr) return unexpected(std::string("a member without a path"));
  m.path = path;
  const char* hard = archive_entry_hardlink(e);
  const char* soft = archive_entry_symlink(e);
  // A hard-link member carries the file type of its target: the link target decides first.
  if (hard != nullptr) {
    m.kind = TarMember::Kind::HardLink;
    m.link_target = hard;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: m.kind = TarMember::Kind::Regular; break;
      case AE_IFDIR: m.kind = TarMember::Kind::Directory; break;
      case AE_IFLNK:
        m.kind = TarMember::Kind::Symlink;
        if (soft != nullptr) m.link_target = soft;
        break;
      default: m.kind = TarMember::Kind::Other; break;
    }
  }
  m.mode = static_cast<std::uint32_t>(archive_entry_perm(e));
  m.mtime = archive_entry_mtime(e);
  const la_int64_t size = archive_entry_size(e);
  m.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return std::optional<TarMember>(std::move(m));
}

Expected<std::optional<DataRun>, std::string> TarReader::read_run() {
  const void* buf = nullptr;
  size_t len = 0;
  la_int64_t offset = 0;
  const int rc = archive_read_data_block(archive_.get(), &buf, &len, &offset);
  if (rc == ARCHIVE_EOF) return std::optional<DataRun>{};
  if (rc < ARCHIVE_WARN) return unexpected(archive_failure(archive_.get()));
  DataRun run;
  run.offset = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
  run.bytes = std::string_view(static_cast<const char*>(buf), len);
  return std::optional<DataRun>(run);
}

}  // namespace zz::archive
