// The stream primitives and the decoders of the header and the three blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/decode.hpp"
#include "io/input_file.hpp"
#include "io/size_bounds.hpp"
#include "test_files.hpp"

namespace vetch {
namespace {

using namespace test_files;

// All 64 bits set, so any product above it wraps around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// --- checked_mul -----------------------------------------------------------------------------

TEST(CheckedMul, Products) {
  EXPECT_EQ(checked_mul(3, 28, "x"), 84u);
  // A zero on either side has to be handled before any check that divides by a factor.
  EXPECT_EQ(checked_mul(0, kMax, "x"), 0u);
  EXPECT_EQ(checked_mul(kMax, 0, "x"), 0u);
  EXPECT_EQ(checked_mul(kMax, 1, "x"), kMax);
  // The largest multiple of 28 that fits in 64 bits; one more record, as in the next test, is the
  // first to overflow.
  EXPECT_EQ(checked_mul(kMax / 28, 28, "x"), (kMax / 28) * 28);
  EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31, "x"),
            std::uint64_t{1} << 63);
}

TEST(CheckedMul, OverflowNamesTheLabel) {
  EXPECT_EQ(runtime_message([] { checked_mul(kMax / 28 + 1, 28, "ParticleBlock bytes"); }),
            "overflow: ParticleBlock bytes");
  // 2^32 * 2^32 is 2^64, which wraps to exactly 0, so a missed overflow here would look like an
  // empty block rather than a large one.
  EXPECT_EQ(
      runtime_message([] { checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32, "L"); }),
      "overflow: L");
  // The other extreme: twice the maximum wraps to the maximum minus 1, still a huge number, so a
  // wrapped product cannot be told by its size.
  EXPECT_EQ(runtime_message([] { checked_mul(2, kMax, "Interaction outgoing"); }),
            "overflow: Interaction outgoing");
}

// --- read_pod and read_chunk -----------------------------------------------------------------

TEST(ReadPod, LittleEndianValuesThenFailure) {
  // The low byte comes first: 34 12 gives 0x1234 and 78 56 34 12 gives 0x12345678. That uses six
  // of the seven bytes, so the next two-byte read finds only 0xff and has to fail.
  TempFile file({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xff});
  InputFile in(file.path());
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(read_pod<std::uint16_t>(in), 0x1234u);
  EXPECT_EQ(read_pod<std::uint32_t>(in), 0x12345678u);
  EXPECT_EQ(runtime_message([&] { read_pod<std::uint16_t>(in); }), "read_pod: failed");
  // The stream stays failed: not even the byte that was left can be read.
  EXPECT_EQ(runtime_message([&] { read_pod<std::uint8_t>(in); }), "read_pod: failed");
}

TEST(ReadChunk, ExactBytes) {
  TempFile file({1, 2, 3, 4, 5});
  InputFile in(file.path());
  const ByteBuffer first = read_chunk(in, 2);
  EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes{1, 2}));
  ByteBuffer rest;
  // This overload fills a buffer of the caller's and goes on where the first chunk ended, so the
  // two reads together use up the file.
  read_chunk(in, 3, rest);
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{3, 4, 5}));
  EXPECT_EQ(in.remaining(), std::uint64_t{0});
}

TEST(ReadChunk, ZeroBytesLeaveTheStreamAlone) {
  TempFile file({9});
  InputFile in(file.path());
  // Filled beforehand, so that an empty result shows the zero-byte read clears old contents and
  // does not just return early.
  ByteBuffer buffer{1, 2, 3};
  read_chunk(in, 0, buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(in.remaining(), std::uint64_t{1});
  in.fail();
  EXPECT_TRUE(read_chunk(in, 0).empty());  // no throw on a failed stream either
}

TEST(ReadChunk, MoreThanTheFileHoldsFailsBeforeAllocating) {
  TempFile file({1, 2, 3, 4});
  InputFile in(file.path());
  ByteBuffer buffer;
  // The first size is one byte more than the file holds; the others would exhaust memory or the
  // address space if reserved. A capacity of 0 shows the refusal comes before the buffer is
  // touched, which a size of 0 alone would not.
  for (const std::uint64_t n : {std::uint64_t{5}, std::uint64_t{1} << 40, kMax}) {
    EXPECT_EQ(runtime_message([&] { read_chunk(in, n, buffer); }), "read_chunk: failed") << n;
    EXPECT_EQ(buffer.capacity(), 0u) << n;
  }
  // A refused chunk gives up on the stream: later reads fail at once.
  EXPECT_EQ(runtime_message([&] { read_chunk(in, 1, buffer); }), "read_chunk: failed");
}

TEST(ReadChunk, ReusedBufferKeepsItsCapacity) {
  Bytes data(100, 7);
  TempFile file(data);
  InputFile in(file.path());
  ByteBuffer buffer;
  read_chunk(in, 64, buffer);
  // Going from 64 bytes to 16 must change only the size. The same data pointer afterwards shows
  // that no new storage was taken, which is what makes one buffer worth reusing from block to
  // block.
  const std::uint8_t* storage = buffer.data();
  read_chunk(in, 16, buffer);
  EXPECT_EQ(buffer.size(), 16u);
  EXPECT_EQ(buffer.data(), storage);
}

// On a pipe the file size is unknown; a corrupt count must still not reserve
// memory that the stream never delivers.
TEST(ReadChunk, UnsizedStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6};
  // Six bytes fit in the pipe's own buffer, so the write returns although nobody reads yet. The
  // write end is then closed, so that reading past the data meets the end of the stream instead of
  // waiting for more.
  ASSERT_EQ(::write(fds[1], data, sizeof data), static_cast<ssize_t>(sizeof data));
  ::close(fds[1]);
  {
    // Opening the descriptor through /proc gives the pipe a path, which InputFile needs; this ties
    // the test to Linux.
    InputFile in("/proc/self/fd/" + std::to_string(fds[0]));
    ASSERT_TRUE(in.is_open());
    EXPECT_FALSE(in.remaining().has_value());
    const ByteBuffer first = read_chunk(in, 2);
    EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes{1, 2}));
    ByteBuffer buffer;
    EXPECT_EQ(runtime_message([&] { read_chunk(in, std::uint64_t{1} << 40, buffer); }),
              "read_chunk: failed");
    // With no file size to compare against, the 2^40-byte claim can only fail once the stream runs
    // dry. By then the buffer may have grown to 2^27 bytes at most, far below the claim.
    EXPECT_LE(buffer.size(), std::uint64_t{1} << 27);
  }
  ::close(fds[0]);
}

// --- the header ------------------------------------------------------------------------------

TEST(ReadHeader, FieldsAsRead) {
  // The explicit lengths keep the zero bytes inside both strings; built from the literals alone,
  // they would end at the first zero. The odd magic and words show that the header is returned as
  // found, without being judged.
  const std::string text("a\0b\xff", 4);
  const std::string magic("\x01Z\0\xfe", 4);
  Bytes bytes = header(magic, 0xfffe, 7, text);
  // One byte beyond the header, which must still be unread at the end: the text length alone
  // decides where the header stops.
  bytes.push_back('p');
  TempFile file(bytes);
  InputFile in(file.path());
  const FileHeader h = read_header(in);
  EXPECT_EQ(std::memcmp(h.magic.data(), magic.data(), 4), 0);
  // The array has a fifth element that stays zero, so a magic without zero bytes can be used as a
  // C string, as the next test does.
  EXPECT_EQ(h.magic[4], '\0');
  EXPECT_EQ(h.word1, 0xfffe);
  EXPECT_EQ(h.word2, 7);
  EXPECT_EQ(h.text, text);
  EXPECT_EQ(in.remaining(), std::uint64_t{1});
}

TEST(ReadHeader, EmptyText) {
  TempFile file(header("SMSH", 1, 2, ""));
  InputFile in(file.path());
  const FileHeader h = read_header(in);
  EXPECT_EQ(std::string(h.magic.data()), "SMSH");
  EXPECT_TRUE(h.text.empty());
}

TEST(ReadHeader, CutShort) {
  const Bytes full = header("SMSH", 1, 2, "text");
  for (std::size_t length = 0; length < full.size(); ++length) {
    TempFile file(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
    InputFile in(file.path());
    // The fixed part takes 12 bytes: magic 4, two words of 2 each and the text length 4. A cut at
    // 0 to 11 therefore fails in read_pod, while one at 12 to 15 has the length but not all four
    // text bytes and fails in read_chunk.
    const std::string expected = length < 12 ? "read_pod: failed" : "read_chunk: failed";
    EXPECT_EQ(runtime_message([&] { read_header(in); }), expected) << length;
  }
}

// A stream's claim beyond its bound is refused before a byte is reserved or read
// for it, and the file is left failed. (A regular file's claim beyond its size is
// a cut file, refused as such.)
TEST(SizeBounds, ClaimsBeyondTheBoundsAreRefusedBeforeReading) {
  // The start of a stream, the letter of the part it opens, and the count the refusal has to
  // report: text bytes for the header, records for the blocks.
  struct Case {
    Bytes bytes;
    char block;
    std::uint64_t claimed;
  };
  Bytes text_head = header("SMSH", 1, 2, "");
  // The length field sits at offset 8, after the magic and the two words; four 0xFF bytes make it
  // 4294967295.
  std::memset(text_head.data() + 8, 0xFF, 4);  // the text length
  Bytes particle_head;
  put(particle_head, std::int32_t{0});
  put_bytes(particle_head, "XYZW");
  // With the 8-byte records used below, kMaxBlockBytes / 8 records just reach the bound, so one
  // more is the smallest count to be refused.
  put(particle_head, static_cast<std::uint32_t>(kMaxBlockBytes / 8 + 1));
  Bytes interaction_head;
  // Here the incoming records alone reach the bound and the single outgoing one goes past it. The
  // bound thus covers both parts together, and the claim reported is their sum.
  put(interaction_head, static_cast<std::int32_t>(kMaxBlockBytes / 8));
  put(interaction_head, std::int32_t{1});
  for (int i = 0; i < 3; ++i) put(interaction_head, 0.0);
  put(interaction_head, std::int32_t{0});
  const Case cases[] = {
      {text_head, 'h', std::uint64_t{0xFFFFFFFF}},
      {particle_head, 'p', kMaxBlockBytes / 8 + 1},
      {interaction_head, 'i', kMaxBlockBytes / 8 + 1},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.bytes;
    // Some bytes follow each head, so a refusal cannot be put down to the stream having ended.
    bytes.resize(bytes.size() + 64);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    {
      InputFile in("/proc/self/fd/" + std::to_string(fds[0]));
      try {
        if (c.block == 'h') {
          read_header(in);
        } else if (c.block == 'p') {
          ParticleBlock block;
          read_particle_block(in, 8, block);
        } else {
          InteractionBlock block;
          read_interaction_block(in, 8, block);
        }
        ADD_FAILURE() << c.block << ": not refused";
      } catch (const SizeBeyondBound& error) {
        EXPECT_EQ(error.block(), c.block);
        EXPECT_EQ(error.claimed(), c.claimed);
      }
      EXPECT_TRUE(in.failed()) << c.block;
    }
    ::close(fds[0]);
  }
}

TEST(SizeBounds, AHeaderTextAtTheBoundIsRead) {
  // The bound itself is still allowed; only a longer text is refused.
  TempFile file(header("SMSH", 1, 2, std::string(kMaxHeaderText, 'a')));
  InputFile in(file.path());
  EXPECT_EQ(read_header(in).text.size(), kMaxHeaderText);
}

// --- blocks ----------------------------------------------------------------------------------

Bytes particle_body(std::int32_t event, std::uint32_t count, std::size_t record_bytes) {
  Bytes out;
  put(out, event);
  put_bytes(out, "XYZW");
  put(out, count);
  // Each byte holds its own offset, modulo 256, so a test can tell from a value which part of the
  // file it came from. The length is given apart from the count, which lets tests build blocks
  // whose records do not match their claim.
  for (std::size_t i = 0; i < record_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

Bytes interaction_body(std::int32_t n_in, std::int32_t n_out, std::size_t record_bytes) {
  Bytes out;
  put(out, n_in);
  put(out, n_out);
  // With these three doubles, the two counts and the process number, the fixed part is 4 + 4 + 3 *
  // 8 + 4 = 36 bytes. The cut lengths in the tests below are measured from that.
  put(out, 0.5);
  put(out, -2.25);
  put(out, 1e300);
  put(out, std::int32_t{-17});
  for (std::size_t i = 0; i < record_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(ReadParticleBlock, FieldsAndRecords) {
  TempFile file(particle_body(-1, 3, 3 * 12));
  InputFile in(file.path());
  ParticleBlock block;
  read_particle_block(in, 12, block);
  EXPECT_EQ(block.event_number, -1);
  EXPECT_EQ(std::memcmp(block.extra_word.data(), "XYZW", 4), 0);
  EXPECT_EQ(block.n_particles, 3u);
  EXPECT_EQ(block.record_size, 12u);
  ASSERT_EQ(block.particle_data.size(), 36u);
  EXPECT_EQ(block.particle_data[35], 35);
}

TEST(ReadParticleBlock, ReusedRecordShrinks) {
  Bytes bytes = particle_body(1, 4, 4 * 8);
  const Bytes second = particle_body(2, 1, 8);
  bytes.insert(bytes.end(), second.begin(), second.end());
  TempFile file(bytes);
  InputFile in(file.path());
  // One block object serves both reads, as in a loop over a file. The second block is smaller, so
  // leftovers of the first would show in the size: 4 * 8 = 32 bytes, then 8.
  ParticleBlock block;
  read_particle_block(in, 8, block);
  EXPECT_EQ(block.particle_data.size(), 32u);
  read_particle_block(in, 8, block);
  EXPECT_EQ(block.event_number, 2);
  EXPECT_EQ(block.n_particles, 1u);
  EXPECT_EQ(block.particle_data.size(), 8u);
}

TEST(ReadParticleBlock, ZeroRecordSizeReadsNoRecords) {
  TempFile file(particle_body(5, 0xffffffffu, 0));
  InputFile in(file.path());
  ParticleBlock block;
  // A count of 4294967295 times a record size of 0 is 0 bytes, so the read succeeds with nothing
  // behind the fixed part, and the count is kept as it was read.
  read_particle_block(in, 0, block);
  EXPECT_EQ(block.n_particles, 0xffffffffu);
  EXPECT_TRUE(block.particle_data.empty());
}

TEST(ReadParticleBlock, Failures) {
  {
    // Four records of 8 bytes are claimed but only 24 bytes follow; the buffer must not be
    // reserved for the missing ones.
    TempFile file(particle_body(1, 4, 3 * 8));
    InputFile in(file.path());
    ParticleBlock block;
    EXPECT_EQ(runtime_message([&] { read_particle_block(in, 8, block); }), "read_chunk: failed");
    EXPECT_EQ(block.particle_data.capacity(), 0u);
  }
  {
    // One byte short of the 12-byte fixed part. The message is that of read_chunk, not of read_pod
    // as for a cut header.
    Bytes fixed = particle_body(1, 4, 0);
    fixed.pop_back();
    TempFile file(fixed);
    InputFile in(file.path());
    ParticleBlock block;
    EXPECT_EQ(runtime_message([&] { read_particle_block(in, 8, block); }), "read_chunk: failed");
  }
  {
    TempFile file(particle_body(1, 5, 64));
    InputFile in(file.path());
    ParticleBlock block;
    // kMax / 4 is 2^62 - 1. Four such records would still fit in 64 bits, five do not, so the
    // product is refused before any size is compared with the file.
    EXPECT_EQ(runtime_message([&] { read_particle_block(in, kMax / 4, block); }),
              "overflow: ParticleBlock bytes");
  }
}

TEST(ReadInteractionBlock, FieldsAndBothParts) {
  TempFile file(interaction_body(2, 1, 3 * 4));
  InputFile in(file.path());
  InteractionBlock block;
  read_interaction_block(in, 4, block);
  EXPECT_EQ(block.n_in, 2);
  EXPECT_EQ(block.n_out, 1);
  EXPECT_EQ(block.rho, 0.5);
  EXPECT_EQ(block.sigma, -2.25);
  EXPECT_EQ(block.sigma_p, 1e300);
  EXPECT_EQ(block.process, -17);
  EXPECT_EQ(block.record_size, 4u);
  // Two incoming records of 4 bytes take offsets 0 to 7 and the outgoing one takes 8 to 11, so the
  // values show both the order of the parts and where they are split.
  EXPECT_EQ(Bytes(block.incoming_data.begin(), block.incoming_data.end()),
            (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Bytes(block.outgoing_data.begin(), block.outgoing_data.end()), (Bytes{8, 9, 10, 11}));
}

TEST(ReadInteractionBlock, WithoutParticlesTheCountsAndNothingElse) {
  // A block whose records are passed over, then one read in full: the second
  // starts where the first's records end, and no stale data is left behind.
  Bytes bytes = interaction_body(2, 1, 3 * 4);
  const Bytes next = interaction_body(1, 1, 2 * 4);
  bytes.insert(bytes.end(), next.begin(), next.end());
  TempFile file(bytes);
  InputFile in(file.path());
  InteractionBlock block;
  // Stale bytes from an imagined earlier block; passing over the records has to clear them, or a
  // caller would take them for this block's particles.
  block.incoming_data.assign(8, 0xff);
  read_interaction_block(in, 4, block, /*particles=*/false);
  EXPECT_EQ(block.n_in, 2);
  EXPECT_EQ(block.n_out, 1);
  EXPECT_EQ(block.process, -17);
  EXPECT_TRUE(block.incoming_data.empty());
  EXPECT_TRUE(block.outgoing_data.empty());
  // 36 fixed bytes and 12 of records: the position must be 48, exactly where the next block
  // begins.
  EXPECT_EQ(in.position(), interaction_body(2, 1, 3 * 4).size());
  read_interaction_block(in, 4, block);
  EXPECT_EQ(block.incoming_data.size(), 4u);
  EXPECT_EQ(block.outgoing_data.size(), 4u);
  EXPECT_EQ(in.remaining(), std::uint64_t{0});
}

TEST(ReadInteractionBlock, WithoutParticlesACutBlockStillFails) {
  const Bytes full = interaction_body(1, 2, 3 * 8);
  // The cuts fall after the 36 fixed bytes, one byte before the end of the 8 incoming bytes, right
  // at their end, and one byte before the end of the block. Skipping must notice each of them,
  // since moving the position past the end of a file need not fail by itself.
  for (std::size_t length : {std::size_t{36}, std::size_t{43}, std::size_t{44}, full.size() - 1}) {
    TempFile file(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
    InputFile in(file.path());
    InteractionBlock block;
    EXPECT_EQ(runtime_message([&] { read_interaction_block(in, 8, block, false); }),
              "read_chunk: failed")
        << length;
  }
}

TEST(ReadInteractionBlock, WithoutParticlesALargeBlockIsPassedOverToo) {
  // Records beyond what one buffer fill holds: read and let go.
  const std::int32_t records = 20000;
  // 20000 records in each part at 8 bytes make 320000 bytes to pass over. The small block behind
  // them decodes properly only if exactly that many were skipped.
  Bytes bytes = interaction_body(records, records, static_cast<std::size_t>(records) * 2 * 8);
  const Bytes next = interaction_body(0, 1, 8);
  bytes.insert(bytes.end(), next.begin(), next.end());
  TempFile file(bytes);
  InputFile in(file.path());
  InteractionBlock block;
  read_interaction_block(in, 8, block, false);
  EXPECT_EQ(block.n_out, records);
  EXPECT_TRUE(block.incoming_data.empty());
  read_interaction_block(in, 8, block);
  EXPECT_EQ(block.n_in, 0);
  EXPECT_EQ(block.outgoing_data.size(), 8u);
}

TEST(ReadInteractionBlock, NegativeCountsMeanNoRecords) {
  // Negative counts are stored as read but give no bytes; turned into unsigned numbers they would
  // claim an enormous block. The second block uses the lowest 32-bit value, which has no positive
  // counterpart, and its one outgoing record must still be read.
  Bytes bytes = interaction_body(-3, -1, 0);
  const Bytes next = interaction_body(std::numeric_limits<std::int32_t>::min(), 1, 4);
  bytes.insert(bytes.end(), next.begin(), next.end());
  TempFile file(bytes);
  InputFile in(file.path());
  InteractionBlock block;
  read_interaction_block(in, 4, block);
  EXPECT_EQ(block.n_in, -3);
  EXPECT_EQ(block.n_out, -1);
  EXPECT_TRUE(block.incoming_data.empty());
  EXPECT_TRUE(block.outgoing_data.empty());
  read_interaction_block(in, 4, block);
  EXPECT_EQ(block.n_in, std::numeric_limits<std::int32_t>::min());
  EXPECT_TRUE(block.incoming_data.empty());
  EXPECT_EQ(block.outgoing_data.size(), 4u);
  EXPECT_EQ(in.remaining(), std::uint64_t{0});
}

TEST(ReadInteractionBlock, OverflowOfEitherPartBeforeAnyRecordIsRead) {
  const std::uint64_t huge = kMax / 2 + 1;  // any count above 1 overflows
  struct Case {
    std::int32_t n_in, n_out;
    const char* message;
  };
  // huge is 2^63, so one record fits in 64 bits and two do not. When both parts overflow, the
  // incoming one is named. With counts 1 and 2 the outgoing overflow is reported although the file
  // could never hold the incoming part, so both products come before any size check. In the last
  // case -5 counts as no records, leaving the fault to the outgoing part.
  for (const Case& c :
       {Case{2, 0, "overflow: Interaction incoming"}, Case{2, 2, "overflow: Interaction incoming"},
        Case{1, 2, "overflow: Interaction outgoing"},
        Case{-5, 3, "overflow: Interaction outgoing"}}) {
    TempFile file(interaction_body(c.n_in, c.n_out, 16));
    InputFile in(file.path());
    InteractionBlock block;
    EXPECT_EQ(runtime_message([&] { read_interaction_block(in, huge, block); }), c.message);
    // Nothing after the fixed part was consumed.
    EXPECT_EQ(in.remaining(), std::uint64_t{16});
    EXPECT_EQ(block.incoming_data.capacity(), 0u);
  }
}

TEST(ReadInteractionBlock, BothPartsTogetherMustFit) {
  // Either part alone fits the 12 bytes left; both together do not, and neither
  // is read.
  TempFile file(interaction_body(2, 2, 12));
  InputFile in(file.path());
  InteractionBlock block;
  // Each part needs 2 * 4 = 8 bytes, so the sum of 16 is what has to be compared with the 12 left.
  EXPECT_EQ(runtime_message([&] { read_interaction_block(in, 4, block); }), "read_chunk: failed");
  EXPECT_EQ(block.incoming_data.capacity(), 0u);
  EXPECT_EQ(block.outgoing_data.capacity(), 0u);
}

TEST(ReadInteractionBlock, CutShort) {
  const Bytes full = interaction_body(1, 2, 3 * 8);
  // The first three lengths cut the fixed part of 36 bytes, the rest cut the records as in the
  // test without particles.
  for (std::size_t length : {std::size_t{0}, std::size_t{20}, std::size_t{35}, std::size_t{36},
                             std::size_t{43}, std::size_t{44}, full.size() - 1}) {
    TempFile file(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
    InputFile in(file.path());
    InteractionBlock block;
    EXPECT_EQ(runtime_message([&] { read_interaction_block(in, 8, block); }), "read_chunk: failed")
        << length;
  }
}

TEST(ReadEndBlock, Fields) {
  Bytes bytes;
  put(bytes, std::uint32_t{0xffffffffu});
  put_bytes(bytes, "abcd");
  put(bytes, 7.25);
  // The flag is one byte and any nonzero value should count as true, hence 2 and not 1.
  bytes.push_back(2);
  put(bytes, std::uint32_t{3});
  put_bytes(bytes, "abcd");
  put(bytes, -0.0);
  bytes.push_back(0);
  TempFile file(bytes);
  InputFile in(file.path());
  EndBlock block;
  read_end_block(in, block);
  EXPECT_EQ(block.event_number, 0xffffffffu);
  EXPECT_EQ(std::memcmp(block.extra_word.data(), "abcd", 4), 0);
  EXPECT_EQ(block.impact_parameter, 7.25);
  EXPECT_TRUE(block.empty);
  read_end_block(in, block);
  EXPECT_EQ(block.event_number, 3u);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the double came through unchanged.
  EXPECT_TRUE(std::signbit(block.impact_parameter));
  EXPECT_FALSE(block.empty);
  EXPECT_EQ(runtime_message([&] { read_end_block(in, block); }), "read_chunk: failed");
}

TEST(ReadEndBlock, CutShort) {
  // An end block is 4 + 4 + 8 + 1 = 17 bytes, so 16 lack just the flag.
  TempFile file(Bytes(16, 0));
  InputFile in(file.path());
  EndBlock block;
  EXPECT_EQ(runtime_message([&] { read_end_block(in, block); }), "read_chunk: failed");
}

TEST(Records, CopiesOwnTheirBytes) {
  ParticleBlock block;
  block.n_particles = 1;
  block.record_size = 4;
  block.particle_data = ByteBuffer{1, 2, 3, 4};
  ParticleBlock copy = block;
  // Changed after the copy was made: a copy sharing the buffer would show the 9.
  block.particle_data[0] = 9;
  EXPECT_EQ(copy.particle_data[0], 1);
  const InteractionBlock empty{};
  EXPECT_EQ(empty.n_in, 0);
  EXPECT_TRUE(empty.incoming_data.empty());
}

}  // namespace
}  // namespace vetch
