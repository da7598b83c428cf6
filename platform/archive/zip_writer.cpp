#include "platform/archive/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zz::archive {
namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kDosTimeMidnight = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;  // zip64 end records and offsets
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

bool has_non_ascii(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

struct Compressed {
  bool ready = false;
  std::optional<std::string> failure;
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

void compress_into(ZipEntry& entry, Compressed& out) {
  if (entry.data.size() >= (std::uint64_t{1} << 32)) {
    out.failure = "the entry is " + std::to_string(entry.data.size()) +
                  " bytes; zip entries of 4 GiB or more need zip64 sizes, which this artifact never uses";
    return;
  }
  if (entry.name.size() > 0xFFFF) {
    out.failure = "the entry name is " + std::to_string(entry.name.size()) + " bytes, over the zip format's 65535";
    return;
  }
  const auto* in = reinterpret_cast<const Bytef*>(entry.data.data());
  out.size = entry.data.size();
  out.crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), in, entry.data.size()));
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out.failure = "zlib could not start a deflate stream";
    return;
  }
  out.data.resize(deflateBound(&z, static_cast<uLong>(entry.data.size())));
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(entry.data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.data.size(), kU32Max));
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.data.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    out.failure = std::string("zlib could not deflate the entry: ") + (z.msg ? z.msg : "the output did not fit");
    out.data.clear();
    return;
  }
  out.data.resize(written);
  out.data.shrink_to_fit();
  // The caller's bytes are not needed again: freeing them now keeps one copy of the content alive.
  std::string().swap(entry.data);
}

// Compresses every entry on a few threads while the caller writes them out in order.
class Compressor {
 public:
  Compressor(std::vector<ZipEntry>& entries, unsigned threads) : entries_(entries), done_(entries.size()) {
    const unsigned n = std::min<unsigned>(threads, static_cast<unsigned>(entries.size()));
    for (unsigned k = 1; k < n; ++k) workers_.emplace_back([this] { run(); });
  }
  ~Compressor() {
    stop_ = true;
    for (auto& w : workers_) w.join();
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Entry k, compressed; the calling thread lends a hand while it waits.
  Compressed& take(std::size_t k) {
    while (!is_ready(k)) {
      if (!step()) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_[k].ready; });
      }
    }
    return done_[k];
  }

 private:
  bool is_ready(std::size_t k) {
    std::lock_guard lock(mutex_);
    return done_[k].ready;
  }
  // Compresses the next unclaimed entry; false when none is left.
  bool step() {
    const std::size_t k = next_.fetch_add(1);
    if (k >= entries_.size()) return false;
    Compressed c;
    compress_into(entries_[k], c);
    {
      std::lock_guard lock(mutex_);
      done_[k] = std::move(c);
      done_[k].ready = true;
    }
    ready_.notify_all();
    return true;
  }
  void run() {
    while (!stop_ && step()) {
    }
  }

  std::vector<ZipEntry>& entries_;
  std::vector<Compressed> done_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::thread> workers_;
};

struct CentralRecord {
  std::string name;
  std::uint16_t flags;
  std::uint32_t crc;
  std::uint32_t compressed;
  std::uint32_t size;
  std::uint32_t external;
  std::uint64_t offset;
};

}  // namespace

Expected<std::string, ZipFailure> write_zip(std::vector<ZipEntry> entries, ZipOptions options) {
  std::string out;
  // Room for the worst case up front: growing by doubling would hold the old and the new buffer at
  // once, near twice the archive. Reserved pages cost nothing until they are written.
  std::size_t bound = 22 + 56 + 20;  // the end records, zip64 ones included
  for (const ZipEntry& e : entries) bound += 30 + 46 + 2 * e.name.size() + 28 + compressBound(e.data.size());
  out.reserve(bound);
  std::vector<CentralRecord> central;
  central.reserve(entries.size());
  {
    Compressor compressor(entries, std::max(1u, options.threads));
    for (std::size_t k = 0; k < entries.size(); ++k) {
      Compressed& c = compressor.take(k);
      if (c.failure) return unexpected(ZipFailure{entries[k].name, std::move(*c.failure)});
      if (c.data.size() >= kU32Max) {
        return unexpected(ZipFailure{entries[k].name, "the entry deflates to " + std::to_string(c.data.size()) +
                                                          " bytes, which needs zip64 sizes"});
      }
      const std::string& name = entries[k].name;
      const std::uint16_t flags = has_non_ascii(name) ? kFlagUtf8Name : 0;
      CentralRecord rec{name,
                        flags,
                        c.crc,
                        static_cast<std::uint32_t>(c.data.size()),
                        static_cast<std::uint32_t>(c.size),
                        ((entries[k].mode & 0777u) | 0100000u) << 16,
                        out.size()};
      put32(out, 0x04034b50);
      put16(out, kVersion20);
      put16(out, flags);
      put16(out, kMethodDeflate);
      put16(out, kDosTimeMidnight);
      put16(out, kDosDate1980);
      put32(out, rec.crc);
      put32(out, rec.compressed);
      put32(out, rec.size);
      put16(out, static_cast<std::uint16_t>(name.size()));
      put16(out, 0);
      out.append(name);
      out.append(c.data);
      std::string().swap(c.data);
      central.push_back(std::move(rec));
    }
  }

  const std::uint64_t central_offset = out.size();
  for (const CentralRecord& rec : central) {
    const bool far = rec.offset > options.offset_limit;
    put32(out, 0x02014b50);
    put16(out, kMadeByUnix | (far ? kVersion45 : kVersion20));
    put16(out, far ? kVersion45 : kVersion20);
    put16(out, rec.flags);
    put16(out, kMethodDeflate);
    put16(out, kDosTimeMidnight);
    put16(out, kDosDate1980);
    put32(out, rec.crc);
    put32(out, rec.compressed);
    put32(out, rec.size);
    put16(out, static_cast<std::uint16_t>(rec.name.size()));
    put16(out, far ? 12 : 0);  // the zip64 extra that carries a far offset, and nothing else
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, rec.external);
    put32(out, far ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(rec.offset));
    out.append(rec.name);
    if (far) {
      put16(out, 0x0001);
      put16(out, 8);
      put64(out, rec.offset);
    }
  }
  const std::uint64_t central_size = out.size() - central_offset;
  const std::uint64_t count = central.size();
  const bool zip64 = central_offset > options.offset_limit || central_size > options.offset_limit ||
                     count > 0xFFFF ||
                     std::any_of(central.begin(), central.end(),
                                 [&](const CentralRecord& r) { return r.offset > options.offset_limit; });
  if (zip64) {
    const std::uint64_t end64_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, kMadeByUnix | kVersion45);
    put16(out, kVersion45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central_size);
    put64(out, central_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 && count > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(out, zip64 && count > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(out, zip64 && central_size > options.offset_limit ? static_cast<std::uint32_t>(kU32Max)
                                                          : static_cast<std::uint32_t>(central_size));
  put32(out, zip64 && central_offset > options.offset_limit ? static_cast<std::uint32_t>(kU32Max)
                                                            : static_cast<std::uint32_t>(central_offset));
  put16(out, 0);
  return out;
}

}  // namespace zz::archive
