/*
 * Checks how a file size and a chunk size are turned into chunk numbers, byte ranges and resume
 * points. Each table row looks at the last chunk, the only one that can be short, and then
 * confirms that its start maps back to its number. Sizes of zero or below must give an invalid map
 * with no chunks.
 */
#include "core/chunk_map.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ChunkMap, ChunksBoundariesAndResumePoints) {
  struct Case {
    int64_t fileSize, chunkSize;
    int64_t count, lastStart, lastLength;
  };
  const Case cases[] = {
      {1, 1024, 1, 0, 1},                                     // one short chunk
      {1024, 1024, 1, 0, 1024},                               // exactly one
      {1025, 1024, 2, 1024, 1},                               // one byte over
      {5000, 1024, 5, 4096, 904},                             // a short last chunk
      {4096, 1024, 4, 3072, 1024},                            // whole chunks only
      {53687091200, 536870912, 100, 53150220288, 536870912},  // 50 GiB in 512 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << " in " << c.chunkSize);
    const ChunkMap map(c.fileSize, c.chunkSize);
    ASSERT_TRUE(map.valid());
    EXPECT_EQ(map.chunkCount(), c.count);
    const int64_t last = c.count - 1;
    EXPECT_EQ(map.chunkAt(c.fileSize - 1), last);
    EXPECT_EQ(map.chunkStart(last), c.lastStart);
    EXPECT_EQ(map.chunkLength(last), c.lastLength);
    EXPECT_EQ(map.chunkEnd(last), c.fileSize);
    EXPECT_EQ(map.chunkAt(map.chunkStart(last)), last);
    // Complete files resume at their end, anything else at the boundary below.
    EXPECT_EQ(map.resumeBoundary(c.fileSize), c.fileSize);
    // One byte missing costs the whole last chunk.
    EXPECT_EQ(map.resumeBoundary(c.fileSize - 1), c.lastStart);
  }
  const ChunkMap map(5000, 1024);
  EXPECT_EQ(map.resumeBoundary(1023), 0);
  EXPECT_EQ(map.resumeBoundary(1024), 1024);
  // 2560 bytes are two whole chunks and a half; the half is given up.
  EXPECT_EQ(map.resumeBoundary(2560), 2048);
  EXPECT_EQ(map.chunkAt(1023), 0);
  // A boundary byte belongs to the chunk it starts, not to the one before.
  EXPECT_EQ(map.chunkAt(1024), 1);

  for (const auto& bad : {ChunkMap(0, 1024), ChunkMap(1024, 0), ChunkMap(-1, 1024), ChunkMap(1024, -5)}) {
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.chunkCount(), 0);
  }
}

}  // namespace
}  // namespace cv
