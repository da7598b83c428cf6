/*
 * Loads libarchive with dlopen once per process and fills a table of its function pointers by
 * name. The first call to either accessor runs load under call_once and keeps the result until
 * exit. If the library cannot be opened or any symbol is missing, a failure text is recorded
 * instead. libarchive() hands that failure back to its caller, while loaded_libarchive() panics on
 * it, so the latter is only for code already past a successful libarchive().
 */
#include "platform/archive/libarchive_api.hpp"

#include <dlfcn.h>

#include <mutex>

#include "platform/base/panic.hpp"

namespace zz::archive {
namespace {

constexpr const char* kLibrary = "libarchive.so.13";

struct Loaded {
  LibArchiveApi api{};
  std::string failure;  // empty once loaded
};

template <class F>
bool resolve(void* handle, const char* name, F& into, std::string& failure) {
  // On a miss, `into` is left untouched and keeps the null it got from the table's
  // value-initialization.
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    // Only the first missing name is reported, because every later miss finds the failure text
    // already set.
    if (failure.empty()) failure = std::string(kLibrary) + " has no " + name + ": the installed libarchive is too old";
    return false;
  }
  into = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded out;
  // Kept for the life of the process: archive objects may live until exit.
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  // When dlopen fails, no symbol is looked up and every entry of the table stays null.
  if (handle == nullptr) {
    const char* why = dlerror();
    out.failure = std::string(kLibrary) + " could not be loaded (" + (why != nullptr ? why : "no reason given") +
                  "); tar archives need it: install libarchive (Debian and Ubuntu: apt-get install libarchive13)";
    return out;
  }
  LibArchiveApi& a = out.api;
  std::string& f = out.failure;
  // Every lookup runs even after one has failed, so the table is as full as the library allows;
  // only the failure text decides whether callers may use it.
  resolve(handle, "archive_error_string", a.error_string, f);
  resolve(handle, "archive_set_error", a.set_error, f);
  resolve(handle, "archive_entry_new", a.entry_new, f);
  resolve(handle, "archive_entry_free", a.entry_free, f);
  resolve(handle, "archive_entry_copy_pathname", a.entry_copy_pathname, f);
  resolve(handle, "archive_entry_copy_symlink", a.entry_copy_symlink, f);
  resolve(handle, "archive_entry_set_perm", a.entry_set_perm, f);
  resolve(handle, "archive_entry_set_uid", a.entry_set_uid, f);
  resolve(handle, "archive_entry_set_gid", a.entry_set_gid, f);
  resolve(handle, "archive_entry_set_mtime", a.entry_set_mtime, f);
  resolve(handle, "archive_entry_set_filetype", a.entry_set_filetype, f);
  resolve(handle, "archive_entry_set_size", a.entry_set_size, f);
  resolve(handle, "archive_entry_pathname", a.entry_pathname, f);
  resolve(handle, "archive_entry_hardlink", a.entry_hardlink, f);
  resolve(handle, "archive_entry_symlink", a.entry_symlink, f);
  resolve(handle, "archive_entry_filetype", a.entry_filetype, f);
  resolve(handle, "archive_entry_perm", a.entry_perm, f);
  resolve(handle, "archive_entry_mtime", a.entry_mtime, f);
  resolve(handle, "archive_entry_size", a.entry_size, f);
  resolve(handle, "archive_write_new", a.write_new, f);
  resolve(handle, "archive_write_free", a.write_free, f);
  resolve(handle, "archive_write_set_format_gnutar", a.write_set_format_gnutar, f);
  resolve(handle, "archive_write_set_bytes_in_last_block", a.write_set_bytes_in_last_block, f);
  resolve(handle, "archive_write_open2", a.write_open2, f);
  resolve(handle, "archive_write_header", a.write_header, f);
  resolve(handle, "archive_write_data", a.write_data, f);
  resolve(handle, "archive_write_finish_entry", a.write_finish_entry, f);
  resolve(handle, "archive_write_close", a.write_close, f);
  resolve(handle, "archive_read_new", a.read_new, f);
  resolve(handle, "archive_read_free", a.read_free, f);
  resolve(handle, "archive_read_support_format_tar", a.read_support_format_tar, f);
  resolve(handle, "archive_read_open", a.read_open, f);
  resolve(handle, "archive_read_open_memory", a.read_open_memory, f);
  resolve(handle, "archive_read_next_header", a.read_next_header, f);
  resolve(handle, "archive_read_header_position", a.read_header_position, f);
  resolve(handle, "archive_read_data_block", a.read_data_block, f);
  return out;
}

const Loaded& loaded() {
  // call_once makes every thread that asks first wait for the single load and then see the same
  // table.
  static std::once_flag once;
  // A raw pointer rather than a static object, so no destructor runs at exit while archive handles
  // may still call through the table.
  static Loaded* table = nullptr;
  std::call_once(once, [] { table = new Loaded(load()); });  // never freed: used until exit
  return *table;
}

}  // namespace

Expected<const LibArchiveApi*, std::string> libarchive() {
  const Loaded& l = loaded();
  // The same stored failure is returned on every call, and the load is never retried.
  if (!l.failure.empty()) return unexpected(l.failure);
  return &l.api;
}

const LibArchiveApi& loaded_libarchive() {
  const Loaded& l = loaded();
  // Reaching this means an archive call came before any successful libarchive(), which callers
  // must always have seen first.
  if (!l.failure.empty()) panic("libarchive was used before it loaded: " + l.failure);
  return l.api;
}

}  // namespace zz::archive
