// Where a read stops and why, what it counts, the read options, and reads that
// signals interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access/accessor.hpp"
#include "io/binary_reader.hpp"
#include "io/scan.hpp"
#include "test_files.hpp"

namespace vetch {
namespace {

using namespace test_files;

// Builds small files block by block in memory, reads them through BinaryReader, and compares three
// records of the walk: the callbacks an accessor saw, the tally, and where and why the walk ended.
// Some files also go through scan_file, which needs only the record size (4 here) and no accessor,
// and should agree on the end. The interruption tests hook a check into the read and let it throw,
// count its calls, or run it while a timer sends signals.
const std::vector<std::string> kQuantities{"pdg"};  // 4-byte records

// The type of each value put fixes its width in the file: 1 + 4 + 4 + 4 = 13 bytes of head, then 4
// per particle, so n = 5 gives 33 bytes.
void particle_block(Bytes& out, std::int32_t event, std::uint32_t n) {
  out.push_back('p');
  put(out, event);
  put(out, std::uint32_t{0});
  put(out, n);
  for (std::uint32_t i = 0; i < n; ++i) put(out, std::int32_t{211});
}

// Carries no event number, which is why the log shows a bare "i".
void interaction_block(Bytes& out) {
  out.push_back('i');
  put(out, std::int32_t{0});
  put(out, std::int32_t{0});
  for (int i = 0; i < 3; ++i) put(out, 0.0);
  put(out, std::int32_t{0});
}

// The event is unsigned here but signed in a particle block; the test with event -1 depends on
// that difference.
void end_block(Bytes& out, std::uint32_t event) {
  out.push_back('f');
  put(out, event);
  put(out, std::uint32_t{0});
  put(out, 1.5);
  out.push_back(0);
}

// Logs blocks as text: "p<event>:<particles>", "i", "f<event>".
struct Log : Accessor {
  std::vector<std::string> calls;
  void on_particle_block(const ParticleBlock& b) override {
    calls.push_back("p" + std::to_string(b.event_number) + ":" + std::to_string(b.n_particles));
  }
  void on_interaction_block(const InteractionBlock&) override { calls.emplace_back("i"); }
  void on_end_block(const EndBlock& b) override {
    calls.push_back("f" + std::to_string(b.event_number));
  }
};

// Event 1 written at three times with an interaction between, event 2 once,
// event 3 twice without an end block.
Bytes three_events() {
  Bytes out = header("VTCH", 7, 1, "");
  particle_block(out, 1, 1);
  particle_block(out, 1, 2);
  interaction_block(out);
  particle_block(out, 1, 3);
  end_block(out, 1);
  particle_block(out, 2, 1);
  end_block(out, 2);
  particle_block(out, 3, 1);
  particle_block(out, 3, 2);
  return out;
}

TEST(ReadOptions, LastParticleBlockOfEachEventOnly) {
  const TempFile file(three_events());
  auto log = std::make_shared<Log>();
  BinaryReader reader(file.path(), kQuantities, log);
  ReadOptions options;
  options.last_particle_block_per_event = true;
  reader.set_options(options);
  reader.read();
  // Only particle blocks are held back: "i" stays in its place, ahead of p1:3. Event 3 has no end
  // block, so the end of the file settles that p3:2 was its last.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"i", "p1:3", "f1", "p2:1", "f2", "p3:2"}));
  // p1:1, p1:2 and p3:1.
  EXPECT_EQ(reader.particle_blocks_skipped(), 3u);
  EXPECT_EQ(reader.walk_end().stop, WalkStop::Complete);
  const BlockTally& tally = reader.tally();
  // Skipped blocks are counted too.
  EXPECT_EQ(tally.particle_blocks, 6u);
  EXPECT_EQ(tally.events(), 2u);  // by end blocks
  EXPECT_EQ(tally.max_particle_blocks_per_event, 3u);
  EXPECT_EQ(tally.events_with_several_particle_blocks, 2u);
}

TEST(ReadOptions, StopAtTheEndOfTheLastCompleteEvent) {
  const Bytes bytes = three_events();
  const TempFile file(bytes);
  const ScanResult scan = scan_file(file.path(), 4);
  ASSERT_EQ(scan.end.stop, WalkStop::Complete);
  EXPECT_EQ(scan.end.offset, bytes.size());
  auto log = std::make_shared<Log>();
  BinaryReader reader(file.path(), kQuantities, log);
  ReadOptions options;
  // The offset just after the end block of event 2, so both blocks of the unfinished event 3 stay
  // unread.
  options.stop_at = scan.tally.complete_events_end;
  reader.set_options(options);
  reader.read();
  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"p1:1", "p1:2", "i", "p1:3", "f1", "p2:1", "f2"}));
  EXPECT_EQ(reader.walk_end().stop, WalkStop::Limit);
  EXPECT_EQ(reader.walk_end().offset, scan.tally.complete_events_end);
}

TEST(WalkEnd, AnEventNumberedMinusOneIsOneEvent) {
  Bytes bytes = header("VTCH", 7, 1, "");
  particle_block(bytes, -1, 0);
  // The same 32 bits as -1; taken as 4294967295 it would count as a second event.
  end_block(bytes, 0xFFFFFFFFu);
  const TempFile file(bytes);
  const ScanResult scan = scan_file(file.path(), 4);
  EXPECT_EQ(scan.tally.events(), 1u);
  EXPECT_EQ(scan.tally.event_numbers.size(), 1u);
  EXPECT_EQ(scan.tally.min_event, -1);
}

TEST(WalkEnd, UnknownTagAndCutBlockAreLocated) {
  Bytes bytes = header("VTCH", 7, 1, "ab");
  end_block(bytes, 0);
  // Offset of the byte appended next, the one with the unknown tag.
  const std::uint64_t stray = bytes.size();
  bytes.push_back('x');
  particle_block(bytes, 1, 5);
  const TempFile trailing(bytes);
  BinaryReader reader(trailing.path(), kQuantities, std::make_shared<Accessor>());
  // An unknown tag ends the read without an exception, unlike the cut block below. The valid block
  // behind it is not reached.
  reader.read();
  EXPECT_EQ(reader.walk_end().stop, WalkStop::UnknownTag);
  EXPECT_EQ(reader.walk_end().offset, stray);
  EXPECT_EQ(reader.walk_end().tag, 'x');

  bytes.resize(bytes.size() - 3);  // the last particle record loses 3 of its 4 bytes
  // Without the stray byte the particle block moves down to offset `stray`, so the walk end below
  // points at the start of the cut block, not at the cut.
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(stray));
  const TempFile cut(bytes);
  BinaryReader cut_reader(cut.path(), kQuantities, std::make_shared<Accessor>());
  EXPECT_EQ(runtime_message([&] { cut_reader.read(); }), "read_chunk: failed");
  EXPECT_EQ(cut_reader.walk_end().stop, WalkStop::Truncated);
  EXPECT_EQ(cut_reader.walk_end().offset, stray);
  EXPECT_EQ(cut_reader.walk_end().block, 'p');
  // Five records need 20 bytes and 17 are left.
  EXPECT_EQ(cut_reader.walk_end().missing, 3u);
  const ScanResult scan = scan_file(cut.path(), 4);
  EXPECT_EQ(scan.end.stop, WalkStop::Truncated);
  EXPECT_EQ(scan.end.missing, 3u);
  // Size 0 would end the block before its records, whose first byte is no block tag; size 4 is 3
  // bytes short, and the larger ones lack more.
  EXPECT_EQ(fitting_record_sizes(cut.path(), {0, 4, 8, 12, 16}), (std::vector<std::uint64_t>{}));
}

// Not derived from std::exception, so the test shows that whatever the check throws reaches the
// caller as it is.
struct Stop {};

TEST(Interruption, TheCheckRunsWhileALargeBlockArrivesAndMayEndTheRead) {
  Bytes bytes = header("VTCH", 7, 1, "");
  particle_block(bytes, 0, 4u << 20);  // 16 MiB of records
  const TempFile file(bytes);
  auto log = std::make_shared<Log>();
  BinaryReader reader(file.path(), kQuantities, log);
  int checks = 0;
  reader.set_interruption_check([&] {
    // The first check returns and the read goes on; the second one ends it.
    if (++checks == 2) throw Stop{};
  });
  EXPECT_THROW(reader.read(), Stop);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(log->calls.empty());  // the block being read is never delivered
  EXPECT_EQ(reader.walk_end().stop, WalkStop::Interrupted);
  // An interrupted reader cannot be resumed: reading again fails.
  EXPECT_EQ(runtime_message([&] { reader.read(); }), "read_pod: failed");
}

// Analyses that take long per byte must not hold an interrupt back: the check
// runs by the time passed, not only by the bytes read.
TEST(Interruption, TheCheckRunsOftenWhenTheAnalysesAreSlow) {
  struct Slow : Log {
    void on_particle_block(const ParticleBlock& b) override {
      Log::on_particle_block(b);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  };
  Bytes bytes = header("VTCH", 7, 1, "");
  // 640 kB in all, so a check tied to the bytes read alone would not come due; the 60 ms spent in
  // each callback must trigger it.
  for (std::int32_t e = 0; e < 8; ++e) particle_block(bytes, e, 20000);  // 80 kB each
  const TempFile file(bytes);
  auto slow = std::make_shared<Slow>();
  BinaryReader reader(file.path(), kQuantities, slow);
  int checks = 0;
  reader.set_interruption_check([&] { ++checks; });
  reader.read();
  EXPECT_EQ(reader.walk_end().stop, WalkStop::Complete);
  EXPECT_EQ(slow->calls.size(), 8u);
  // Far below the byte interval (4 MiB), yet checked after each slow block.
  EXPECT_GE(checks, 6);
}

// Atomic because the timer's signal goes to the process, and either thread may run the handler.
std::atomic<int> g_alarms{0};
extern "C" void count_alarm(int) { g_alarms.fetch_add(1); }

// A signal whose handler returns interrupts the reader's system reads on a pipe;
// they are retried, and every block arrives.
TEST(Interruption, SignalsThatAreHandledNeverCutAReadShort) {
  Bytes bytes = header("VTCH", 7, 1, "");
  for (std::int32_t e = 0; e < 20; ++e) {
    particle_block(bytes, e, 100);
    end_block(bytes, static_cast<std::uint32_t>(e));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction action{};
  action.sa_handler = count_alarm;  // no SA_RESTART: reads fail with EINTR
  struct sigaction previous{};
  // Installed before the timer starts, since the default action of SIGALRM ends the process.
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  std::thread writer([&] {
    // Pieces of 97 bytes do not line up with the blocks (413 and 18 bytes), so the reader often
    // waits in the middle of one. About 90 pieces with 300 microsecond pauses last some 27 ms,
    // long enough for many alarms. Closing the write end afterwards gives the reader its end of
    // file.
    for (std::size_t at = 0; at < bytes.size(); at += 97) {
      const std::size_t n = std::min<std::size_t>(97, bytes.size() - at);
      if (::write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ::close(fds[1]);
  });
  // First alarm after 1000 microseconds, then one every 1000.
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);
  auto log = std::make_shared<Log>();
  {
    // Opens the pipe's read end by path, as the reader takes a path and not a descriptor.
    BinaryReader reader("/proc/self/fd/" + std::to_string(fds[0]), kQuantities, log);
    int checks = 0;
    reader.set_interruption_check([&] { ++checks; });
    reader.read();
    EXPECT_EQ(reader.walk_end().stop, WalkStop::Complete);
  }
  // All zeros disarms the timer. This must come before the old handler is restored, or a late
  // alarm could end the process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  writer.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(fds[0]);
  // 20 particle blocks and 20 end blocks.
  EXPECT_EQ(log->calls.size(), 40u);
  // Without a single alarm the test would have passed without trying anything.
  EXPECT_GT(g_alarms.load(), 0);
}

}  // namespace
}  // namespace vetch
