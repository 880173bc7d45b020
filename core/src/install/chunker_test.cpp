/*
 * Tests the content-defined chunker against fixed cut tables, feeding the same generated inputs to
 * it in three ways: directly through fastcdc_cut, through cut_stream with readers that return
 * odd-sized pieces, and through cut_file on a temporary file. Each input is generated from its
 * table entry and cached by name, so the in-memory, streaming and file tests all see identical
 * bytes. Every path must reproduce the table's offsets, lengths and digests exactly. Separate
 * cases cover empty input, a missing file, and errors from either the sink or the reader stopping
 * the cutting.
 */
#include "install/chunker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "util/codec.h"
#include "util/sha256.h"

namespace tv {
namespace {

// One chunk as seen by a test; the defaulted equality lets ElementsAreArray compare whole lists of
// cuts field by field.
struct Cut {
  std::uint64_t offset;
  std::uint64_t length;
  // Lowercase hex digest of the chunk's bytes, as produced by sha256_hex.
  std::string sha256;
  bool operator==(const Cut&) const = default;
};

// Lets gtest print a mismatched Cut readably instead of as raw bytes.
void PrintTo(const Cut& c, std::ostream* os) { *os << c.offset << " " << c.length << " " << c.sha256; }

struct Vector {
  const char* name;
  // Decides how generate builds the input; the "zeros" entry ignores its seed.
  const char* kind;  // "random", "zeros" or "mixed"
  std::size_t size;
  const char* seed;
  // Expected cuts in stream order; their lengths sum to size.
  std::vector<Cut> cuts;
};

// The reference cut points of the content server's chunker: every offset,
// length and digest for inputs that are regenerated below.
const std::vector<Vector>& vectors() {
  // Eight entries; the instantiation's Range(0, 8) and the fixed indices 3 and 5 below depend on
  // this order.
  static const std::vector<Vector> v = {
    {"exactly-min", "random", 262144, "zeta", {
        {0, 262144, "665cbbbb7a083a1ff89d672c02e2b5f7c5628d925d9ae50c513949f026943e89"},
    }},
    {"mid-700k", "random", 700000, "eta", {
        {0, 488674, "651ae20bfeb6b640ad3bcf2dde964564f12ccb004d40897c23c6c6a6f59633e0"},
        {488674, 211326, "ba45b36f10bb96f028ddc035576a49cc3703d31f82ebb9f23cfddda3001994c0"},
    }},
    {"min-plus-1", "random", 262145, "delta", {
        {0, 262145, "fde267eb333d74b59a828c9585de92537bea98d772145706155e294a94f1240f"},
    }},
    {"mixed-7m", "mixed", 7000000, "gamma", {
        {0, 1425089, "519e4f29141e895f862219fcb15d4e5e6a812b01aac43e3d5a829b71273d6090"},
        {1425089, 1140618, "59c30d418945d35172e647351f1c7a5bcba034dc3cddb1bd4d8dbc5dfecbd76b"},
        {2565707, 3373452, "c27bd1176d7df1acde24c1146e20e5cf89a01c8ebd5d445699d19bb0c05dad03"},
        {5939159, 1060841, "a945c889750725b8ceb131206fc11967389640d05445c871d9a555cdd65ac6fc"},
    }},
    {"random-17m", "random", 17000000, "epsilon", {
        {0, 1730148, "4db1cf2069cccde0776df2dfe6880efafc3b245be040e4b3086d8e840c5d75fb"},
        {1730148, 410331, "a02059357b977ba7753a613a047161070494c1f16eed4910293f41e5ae51a61b"},
        {2140479, 1036119, "18aa3c8b396e10a3b2c3ff850b6a3468cbb7e6ebf7064e23db21d8f9c852ab6b"},
        {3176598, 1126048, "a722574972b2766b0b36d3b643c3fa4040204e6efc8196781913ebe97c6e6e75"},
        {4302646, 1845494, "21c16f5dc9a295b9d4e3a1986641e41e669946509331b851c0d32b3769784a0d"},
        {6148140, 1390532, "677e0a4f01605ae26fccc9f90d5e39f73ede234e568f2c4239221ffacbffa956"},
        {7538672, 694479, "f0fa195b40e6f32a47b806674c55d1a8914a467c4e2b48062db37a508a39ffb7"},
        {8233151, 464685, "341d06c2aee0fe39195307c98c7d29da159474faad7dd21a4ea9ad1b37630133"},
        {8697836, 356453, "96a386fa5f545a8b5bcdb2f28da497422a64bc83b2f65b219ac15dbb4680879c"},
        {9054289, 1068788, "5ba6894e380f6f1bbd494acfc20cf1d0cd2d46fc9b4ffbd3177c9acd8eeba950"},
        {10123077, 1165263, "b25cb96e3fd7df3eaa0e4596c881644799ffcad8356f2ca8cf21dc357bd332ee"},
        {11288340, 670975, "b6e74f7880f09ec5a1140dc0011aaba3925b97e693d00c4cfa076fe46cb56387"},
        {11959315, 541094, "400122a5cc3971162c84f67ee3fd8dae62a42ee974a187a6737f956a835dc163"},
        {12500409, 868289, "74e7099c590ba5b08ed47b3bd15927b3e3212dcec4c83af9b36f4a9ee643699a"},
        {13368698, 1484817, "4a931f5557de1429beb0ebf0e18b21c8f1ea64b0df9fe2554c3aa22787c1faa9"},
        {14853515, 1380374, "8027528c75e0a2222fa9463cfe6346834e81dad94914691418ff0053dcfb2955"},
        {16233889, 766111, "984d685da2d36314ffe7b5f87cf3772c39d2e9727bd20245fb8c516089693f42"},
    }},
    {"random-5m", "random", 5000000, "beta", {
        {0, 1801772, "ad2bd33abdcd394c9d49a3782f0636cc31e9954a3549ad7badecad87645e737d"},
        {1801772, 418008, "99396186a3bc3d3828ae69933c4023fbb6b4e1eb0df8c459f844d7786189d13a"},
        {2219780, 1304289, "a4dee4b449b7dca9a3ceecc3609e3c2f98e774255cc6387bbcd47bf18a1b0bda"},
        {3524069, 1261307, "ddf419473376a2e137318819fc5e64c6e0f4601e6060cfad5b86082d552addf7"},
        {4785376, 214624, "05b7174779dc31063c5e0b602e45e9efe198d99948be2883ce39f71a29c396a3"},
    }},
    {"small-1000", "random", 1000, "alpha", {
        {0, 1000, "6ac8387a69fb1f603d99c878bb2f57eb95e4b180aafe0121002e21e4c297921c"},
    }},
    {"zeros-9m", "zeros", 9000000, "none", {
        {0, 4194304, "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"},
        {4194304, 4194304, "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"},
        {8388608, 611392, "ccd41d81c298946db30663cb63a06f935b90179f98bcf861a535396763835c1e"},
    }},
  };
  return v;
}

// "random N SEED": SHA-256(SEED || LE64(0)) || SHA-256(SEED || LE64(1)) || ...
// cut to N bytes. "mixed" zeroes 700,000 bytes from every multiple of
// 3,000,000 of that.
Bytes generate(const Vector& v) {
  // Starts all zero, which is already the whole answer for "zeros" and the base that "mixed"
  // overwrites.
  Bytes out(v.size, 0);
  if (std::string_view(v.kind) == "zeros") return out;
  const std::string seed = v.seed;
  // The last 8 bytes of block hold the counter and are rewritten on each round.
  std::string block = seed + std::string(8, '\0');
  for (std::uint64_t counter = 0, at = 0; at < v.size; ++counter, at += 32) {
    // Little-endian: byte b gets bits 8b to 8b+7 of the counter.
    for (int b = 0; b < 8; ++b) block[seed.size() + b] = static_cast<char>(counter >> (8 * b));
    const auto digest = sha256(as_bytes(block));
    // Only the final digest can be cut short; for size 1000, counters 0 to 31 run and the last
    // copies 1000 - 992 = 8 bytes.
    std::memcpy(out.data() + at, digest.data(), std::min<std::size_t>(32, v.size - at));
  }
  if (std::string_view(v.kind) == "mixed") {
    for (std::size_t s = 0; s < v.size; s += 3'000'000) {
      // For size 7,000,000 this zeroes [0, 700000), [3000000, 3700000) and [6000000, 6700000); the
      // min keeps the last run inside the buffer.
      std::fill(out.begin() + s, out.begin() + std::min(v.size, s + 700'000), 0);
    }
  }
  return out;
}

const Bytes& input(const Vector& v) {
  // Generated once per name for the whole test process; map nodes do not move, so returned
  // references stay valid as other entries are added.
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(v.name);
  if (it == cache.end()) it = cache.emplace(v.name, generate(v)).first;
  return it->second;
}

Cut make_cut(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return {offset, bytes.size(), sha256_hex(bytes)};
}

std::vector<Cut> cut_in_memory(const Bytes& data) {
  std::vector<Cut> cuts;
  // Each step consumes exactly the returned length, so the cuts tile the data; an empty input
  // yields no cuts and fastcdc_cut is never called.
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t len = fastcdc_cut(data.data() + at, data.size() - at);
    cuts.push_back(make_cut(at, std::span(data).subspan(at, len)));
    at += len;
  }
  return cuts;
}

// A reader over `data` whose reads return pieces of the sizes in `pieces`,
// in turn, however much room the caller offers beyond that.
ChunkReader piecewise_reader(const Bytes& data, std::vector<std::size_t> pieces) {
  // Holds data by reference, so the Bytes must outlive the reader; the piece sizes are copied and
  // cycled with turn.
  return [&data, pieces, at = std::size_t{0}, turn = std::size_t{0}](std::span<std::uint8_t> into) mutable
             -> Result<std::size_t> {
    // The smallest of the offered room, the bytes left and the current piece size; once at reaches
    // data.size() this is 0, which ends the stream.
    const std::size_t n = std::min({into.size(), data.size() - at, pieces[turn++ % pieces.size()]});
    std::memcpy(into.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

Result<std::vector<Cut>> cut_through_stream(const ChunkReader& reader) {
  std::vector<Cut> cuts;
  // The void-returning lambda selects the overload that wraps it into a ChunkSink that never
  // fails.
  TV_TRY(cut_stream(reader, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    cuts.push_back(make_cut(offset, bytes));
  }));
  return cuts;
}

class ChunkerVectors : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkerVectors, CutsInMemoryMatchTheReference) {
  const Vector& v = vectors()[GetParam()];
  EXPECT_THAT(cut_in_memory(input(v)), ::testing::ElementsAreArray(v.cuts));
}

TEST_P(ChunkerVectors, StreamingInOddPiecesGivesTheSameCuts) {
  const Vector& v = vectors()[GetParam()];
  const Bytes& data = input(v);
  // Whole buffers at once, then pieces that straddle every pair boundary and
  // leave the buffer short of full until the reader is asked again.
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{kChunkMax}, {1, 7, 4093, 65537, 3}, {999'983}}) {
    auto cuts = cut_through_stream(piecewise_reader(data, pieces));
    // The reader never fails, so an error here comes from cut_stream itself.
    ASSERT_TRUE(cuts) << cuts.error().report();
    EXPECT_THAT(*cuts, ::testing::ElementsAreArray(v.cuts)) << "pieces starting " << pieces[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Reference, ChunkerVectors, ::testing::Range<std::size_t>(0, 8),
                         [](const auto& info) {
                           std::string name = vectors()[info.param].name;
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so "mid-700k" becomes "mid_700k".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Chunker, CutsAFileLikeTheSameBytesInMemory) {
  testing::TempDir dir;
  // Its zero runs and random stretches give chunks of varied lengths, so this checks cut_file's
  // buffer refills.
  const Vector& v = vectors()[3];  // mixed: zero runs and random data
  const Bytes& data = input(v);
  testing::write_file(dir / "mixed.bin", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<Cut> cuts;
  auto r = cut_file(dir / "mixed.bin", [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    cuts.push_back(make_cut(offset, bytes));
  });
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_THAT(cuts, ::testing::ElementsAreArray(v.cuts));
}

TEST(Chunker, EmptyInputHasNoChunks) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  int calls = 0;
  // An empty file reaches the end on its first read, so the sink is never called.
  ASSERT_TRUE(cut_file(dir / "empty", [&](std::uint64_t, std::span<const std::uint8_t>) { ++calls; }));
  EXPECT_EQ(calls, 0);
  // Zero bytes give a zero-length cut even with a null pointer, so nothing is dereferenced.
  EXPECT_EQ(fastcdc_cut(nullptr, 0), 0u);
}

TEST(Chunker, MissingFileIsAnIoError) {
  testing::TempDir dir;
  auto r = cut_file(dir / "absent", [](std::uint64_t, std::span<const std::uint8_t>) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Io));
  // The message carries the operation and path before the system text for ENOENT.
  EXPECT_EQ(r.error().message(), "open " + (dir / "absent").string() + ": " + std::strerror(ENOENT));
}

TEST(Chunker, ReaderAndSinkErrorsStopTheCutting) {
  // random-5m; failing on the second of its five chunks shows that the remaining three are never
  // delivered.
  const Bytes& data = input(vectors()[5]);  // five chunks
  int calls = 0;
  auto sink_fails = cut_stream(piecewise_reader(data, {kChunkMax}),
                               ChunkSink([&](std::uint64_t, std::span<const std::uint8_t>) -> Result<void> {
                                 if (++calls == 2) return fail("disk full");
                                 return {};
                               }));
  ASSERT_FALSE(sink_fails);
  EXPECT_EQ(sink_fails.error().message(), "disk full");
  // Exactly two calls: the error returned by the second ends the cutting at once.
  EXPECT_EQ(calls, 2);

  std::size_t reads = 0;
  calls = 0;
  auto reader_fails = cut_stream(
      [&](std::span<std::uint8_t> into) -> Result<std::size_t> {
        // The first two reads each fill the buffer, and the third fails while cutting is still in
        // progress.
        if (++reads == 3) return fail("device gone", ErrorKind::Io);
        std::fill(into.begin(), into.end(), 0);
        return into.size();
      },
      [&](std::uint64_t, std::span<const std::uint8_t>) { ++calls; });
  ASSERT_FALSE(reader_fails);
  EXPECT_EQ(reader_fails.error().message(), "device gone");
  EXPECT_EQ(calls, 2);  // each full buffer of zeros is one chunk; the third refill fails
}

}  // namespace
}  // namespace tv
