// The file-system implementation of the workspace walker. It holds nothing, so one shared instance
// serves every caller and several operations may run at once on different trees.
#pragma once

#include "components/core/prelude/workspace_port.hpp"

namespace zz::edges {

class FsWorkspace final : public WorkspaceWalker {
 public:
  Expected<Manifest, WorkspaceError> scan_workspace(const std::filesystem::path& root,
                                                    const WalkStop& stop = WalkStop()) const override;
  Expected<ScannedTree, WorkspaceError> scan_tree(const std::filesystem::path& root, bool hash,
                                                  const WalkStop& stop = WalkStop()) const override;
  Expected<std::unique_ptr<PackStream>, WorkspaceError> open_pack(const std::filesystem::path& root,
                                                                 const ScannedTree& scan,
                                                                 std::vector<std::string> members) const override;
  // Packs every entry collect_tree finds under dir, ordered path component by path component. It
  // has no stop, so once started it runs to the end or to an error.
  Expected<PackedArchive, WorkspaceError> pack_dir(const std::filesystem::path& dir) const override;
  // Packs the named members in byte order of their names, checking stop between members.
  Expected<PackedArchive, WorkspaceError> pack_members(const std::filesystem::path& root,
                                                       const std::vector<std::string>& members,
                                                       const WalkStop& stop = WalkStop()) const override;
  // Reads the archive from bytes already held in memory. Any failure of the archive itself keeps
  // the members written before it.
  Expected<std::vector<WrittenFile>, WorkspaceError> extract_returned_archive(
      std::string_view archive, const std::vector<std::string>& globs, const std::filesystem::path& local_dir,
      const WalkStop& stop = WalkStop()) const override;
  // Reads the archive as pull returns pieces. If the source fails before the archive arrives
  // whole, nothing is put in place; otherwise this works like extract_returned_archive.
  Expected<std::vector<WrittenFile>, WorkspaceError> extract_arriving_archive(
      ArchivePull pull, const std::vector<std::string>& globs, const std::filesystem::path& local_dir,
      const WalkStop& stop = WalkStop()) const override;
};

}  // namespace zz::edges
