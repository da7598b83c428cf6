// libarchive, loaded on first use rather than linked: most programs never read or write a tar, and
// the library with the compressors it pulls in would otherwise be mapped by every import. Its
// headers give the types and the signatures; the functions come from the shared object.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "platform/base/expected.hpp"

namespace zz::archive {

struct LibArchiveApi {
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_set_error) set_error;
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&::archive_entry_copy_symlink) entry_copy_symlink;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_uid) entry_set_uid;
  decltype(&::archive_entry_set_gid) entry_set_gid;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_mtime) entry_mtime;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_set_format_gnutar) write_set_format_gnutar;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_open2) write_open2;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open) read_open;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_header_position) read_header_position;
  decltype(&::archive_read_data_block) read_data_block;
};

// The table, loading "libarchive.so.13" the first time (once per process, whichever thread asks);
// a library that is missing or lacks a function is a failure that says so, every time it is asked.
Expected<const LibArchiveApi*, std::string> libarchive();

// The table once libarchive() has succeeded: for code that holds an archive object, which only a
// loaded library can have made.
const LibArchiveApi& loaded_libarchive();

}  // namespace zz::archive
