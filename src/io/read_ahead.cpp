#include "io/read_ahead.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vetch {

namespace {

std::atomic<ReadAhead::Mode> read_ahead_mode{ReadAhead::Mode::kAuto};
// Threads of this process busy reading files: one per file whose reading has
// started and not reached its end, and one per running read-ahead worker.
std::atomic<int> files_being_read{0};
std::atomic<int> workers_running{0};

int usable_cores() noexcept {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return cores;
}

bool machine_busy() noexcept {
  double load = 0.0;
  if (::getloadavg(&load, 1) != 1) return false;
  return load >= static_cast<double>(usable_cores()) - 0.5;
}

bool threads_exceed_cores() noexcept {
  return files_being_read.load(std::memory_order_relaxed) +
             workers_running.load(std::memory_order_relaxed) >
         usable_cores();
}

// Keeps the calling thread off the reader's processor, where it would only take
// turns with the reader instead of working beside it.
void keep_off_cpu(int reader_cpu) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (reader_cpu < 0 || ::sched_getaffinity(0, sizeof set, &set) != 0) return;
  const auto cpu = static_cast<std::size_t>(reader_cpu);
  if (CPU_COUNT(&set) < 2 || !CPU_ISSET(cpu, &set)) return;
  CPU_CLR(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

void advise_sequential(int fd) noexcept {
  if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void ReadAhead::set_mode(Mode mode) noexcept {
  read_ahead_mode.store(mode, std::memory_order_relaxed);
}

ReadAhead::Mode ReadAhead::mode() noexcept {
  return read_ahead_mode.load(std::memory_order_relaxed);
}

ReadAhead::ReadAhead(Fetch fetch, std::optional<std::uint64_t> size)
    : fetch_(std::move(fetch)), size_(size) {}

ReadAhead::~ReadAhead() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  end();
}

void ReadAhead::begin() {
  counted_ = true;
  files_being_read.fetch_add(1, std::memory_order_relaxed);
  phase_ = Phase::kDirect;
  always_ = mode() == Mode::kAlways;
  if (mode() == Mode::kOff || !size_ || *size_ < kMinimumFile) return;
  if (!always_ && machine_busy()) return;
  workers_running.fetch_add(1, std::memory_order_relaxed);
  if (!always_ && threads_exceed_cores()) {
    workers_running.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  chunks_.resize(kChunks);
  for (Chunk& chunk : chunks_) chunk.bytes.reset(new std::uint8_t[kChunk]);
  try {
    worker_ = std::thread([this, reader_cpu = ::sched_getcpu()] {
      keep_off_cpu(reader_cpu);
      run();
    });
  } catch (...) {
    // No thread to be had: read directly, as without read-ahead.
    workers_running.fetch_sub(1, std::memory_order_relaxed);
    chunks_.clear();
    return;
  }
  phase_ = Phase::kAhead;
}

void ReadAhead::end() noexcept {
  if (counted_) files_being_read.fetch_sub(1, std::memory_order_relaxed);
  counted_ = false;
  phase_ = Phase::kEnded;
}

std::size_t ReadAhead::read(void* dst, std::size_t n) {
  if (phase_ == Phase::kNotStarted) begin();
  auto* bytes = static_cast<std::uint8_t*>(dst);
  std::size_t got = 0;
  if (phase_ == Phase::kAhead) {
    got = take(bytes, n);
    // The worker has stopped and everything it read is out: the file stands at
    // the next byte, and later reads go on directly from there. A short read of
    // the worker's is this read's short read, as it would have been without it.
    if (got < n) {
      phase_ = Phase::kDirect;
      if (stopped_short_) {
        end();
        return got;
      }
    }
  }
  if (got < n) got += fetch_(bytes + got, n - got);
  // A short read ends the file's reading as far as the thread count goes.
  if (got < n) end();
  return got;
}

std::size_t ReadAhead::take(std::uint8_t* dst, std::size_t n) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::size_t got = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const bool probing = !always_ && consumed_ >= kChunks && consumed_ < kProbeChunks;
  while (got < n) {
    changed_.wait(lock, [this] { return consumed_ < filled_ || finished_; });
    if (consumed_ == filled_) break;
    const Chunk& chunk = chunks_[consumed_ % kChunks];
    const std::size_t step = std::min(n - got, chunk.size - offset_);
    // The worker does not touch a filled chunk until it is consumed: copied
    // without the lock.
    lock.unlock();
    std::memcpy(dst + got, chunk.bytes.get() + offset_, step);
    lock.lock();
    got += step;
    offset_ += step;
    if (offset_ == chunk.size) {
      offset_ = 0;
      ++consumed_;
      changed_.notify_all();
    }
  }
  if (probing) {
    take_time_ += Clock::now() - start;
    if (consumed_ >= kProbeChunks &&
        std::chrono::duration<double>(take_time_).count() >=
            kGiveWayShare * std::chrono::duration<double>(fetch_time_).count()) {
      not_paying_ = true;
      changed_.notify_all();
    }
  }
  return got;
}

void ReadAhead::run() {
  // No POSIX_FADV_WILLNEED ahead of the worker: on a cold file the kernel's own
  // sequential read-ahead keeps up with it, and the advice (which allocates and
  // submits the whole window at once) made cold reads about a quarter slower.
  bool short_read = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock,
                    [this] { return stopping_ || not_paying_ || filled_ - consumed_ < kChunks; });
      if (stopping_ || not_paying_) break;
    }
    // Another file started on another thread: its reader needs the core more.
    if (!always_ && threads_exceed_cores()) break;
    // Filled without the lock: take does not look at chunks past filled_.
    Chunk& chunk = chunks_[filled_ % kChunks];
    const auto start = std::chrono::steady_clock::now();
    chunk.size = fetch_(chunk.bytes.get(), kChunk);
    const auto took = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_ >= kChunks && filled_ < kProbeChunks) fetch_time_ += took;
      if (chunk.size > 0) ++filled_;
    }
    changed_.notify_all();
    if (chunk.size < kChunk) {
      short_read = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_short_ = short_read;
    finished_ = true;
  }
  changed_.notify_all();
  workers_running.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vetch
