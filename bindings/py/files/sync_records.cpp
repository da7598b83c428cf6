// The records of the directory methods: what `download_dir` wrote and what `sync_dir` did.
#include "bindings/py/files/files.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {
namespace {

using workspace::SyncReport;

// Prints the path as it is, without repr_text quoting, followed by its size in bytes.
std::string file_repr(const WrittenFile& f) { return codec::cat("DownloadedFile(path=", f.path, ", size=", f.size, ")"); }

ZZ_DEFINITION void define_file(ClassDef<WrittenFile>& c) {
  c.doc("One file `Session.download_dir` wrote, relative to the local directory.");
  c.getter<&WrittenFile::path>("path", "The file's path under the local directory, as the archive named it.");
  c.getter<&WrittenFile::size>("size", "The file's size in bytes.");
  c.repr<&file_repr>();
}

// Spells booleans the Python way for the SyncReport repr.
const char* flag(bool b) { return b ? "True" : "False"; }

// The repr leaves out refused_deletions, which can only be read through its getter.
std::string report_repr(const SyncReport& r) {
  return codec::cat("SyncReport(uploaded_members=", r.uploaded_members, ", uploaded_bytes=", r.uploaded_bytes,
                    ", deleted=", r.deleted, ", full=", flag(r.full), ", unchanged=", flag(r.unchanged), ")");
}

ZZ_DEFINITION void define_report(ClassDef<SyncReport>& c) {
  c.doc("What one `Session.sync_dir` did.");
  c.getter<&SyncReport::uploaded_members>("uploaded_members",
      "How many members the upload carried: the changed ones, or every one when `full`.");
  c.getter<&SyncReport::uploaded_bytes>("uploaded_bytes", "The uploaded archive's size, 0 when nothing travelled.");
  c.getter<&SyncReport::deleted>("deleted", "How many paths gone locally were removed in the VM.");
  // Counts deletions that the VM's manifest listed but that were skipped. These are kept apart
  // from deleted.
  c.getter<&SyncReport::refused_deletions>("refused_deletions",
      "How many deletions the VM's manifest ordered that were not plain relative paths, and\n"
      "so were not run: the manifest is the VM's word.");
  c.getter<&SyncReport::full>("full",
      "No manifest was read (`full=True`, or none in the VM), so the whole tree travelled.");
  c.getter<&SyncReport::unchanged>("unchanged", "The VM already held the tree as it is, so nothing travelled.");
  c.repr<&report_repr>();
}

}  // namespace

// Each make_type passes its define function to class_type, which builds the Python type from it.
PyTypeObject* PyClass<WrittenFile>::make_type() { return class_type<WrittenFile>(define_file); }
PyTypeObject* PyClass<SyncReport>::make_type() { return class_type<SyncReport>(define_report); }

// Adds both record types to the module. files.hpp declares this function as the entry point for
// DownloadedFile and SyncReport.
ZZ_DEFINITION void register_sync(Registrar& r) {
  r.add_class<WrittenFile>();
  r.add_class<SyncReport>();
}

}  // namespace zz::py
