// Raw deflate (level 6, the zip writer's fixed parameters) of one entry at a time, with its CRC-32
// and sizes.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zz::archive {

// One deflate stream, reset for each entry it compresses.
class Deflater {
 public:
  static constexpr std::size_t kOutBlock = 256 * 1024;  // output between two hand-overs

  Deflater() : block_(new char[kOutBlock]) {}
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool start(std::size_t entry) {
    if (!ready_) {
      if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    entry_ = entry;
    finished_ = false;
    crc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    size_ = 0;
    compressed_ = 0;
    return true;
  }
  std::size_t entry() const { return entry_; }
  bool finished() const { return finished_; }
  std::uint32_t crc() const { return crc_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t compressed() const { return compressed_; }

  // Deflates `in` (the end of the content when `finish`), handing each filled block to `emit`.
  template <class Emit>
  std::optional<std::string> feed(std::string_view in, bool finish, Emit&& emit) {
    const auto* bytes = reinterpret_cast<const Bytef*>(in.data());
    // zlib answers 0 for a null buffer whatever the running value: skip empty input.
    if (!in.empty()) crc_ = static_cast<std::uint32_t>(crc32_z(crc_, bytes, in.size()));
    size_ += in.size();
    z_.next_in = const_cast<Bytef*>(bytes);
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(block_.get());
      z_.avail_out = static_cast<uInt>(kOutBlock);
      const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return std::string("zlib could not deflate the entry: ") + (z_.msg ? z_.msg : "a stream error");
      const std::size_t produced = kOutBlock - z_.avail_out;
      compressed_ += produced;
      if (produced) emit(std::string_view(block_.get(), produced));
      if (finish && rc == Z_STREAM_END) {
        finished_ = true;
        return std::nullopt;
      }
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return std::nullopt;
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool finished_ = false;
  std::size_t entry_ = static_cast<std::size_t>(-1);
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t compressed_ = 0;
  std::unique_ptr<char[]> block_;
};

}  // namespace zz::archive
