// The files group: the Session methods that move files, tar trees and whole directories, and the
// records of the directory methods.
#pragma once

#include <string>

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/workspace/sync.hpp"
#include "components/core/prelude/workspace_port.hpp"

namespace zz::py {

// upload_file, upload_tar, download_file, download_tar, file_exists, download_dir, sync_dir and
// their twins.
void define_session_files(ClassDef<SessionHandle>& c);

// DownloadedFile, SyncReport.
void register_sync(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::WrittenFile, "DownloadedFile");
ZZ_PY_CLASS(zz::workspace::SyncReport, "SyncReport");
