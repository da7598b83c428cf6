/*
 * Adapts the image flows to the sandbox's shared cell, and each function that takes a cell awaits
 * the cell's lock before calling into the images layer, so image calls on one sandbox run one at a
 * time. The ensure path first collects the build context and project files on the blocking pool
 * through collect_on_pool and copies them into the request, and only then waits for the lock.
 * project_files_of takes no lock and reads the disk on the calling thread.
 */
#include "components/wiring/images/image_facades.hpp"

#include <functional>

#include "components/app/images/ops/build_image.hpp"
#include "components/app/images/ops/managed_versions.hpp"
#include "components/edges/images/build_context.hpp"
#include "components/edges/images/project_files.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/spawn_blocking.hpp"

namespace zz {
namespace {

boost::asio::awaitable<Result<images::CollectedInputs>> collect_on_pool(OptionalPath context_dir,
                                                                        OptionalPath project_dir) {
  // Captures copies of both paths, so the job owns them on the pool thread whatever happens to
  // this frame.
  std::function<Result<images::CollectedInputs>()> job = [context_dir, project_dir] {
    // The files are read once, as the artifact is packed, not here.
    return images::collect_build_context(context_dir, project_dir, images::kContextCeiling,
                                         images::ContentReading::WhenPacked);
  };
  auto collected = co_await rt::spawn_blocking_caught(std::move(job));
  // This failure means the job itself did not complete on the pool; the job's own Result, failure
  // included, is returned unchanged on the next line.
  if (!collected) co_return fail(ErrorKind::Unexpected, codec::cat("reading the build context failed: ", collected.error()));
  co_return std::move(*collected);
}

}  // namespace

Result<std::optional<ProjectFiles>> project_files_of(const OptionalPath& project_dir) {
  return images::check_dependency_ecosystem(project_dir);
}

boost::asio::awaitable<Result<images::ImageRecord>> build_image_on_sandbox(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                                           images::ImageBuildRequest request) {
  auto guard = co_await cell->lock.lock();
  co_return co_await images::build_image(cell, std::move(request));
}

boost::asio::awaitable<Result<images::EnsuredImage>> ensure_image_on_sandbox(
    std::shared_ptr<sandbox::SharedSandbox> cell, images::EnsureImageRequest request, OptionalPath context_dir,
    OptionalPath project_dir) {
  ZZ_CO_ASSIGN(auto inputs, co_await collect_on_pool(std::move(context_dir), std::move(project_dir)));
  request.build_context = std::move(inputs.context);
  request.project_files = std::move(inputs.project_files);
  // The guard lives until the coroutine returns, so the whole ensure flow, every await in it
  // included, runs under the lock.
  auto guard = co_await cell->lock.lock();
  co_return co_await images::ensure_image(cell, std::move(request));
}

boost::asio::awaitable<Result<std::vector<control::ManagedZizorirImageVersionWire>>> managed_base_versions_on_sandbox(
    std::shared_ptr<sandbox::SharedSandbox> cell, std::string base_image_arn) {
  auto guard = co_await cell->lock.lock();
  co_return co_await images::list_managed_base_versions(cell->sandbox.client, std::move(base_image_arn));
}

}  // namespace zz
