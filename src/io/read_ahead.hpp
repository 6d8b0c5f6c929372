#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vetch {

// Reads a file ahead of its reader on a second thread, so that copying the next
// megabytes out of the page cache (or waiting for the disk) overlaps with the
// analysis of the current block.
//
// The worker calls `fetch` for consecutive chunks, in file order, and stops at
// the first short one (the end of the file, or a read error); it also stops when
// the process has more reading threads than cores (below), or when destroyed.
// `read` hands the bytes out in the same order. A short read of the worker's (the
// end of the file, or an error) comes out as a short read at the same byte, when
// the reader gets there, never earlier; reads after it, and after a worker that
// stopped for lack of cores, go straight to `fetch` from the very position where
// the worker stopped, as they would have without it.
//
// When it runs (Mode::kAuto, the default): only for regular files of at least
// kMinimumFile bytes, only when the machine has a core to spare (a one-minute load
// average below the cores this process may use minus one half), and only while the
// threads reading files in this process (one per file being read, plus one per
// read-ahead) do not outnumber those cores. With one file on an idle machine of two
// cores or more the read-ahead runs; with two files read on two threads of a
// two-core machine neither has one (a read-ahead that is running stops when the
// second file starts), so read-ahead never takes the core that a parallel run of
// several files uses, nor one that other work keeps busy: there its extra copy
// would only cost. It also stops when the reader keeps waiting for it (see
// kProbeChunks): it pays only where the reader's work per byte hides the copy.
// Mode::kAlways reads ahead every regular file of that size whatever the load and
// the reader's pace (for tests and benchmarks); Mode::kOff never.
class ReadAhead {
 public:
  // Reads up to n bytes at the current file position into dst; returns how many
  // it read, fewer only at the end of the file or on an error.
  using Fetch = std::function<std::size_t(void* dst, std::size_t n)>;

  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kChunks = 4;
  static constexpr std::uint64_t kMinimumFile = std::uint64_t{8} << 20;
  // In Mode::kAuto, once the reader has taken this many chunks, the read-ahead is
  // given up if taking the chunks after the first ring cost the reader (copying
  // them out of the ring, and waiting) at least kGiveWayShare of what fetching them
  // cost the worker: the reader would then do as well reading them itself. That
  // is so when it does little else per byte (decoding alone: it spends its time
  // waiting for the worker) or when the disk sets the pace; with the analyses,
  // taking a chunk costs it about half of fetching it, and the overlap pays.
  static constexpr std::size_t kProbeChunks = 16;
  static constexpr double kGiveWayShare = 1.0;

  // `size` is the file's size when it is a regular file. Nothing starts before
  // the first read.
  ReadAhead(Fetch fetch, std::optional<std::uint64_t> size);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reads up to n bytes into dst, in file order: from the worker's chunks while
  // it runs (waiting for it when it is behind), straight from `fetch` before it
  // starts and after it stops. Returns fewer than n only where `fetch` does.
  std::size_t read(void* dst, std::size_t n);

  // Whether a worker has been started for this file.
  bool started() const noexcept { return worker_.joinable(); }

  enum class Mode { kOff, kAuto, kAlways };
  // For files whose reading starts from now on, in every thread.
  static void set_mode(Mode mode) noexcept;
  static Mode mode() noexcept;

 private:
  enum class Phase { kNotStarted, kAhead, kDirect, kEnded };
  void begin();
  void end() noexcept;
  void run();
  std::size_t take(std::uint8_t* dst, std::size_t n);

  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };

  Fetch fetch_;
  std::optional<std::uint64_t> size_;
  Phase phase_ = Phase::kNotStarted;
  bool counted_ = false;       // counted among the files being read
  bool always_ = false;        // Mode::kAlways when the reading started
  std::vector<Chunk> chunks_;  // a ring: the worker fills, take empties
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t filled_ = 0;      // chunks filled so far (the worker's count)
  std::size_t consumed_ = 0;    // chunks emptied so far (take's count)
  std::size_t offset_ = 0;      // bytes taken from chunk consumed_ % kChunks
  bool finished_ = false;       // the worker has stopped: nothing comes after filled_
  bool stopped_short_ = false;  // ... at a short read (rather than for lack of cores)
  bool stopping_ = false;       // the owner is going: the worker must stop
  bool not_paying_ = false;     // taking chunks costs the reader too much: stop
  // Time spent on the chunks after the first ring, up to kProbeChunks: by the
  // worker fetching them, and by the reader taking them.
  std::chrono::steady_clock::duration fetch_time_{};
  std::chrono::steady_clock::duration take_time_{};
  std::thread worker_;
};

// Sequential-access advice for a file about to be read from start to end: the
// kernel doubles its read-ahead window on it.
void advise_sequential(int fd) noexcept;

}  // namespace vetch
