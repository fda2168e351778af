/*
 * Tries the disk space checks from plain arithmetic up to a real volume. The formatting and the
 * comparison are tested with made-up numbers, including the edges of the 64-bit range. The last
 * two tests ask about a temporary directory, where the free space is not known beforehand, so they
 * rely on a tolerance, on a requirement no disk can meet, or on a skip.
 */
#include "core/capacity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/sandbox.h"

namespace cv {
namespace {

constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(PlayerBytes, FormatsMiBBelowOneGiBAndGiBFromThere) {
  EXPECT_EQ(playerBytes(0), "0.0 MiB");
  EXPECT_EQ(playerBytes(kMiB), "1.0 MiB");
  // The unit is chosen before rounding: one byte short of a GiB stays in MiB and rounds up to
  // 1024.0.
  EXPECT_EQ(playerBytes(kGiB - 1), "1024.0 MiB");
  EXPECT_EQ(playerBytes(kGiB), "1.0 GiB");
  EXPECT_EQ(playerBytes(kGiB + kGiB / 2), "1.5 GiB");
  EXPECT_EQ(playerBytes(kDiskReserveBytes), "2.0 GiB");
  EXPECT_EQ(playerBytes(kMax), "8589934592.0 GiB");
}

TEST(CheckPlayerCapacity, ComparesAgainstRequirementPlusReserve) {
  // 2.5 GiB are free, while 1 GiB plus the reserve of 2 makes 3.
  auto low = checkPlayerCapacity(kGiB * 5 / 2, kGiB, kDiskReserveBytes, "download this verified mod");
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(),
            "not enough disk space to download this verified mod: 3.0 GiB is required including the 2.0 GiB "
            "safety reserve, but only 2.5 GiB is available");
  EXPECT_EQ(errorKind(low.error()), ErrorKind::notEnoughSpace);

  // Exactly enough passes; the next line takes one byte away and fails.
  EXPECT_TRUE(checkPlayerCapacity(3 * kGiB, kGiB, kDiskReserveBytes, "x"));
  EXPECT_FALSE(checkPlayerCapacity(3 * kGiB - 1, kGiB, kDiskReserveBytes, "x"));
  EXPECT_TRUE(checkPlayerCapacity(0, 0, 0, "x"));
  // The sum is exactly the largest 64-bit value, which is still allowed.
  EXPECT_TRUE(checkPlayerCapacity(kMax, kMax - kDiskReserveBytes, kDiskReserveBytes, "x"));
}

TEST(CheckPlayerCapacity, RefusesNegativeAndUnrepresentableValues) {
  for (auto [a, r, s] : {std::tuple{-1L, 0L, 0L}, {0L, -1L, 0L}, {0L, 0L, -1L}}) {
    auto st = checkPlayerCapacity(a, r, s, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "disk capacity values cannot be negative");
  }
  // One byte more and the sum would overflow, so it is refused with its own message instead of
  // being compared.
  auto big = checkPlayerCapacity(kMax, kMax - kDiskReserveBytes + 1, kDiskReserveBytes, "x");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "required disk capacity is too large to represent");
}

TEST(AvailableDiskBytes, MatchesTheVolumeAndFailsForMissingPaths) {
  test::TempDir dir;
  auto got = availableDiskBytes(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  const auto ref = std::filesystem::space(dir.path()).available;
  EXPECT_GT(*got, 0);
  // Other writers share the volume: allow a little drift between the reads.
  EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(ref), static_cast<double>(kGiB));

  auto missing = availableDiskBytes(dir.path() / "no" / "such");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().message();
}

TEST(RequirePlayerCapacity, WrapsQueryFailuresAndChecksTheRealVolume) {
  test::TempDir dir;
  auto missing = requirePlayerCapacity(dir.path() / "gone", 1, "extract this verified mod");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "Cindervale Player could not check free disk space before trying to extract this verified mod: "))
      << missing.error().message();
  // The added sentence must not hide the cause: callers can still recognise a missing path.
  EXPECT_TRUE(isNotExist(missing.error()));

  // The largest requirement that still fits together with the reserve, so the refusal comes from
  // the comparison and not from the overflow check.
  auto tooMuch = requirePlayerCapacity(dir.path(), kMax - kDiskReserveBytes, "download this verified mod");
  ASSERT_FALSE(tooMuch);
  EXPECT_TRUE(tooMuch.error().message().starts_with("not enough disk space to download this verified mod: "))
      << tooMuch.error().message();

  auto avail = availableDiskBytes(dir.path());
  ASSERT_TRUE(avail);
  if (*avail < kDiskReserveBytes + kMiB) GTEST_SKIP() << "the test volume has less than the reserve free";
  EXPECT_TRUE(requirePlayerCapacity(dir.path(), kMiB, "download this verified mod"));
}

}  // namespace
}  // namespace cv
