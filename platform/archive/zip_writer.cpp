#include "platform/archive/zip_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/archive/block_pool.hpp"
#include "platform/archive/deflater.hpp"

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

struct CentralRecord {
  std::string name;
  std::uint16_t flags;
  std::uint32_t crc;
  std::uint32_t compressed;
  std::uint32_t size;
  std::uint32_t external;
  std::uint64_t offset;
};

constexpr std::size_t kChunk = BlockPool::kBlock;  // read and compressed at a time

// Bytes read and not yet compressed: a pooled block, a small buffer of their own, or a view of the
// entry's `data`.
struct Chunk {
  char* block = nullptr;
  std::unique_ptr<char[]> small;
  std::string_view bytes;
  std::size_t held() const { return block ? kChunk : small ? bytes.size() : 0; }
};

// Below this much content an archive is compressed by its caller alone.
constexpr std::uint64_t kHelpedBytes = 1 << 20;

// Below this a chunk is a buffer of its own: many small files would waste most of a block each.
constexpr std::size_t kSmallChunk = 64 * 1024;

struct EntryWork {
  std::deque<Chunk> chunks;
  bool input_done = false;  // every chunk is queued
  bool claimed = false;
  bool finished = false;
  bool header_written = false;
  // Compressed bytes that wait for the entries before this one: pooled blocks and their fill.
  std::vector<std::pair<char*, std::size_t>> pending;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint64_t header_at = 0;
  std::optional<std::string> failure;
  bool reading_failure = false;
};

std::uint64_t content_size(const ZipEntry& e) { return e.open ? e.size : e.data.size(); }

// Reading (in entry order, on the caller's thread), compressing (a few entries at once, each by one
// thread from start to end) and writing (in entry order, the entry at the head straight into the
// archive, later ones held until their turn), overlapped.
class Pipeline {
 public:
  Pipeline(std::vector<ZipEntry> entries, ZipOptions options)
      : entries_(std::move(entries)), options_(std::move(options)), work_(entries_.size()) {
    std::size_t bound = 22 + 56 + 20;  // the end records, zip64 ones included
    for (const ZipEntry& e : entries_) {
      bound += 30 + 46 + 2 * e.name.size() + 28 + compressBound(static_cast<uLong>(std::min<std::uint64_t>(content_size(e), kU32Max)));
    }
    // Room for the worst case up front: growing by doubling would hold the old and the new buffer
    // at once, near twice the archive. Reserved pages cost nothing until they are written.
    out_.reserve(bound);
    central_.reserve(entries_.size());
  }
  ~Pipeline() {
    // What a failure left queued or waiting goes back to the pool, which unmaps it.
    for (EntryWork& w : work_) {
      for (Chunk& c : w.chunks) {
        if (c.block) pool_.give(c.block);
      }
      for (auto& [block, fill] : w.pending) pool_.give(block);
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The helpers' loop: claims the next entry with content, compresses it to its end.
  void help() {
    Deflater deflater;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stop_ || next_claim_ == work_.size() || claimable(next_claim_); });
      if (stop_ || next_claim_ == work_.size()) break;
      const std::size_t k = next_claim_++;
      work_[k].claimed = true;
      ++active_;
      compress(deflater, k, lock, /*wait=*/true);
      --active_;
      progress_.notify_one();
    }
  }

  Expected<std::string, ZipFailure> run(unsigned helpers) {
    const bool inline_mode = helpers == 0;
    Deflater own;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
      }
      if (!read_entry(k, inline_mode, own)) break;
    }
    std::unique_lock lock(mutex_);
    if (!inline_mode) {
      // Everything is queued: lend a hand with what is left, then wait for the helpers.
      while (!stop_ && next_claim_ < work_.size() && claimable(next_claim_)) {
        const std::size_t k = next_claim_++;
        work_[k].claimed = true;
        compress(own, k, lock, true);
      }
      progress_.wait(lock, [&] { return active_ == 0 && (stop_ || head_ == work_.size()); });
    }
    for (std::size_t k = 0; k < work_.size(); ++k) {
      if (work_[k].failure) return unexpected(ZipFailure{entries_[k].name, *work_[k].failure, work_[k].reading_failure});
    }
    return finish_archive();
  }

  void stop_helpers() {
    std::lock_guard lock(mutex_);
    halt();
  }

 private:
  // Under the lock: nothing more is read or claimed, and every waiter looks again.
  void halt() {
    stop_ = true;
    work_ready_.notify_all();
    chunk_ready_.notify_all();
    progress_.notify_all();
  }

  bool claimable(std::size_t k) const { return !work_[k].chunks.empty() || work_[k].input_done; }

  void fail(std::size_t k, std::string description, bool reading) {
    std::lock_guard lock(mutex_);
    if (!work_[k].failure) {
      work_[k].failure = std::move(description);
      work_[k].reading_failure = reading;
    }
    work_[k].input_done = true;
    halt();
  }

  // Queues a chunk of entry k; owned bytes are new memory, held until compressed. Past the
  // read-ahead allowance the caller compresses what it can too, so that it never depends on a helper
  // to start, and otherwise waits for the entries before to be written.
  void queue(std::size_t k, Chunk chunk, bool last, bool inline_mode, Deflater& own) {
    std::unique_lock lock(mutex_);
    if (!chunk.bytes.empty()) {
      ahead_ += chunk.held();
      work_[k].chunks.push_back(std::move(chunk));
    }
    if (last) work_[k].input_done = true;
    if (work_[k].claimed) {
      chunk_ready_.notify_all();
    } else {
      work_ready_.notify_one();
    }
    if (inline_mode && !work_[k].claimed) {
      work_[k].claimed = true;
      next_claim_ = k + 1;
      driver_owns_ = k;
    }
    while (!stop_) {
      if (driver_owns_ == k) compress(own, k, lock, /*wait=*/false);
      // Reading on is fine within the allowance, or when this entry is the one being written: its
      // bytes then go straight into the archive.
      if (ahead_ < options_.ahead_bytes || k == head_) return;
      if (next_claim_ <= k && claimable(next_claim_)) {
        const std::size_t j = next_claim_++;
        work_[j].claimed = true;
        if (j == k) {
          driver_owns_ = k;
          continue;
        }
        compress(own, j, lock, /*wait=*/true);  // an earlier entry: all of it is queued
        continue;
      }
      progress_.wait(lock);
    }
  }

  // Reads entry k whole, in order, handing each chunk to the observer and the compressors.
  bool read_entry(std::size_t k, bool inline_mode, Deflater& own) {
    ZipEntry& e = entries_[k];
    const std::uint64_t size = content_size(e);
    if (size >= (std::uint64_t{1} << 32)) {
      fail(k, "the entry is " + std::to_string(size) +
                  " bytes; zip entries of 4 GiB or more need zip64 sizes, which this artifact never uses", false);
      return false;
    }
    if (e.name.size() > 0xFFFF) {
      fail(k, "the entry name is " + std::to_string(e.name.size()) + " bytes, over the zip format's 65535", false);
      return false;
    }
    if (options_.content) options_.content(k, {});
    if (!e.open) {
      std::string_view rest = e.data;
      do {
        const std::string_view piece = rest.substr(0, kChunk);
        rest.remove_prefix(piece.size());
        if (options_.content && !piece.empty()) options_.content(k, piece);
        queue(k, Chunk{nullptr, nullptr, piece}, rest.empty(), inline_mode, own);
      } while (!rest.empty());
      return true;
    }
    auto reader = e.open();
    if (!reader) {
      fail(k, std::move(reader).error(), true);
      return false;
    }
    std::uint64_t got = 0;
    for (;;) {
      // One byte past the expected size, so that a file that grew shows it.
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - std::min(got, size) + 1));
      Chunk chunk;
      char* buffer;
      if (room > kSmallChunk) {
        std::lock_guard lock(mutex_);
        buffer = chunk.block = pool_.take();
      } else {
        chunk.small.reset(new char[room]);
        buffer = chunk.small.get();
      }
      std::size_t filled = 0;
      bool end = false;
      while (filled < room) {
        auto n = (*reader)(buffer + filled, room - filled);
        if (!n) {
          fail(k, std::move(n).error(), true);
          return false;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        filled += *n;
      }
      got += filled;
      if (got > size || (end && got != size)) {
        fail(k, "its content changed size while it was read (" + std::to_string(got) + " bytes read, " +
                    std::to_string(size) + " expected)", false);
        return false;
      }
      chunk.bytes = std::string_view(buffer, filled);
      if (options_.content && filled) options_.content(k, chunk.bytes);
      queue(k, std::move(chunk), end, inline_mode, own);
      if (end) return true;
      std::lock_guard lock(mutex_);
      if (stop_) return false;
    }
  }

  // Compresses entry k's queued chunks (the caller has claimed it); with `wait`, on to its end.
  void compress(Deflater& d, std::size_t k, std::unique_lock<std::mutex>& lock, bool wait) {
    EntryWork& w = work_[k];
    if (d.entry() != k && !d.start(k)) {
      w.failure = "zlib could not start a deflate stream";
      halt();
      w.finished = true;
      progress_.notify_one();
      return;
    }
    auto emit = [&](std::string_view bytes) {
      std::lock_guard guard(mutex_);
      if (k == head_) {
        settle();
        out_.append(bytes);
      } else {
        ahead_ += bytes.size();
        while (!bytes.empty()) {
          if (w.pending.empty() || w.pending.back().second == kChunk) w.pending.emplace_back(pool_.take(), 0);
          auto& [block, fill] = w.pending.back();
          const std::size_t n = std::min(bytes.size(), kChunk - fill);
          std::memcpy(block + fill, bytes.data(), n);
          fill += n;
          bytes.remove_prefix(n);
        }
      }
    };
    for (;;) {
      if (!w.chunks.empty()) {
        Chunk c = std::move(w.chunks.front());
        w.chunks.pop_front();
        // The last chunk finishes the stream in the same call: deflate's output does not depend on
        // how its input was split.
        const bool last = w.chunks.empty() && w.input_done;
        lock.unlock();
        auto failed = d.feed(c.bytes, last, emit);
        const std::size_t held = c.held();
        c.small.reset();
        lock.lock();
        if (c.block) pool_.give(c.block);
        ahead_ -= held;
        progress_.notify_one();
        if (failed) {
          w.failure = std::move(failed);
          halt();
        }
        if (last) break;
        continue;
      }
      if (w.input_done) break;
      if (!wait) return;
      // After a failure elsewhere the reader may never finish this entry: leave it as it is.
      chunk_ready_.wait(lock, [&] { return !w.chunks.empty() || w.input_done || stop_; });
      if (w.chunks.empty() && !w.input_done) break;
    }
    if (!d.finished()) {
      lock.unlock();
      auto failed = d.feed({}, true, emit);
      lock.lock();
      if (failed && !w.failure) {
        w.failure = std::move(failed);
        halt();
      }
    }
    if (!w.failure && d.compressed() >= kU32Max) {
      w.failure = "the entry deflates to " + std::to_string(d.compressed()) + " bytes, which needs zip64 sizes";
      halt();
    }
    w.crc = d.crc();
    w.size = d.size();
    w.compressed = d.compressed();
    w.finished = true;
    if (!entries_[k].data.empty()) std::string().swap(entries_[k].data);
    settle();
    progress_.notify_one();
  }

  // Under the lock: writes out what the head entries have ready, advancing past finished ones.
  void settle() {
    while (head_ < work_.size()) {
      EntryWork& w = work_[head_];
      if (!w.header_written) {
        if (!w.claimed) return;
        write_header(head_);
      }
      for (auto& [block, fill] : w.pending) {
        out_.append(block, fill);
        ahead_ -= fill;
        pool_.give(block);
      }
      w.pending.clear();
      if (!w.finished) return;
      patch_header(head_);
      ++head_;
    }
  }

  void write_header(std::size_t k) {
    EntryWork& w = work_[k];
    const std::string& name = entries_[k].name;
    w.header_at = out_.size();
    w.header_written = true;
    put32(out_, 0x04034b50);
    put16(out_, kVersion20);
    put16(out_, has_non_ascii(name) ? kFlagUtf8Name : 0);
    put16(out_, kMethodDeflate);
    put16(out_, kDosTimeMidnight);
    put16(out_, kDosDate1980);
    put32(out_, 0);  // crc, compressed and plain size: patched once known
    put32(out_, 0);
    put32(out_, 0);
    put16(out_, static_cast<std::uint16_t>(name.size()));
    put16(out_, 0);
    out_.append(name);
  }

  void patch_header(std::size_t k) {
    const EntryWork& w = work_[k];
    if (w.failure) return;
    std::string fields;
    put32(fields, w.crc);
    put32(fields, static_cast<std::uint32_t>(w.compressed));
    put32(fields, static_cast<std::uint32_t>(w.size));
    out_.replace(w.header_at + 14, fields.size(), fields);
    const std::string& name = entries_[k].name;
    central_.push_back(CentralRecord{name, has_non_ascii(name) ? kFlagUtf8Name : std::uint16_t{0}, w.crc,
                                     static_cast<std::uint32_t>(w.compressed), static_cast<std::uint32_t>(w.size),
                                     ((entries_[k].mode & 0777u) | 0100000u) << 16, w.header_at});
  }

  Expected<std::string, ZipFailure> finish_archive();

  std::vector<ZipEntry> entries_;
  ZipOptions options_;
  std::mutex mutex_;
  std::condition_variable work_ready_;   // helpers: an entry to claim
  std::condition_variable chunk_ready_;  // a helper: more of the entry it compresses
  std::condition_variable progress_;     // the caller: room to read ahead, or the end
  std::vector<EntryWork> work_;
  std::size_t next_claim_ = 0;
  std::size_t head_ = 0;
  std::size_t active_ = 0;  // helpers compressing
  std::size_t driver_owns_ = static_cast<std::size_t>(-1);  // the entry the caller compresses as it reads
  std::uint64_t ahead_ = 0;
  bool stop_ = false;
  BlockPool pool_;  // under mutex_
  std::string out_;
  std::vector<CentralRecord> central_;
};

Expected<std::string, ZipFailure> Pipeline::finish_archive() {
  std::string& out = out_;
  const std::vector<CentralRecord>& central = central_;
  const ZipOptions& options = options_;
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
  return std::move(out_);
}


}  // namespace

Expected<std::string, ZipFailure> write_zip(std::vector<ZipEntry> entries, ZipOptions options) {
  const unsigned threads = std::max(1u, options.threads);
  const std::size_t count = entries.size();
  std::uint64_t total = 0;
  for (const ZipEntry& e : entries) total += content_size(e);
  const auto spawn = options.spawn;
  auto pipeline = std::make_shared<Pipeline>(std::move(entries), std::move(options));
  // Helpers pay off with a second entry to work on and enough bytes to outweigh their start.
  const unsigned helpers =
      threads > 1 && count > 1 && total >= kHelpedBytes ? std::min<unsigned>(threads, static_cast<unsigned>(count)) : 0;
  std::vector<std::thread> own;
  for (unsigned k = 0; k < helpers; ++k) {
    if (spawn) {
      spawn([pipeline] { pipeline->help(); });
    } else {
      own.emplace_back([pipeline] { pipeline->help(); });
    }
  }
  auto finish = [&] {
    pipeline->stop_helpers();
    for (auto& t : own) t.join();
  };
  try {
    auto result = pipeline->run(helpers);
    finish();
    return result;
  } catch (...) {
    finish();  // out of memory: the helpers stop before the failure goes on
    throw;
  }
}

}  // namespace zz::archive
