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

  // A copy continues from the same state.
  Sha256 first;
  first.update("ab");
  Sha256 second(first);
  second.update("c");
  first.update("c");
  EXPECT_EQ(first.finishHex(), second.finishHex());

  // Data fed after a mark counts until a rollback; moved-in pieces count too.
  BackgroundSha256 marked(1 << 20);
  marked.update(std::string_view(data).substr(0, 3 << 20));
  marked.mark();
  marked.updateMoved(std::string("spoiled"));
  marked.rollback();
  marked.updateMoved(data.substr(3 << 20, 5 << 20));
  marked.mark();
  marked.rollback();
  EXPECT_EQ(marked.finishHex(), sha256Hex(std::string_view(data).substr(0, 8 << 20)));
  // Without a mark since the digest, a rollback starts afresh.
  marked.update("junk");
  marked.rollback();
  marked.update("abc");
  EXPECT_EQ(marked.finishHex(), sha256Hex("abc"));

  // Dropped with work still queued: the destructor does not wait for it.
  auto abandoned = std::make_unique<BackgroundSha256>();
  abandoned->update(data);
  abandoned.reset();
}

}  // namespace
}  // namespace cv
