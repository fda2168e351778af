/*
 * Exercises the error value type: errors are built, wrapped, joined or given a cause, and the
 * outermost one is then asked about what lies beneath it. Messages grow at the front, while
 * identity, typed payload and kind are searched for through the layers, so callers can classify an
 * error without reading its text. The last two tests apply this to operating system codes and to
 * error kinds. Sentinels are static because identity belongs to the one object and its copies, not
 * to its wording.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"

namespace cv {
namespace {

// A payload type local to this test; as<AccessDenied>() finds it by its C++ type.
struct AccessDenied {
  std::string who;
};

TEST(Error, WrappingKeepsIdentityAndTypeThroughEveryLayer) {
  static const Error sentinel("another operation is already running");
  Error layered = sentinel.wrap("lock").wrap("connect");
  // Each wrap puts its text in front, so the last one applied, "connect", is read first.
  EXPECT_EQ(layered.message(), "connect: lock: another operation is already running");
  EXPECT_TRUE(layered.is(sentinel));
  // The same text made anew is a different error.
  EXPECT_FALSE(Error("another operation is already running").is(sentinel));

  Error typed = Error::typed(AccessDenied{"nexus"}, "provider access denied").wrap("stage mod").wrap("prepare");
  ASSERT_NE(typed.as<AccessDenied>(), nullptr);
  EXPECT_EQ(typed.as<AccessDenied>()->who, "nexus");
  EXPECT_EQ(sentinel.as<AccessDenied>(), nullptr);

  // withCause takes the message exactly as given. The sentinel's text shows up only because it is
  // concatenated here, while the second argument is what is() and cause() reach.
  Error mid = Error::withCause("could not finish: " + sentinel.message(), sentinel);
  EXPECT_TRUE(mid.is(sentinel));
  ASSERT_NE(mid.cause(), nullptr);
  EXPECT_EQ(mid.cause()->message(), sentinel.message());
}

TEST(Error, JoinReportsOnePerLineAndKeepsEachInspectable) {
  static const Error first("first failed");
  Error second = Error::typed(AccessDenied{"x"}, "second failed");
  // The searches below must go down both branches: first sits under a wrap in one, the payload
  // sits in the other.
  Error joined = Error::join({first.wrap("a"), second});
  EXPECT_EQ(joined.message(), "a: first failed\nsecond failed");
  EXPECT_TRUE(joined.is(first));
  EXPECT_NE(joined.as<AccessDenied>(), nullptr);
  EXPECT_TRUE(joined.wrap("outer").is(first));
}

TEST(Error, SystemErrorsReadLikeTheOperatingSystemAndAreClassified) {
  Error e = systemError("open", "/x/config.json", ENOENT);
  EXPECT_EQ(e.message(), "open /x/config.json: no such file or directory");
  EXPECT_TRUE(isNotExist(e.wrap("read")));
  EXPECT_FALSE(isExist(e));
  EXPECT_TRUE(isExist(systemError("open", "/x", EEXIST)));
  // Classification rests on the code the error carries, so the same words without a code do not
  // count.
  EXPECT_FALSE(isNotExist(Error("no such file or directory")));

  // A code from the standard library keeps its meaning through its category.
  Error fromLibrary = systemError("stat", "/x", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(fromLibrary.message(), "stat /x: no such file or directory");
  EXPECT_TRUE(isNotExist(fromLibrary));
  EXPECT_TRUE(isExist(systemError("rmdir", "/x", std::make_error_code(std::errc::directory_not_empty))));
  EXPECT_FALSE(isNotExist(systemError("open", "/x", std::make_error_code(std::errc::permission_denied))));
}

TEST(Error, TheKindTravelsThroughWrappingAndIsNotReplaced) {
  EXPECT_EQ(errorKind(Error("plain")), ErrorKind::internal);
  const Error locked = kindError(ErrorKind::operationLocked, "busy");
  EXPECT_EQ(errorKind(locked.wrap("lock").wrap("connect")), ErrorKind::operationLocked);
  EXPECT_EQ(errorKind(Error::withCause("could not finish: busy", locked)), ErrorKind::operationLocked);
  // The first branch has no kind of its own. Alone it would read as internal, but the search goes
  // on to the second branch before falling back to that.
  EXPECT_EQ(errorKind(Error::join({Error("first"), locked})), ErrorKind::operationLocked);
  // A payload of another type beside the kind does not hide it.
  EXPECT_EQ(errorKind(Error::typed(AccessDenied{"x"}, "denied", locked)), ErrorKind::operationLocked);

  // withKind names an error that has no kind yet and leaves one that has.
  const Error transport("connection refused");
  const Error upstream = withKind(ErrorKind::upstream, transport);
  EXPECT_EQ(upstream.message(), "connection refused");
  EXPECT_TRUE(upstream.is(transport));
  EXPECT_EQ(errorKind(upstream), ErrorKind::upstream);
  // The kind lies one wrap down here, and it still counts as already set.
  EXPECT_EQ(errorKind(withKind(ErrorKind::upstream, locked.wrap("send"))), ErrorKind::operationLocked);

  // A full disk is one, wherever the write failed.
  EXPECT_EQ(errorKind(systemError("write", "/x/part", ENOSPC).wrap("save")), ErrorKind::notEnoughSpace);
  // Other write failures get no special kind and fall back to internal, like a plain error.
  EXPECT_EQ(errorKind(systemError("write", "/x/part", EIO)), ErrorKind::internal);
}

}  // namespace
}  // namespace cv
