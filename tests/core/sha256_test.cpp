#include <gtest/gtest.h>

#include <random>

#include "core/sha256.h"

namespace cv {
namespace {

TEST(Sha256, KnownDigestsAndBackgroundHashingAgree) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Many pieces of odd sizes, more than the backlog allows in flight at once.
  std::mt19937 rng(7);
  std::string data(40 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  BackgroundSha256 background;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min<size_t>(1 + rng() % (300 << 10), data.size() - pos);
    background.update(std::string_view(data).substr(pos, n));
    pos += n;
  }
  EXPECT_EQ(background.finishHex(), sha256Hex(data));
  // The hasher starts afresh after a digest.
  background.update("abc");
  EXPECT_EQ(background.finishHex(), sha256Hex("abc"));

  // Dropped with work still queued: the destructor does not wait for it.
  auto abandoned = std::make_unique<BackgroundSha256>();
  abandoned->update(data);
  abandoned.reset();
}

}  // namespace
}  // namespace cv
