// The Windows platform layer against the real system calls (under Wine on
// the build machine).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf8.h"
#include "support/sandbox.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// "Mods ü 日本 😀": Latin, CJK and a character outside the BMP.
const std::string kUnicodeName = "Mods \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";

// Valid text has to survive the trip both ways, while malformed input is never rejected: each bad
// sequence turns into U+FFFD and conversion carries on. How many replacement characters appear is
// part of what is checked, so a converter that merely drops bad bytes fails here.
TEST(WindowsText, Utf8AndUtf16RoundTripAndReplaceInvalidSequences) {
  // The last character lies outside the BMP, so four UTF-8 bytes have to become a surrogate pair,
  // two UTF-16 units.
  EXPECT_EQ(utf8ToUtf16(kUnicodeName), u"Mods \u00fc \u65e5\u672c \U0001F600");
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(kUnicodeName)), kUnicodeName);
  // The first literal is split after \xFF because a hex escape takes every hex digit that follows
  // it, and "b" is one. The counts differ by case: two bytes of an unfinished three-byte sequence
  // give one U+FFFD, while the two bytes of the overlong form give one each.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {{"a\xFF"
                "b",
                u"a\uFFFDb"},                  // a byte that never starts a character
               {"\xE6\x97", u"\uFFFD"},        // cut short at the end
               {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong form of "/"
               {"\xED\xA0\x80", u"\uFFFD"}};   // an encoded surrogate
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
  // The expected bytes EF BF BD are U+FFFD in UTF-8. The "x" after the surrogate must come
  // through, so only the unpaired unit is replaced.
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");  // lone surrogate
}

TEST(WindowsFiles, UnicodeNamesReachTheDiskAsUtf16AndComeBackAsUtf8) {
  TempDir dir;
  fs::path folder = dir.path() / pathFromText(kUnicodeName);
  // Neither level exists yet, so makeDirs has to create the parent as well as "inner".
  ASSERT_TRUE(platform::makeDirs(folder / "inner"));
  fs::path file = folder / "inner" / "config.json";
  ASSERT_TRUE(platform::writeFileSynced(file, "{}", 0600));
  // The system sees the name in UTF-16.
  EXPECT_TRUE(fs::exists(dir.path() / (L"Mods \u00fc \u65e5\u672c \U0001F600")));
  auto text = platform::readFile(file);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{}");
  // pathText must give back the same UTF-8 bytes that pathFromText took in, since messages and
  // comparisons are built from it.
  EXPECT_NE(pathText(file).find(kUnicodeName), std::string::npos);
  // Messages carry the UTF-8 name.
  auto missing = platform::readFile(folder / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  // The whole message is compared, so the "open " prefix, the UTF-8 path and the wording of the
  // reason are all fixed by this test.
  EXPECT_EQ(missing.error().message(), "open " + pathText(folder / "missing.json") + ": no such file or directory");
}

TEST(WindowsFiles, RenameReplacesAndExclusiveCreateRefusesExistingNames) {
  TempDir dir;
  fs::path target = dir / "config.json";
  fs::path partial = dir / "config.json.partial";
  ASSERT_TRUE(platform::createFileExclusive(target, "old", 0600));
  // Creating over an existing name must fail with an error that isExist recognises, which lets
  // callers tell "already there" from other failures. File::createExclusive below is held to the
  // same rule.
  auto again = platform::createFileExclusive(target, "x", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error())) << again.error().message();
  auto exclusive = platform::File::createExclusive(target, 0644);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(isExist(exclusive.error()));

  ASSERT_TRUE(platform::writeFileSynced(partial, "new", 0600));
  // The target still exists here, so the rename has to replace it. Afterwards the target holds
  // "new" and the partial name is gone, which is what the write-aside-then-rename pattern relies
  // on.
  auto moved = platform::renamePath(partial, target);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(platform::readFile(target).value(), "new");
  EXPECT_FALSE(fs::exists(partial));

  // A folder moves to a new name with everything in it.
  fs::create_directories(dir / "stage.partial" / "Mods");
  ASSERT_TRUE(platform::writeFileSynced(dir / "stage.partial" / "Mods" / "a.txt", "a", 0644));
  moved = platform::renamePath(dir / "stage.partial", dir / "stage");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(platform::readFile(dir / "stage" / "Mods" / "a.txt").value(), "a");
  EXPECT_FALSE(fs::exists(dir / "stage.partial"));
  // A missing source is reported as not-exist.
  auto missing = platform::renamePath(dir / "nothing", dir / "stage2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().message();
}

TEST(WindowsFiles, AReaderHoldingTheOldFileDoesNotStopTheReplace) {
  if (test::runningUnderWine()) GTEST_SKIP() << "Wine refuses to replace a file that any handle holds open";
  TempDir dir;
  fs::path target = dir / "config.json";
  fs::path partial = dir / "config.json.partial";
  ASSERT_TRUE(platform::createFileExclusive(target, "old", 0600));
  ASSERT_TRUE(platform::writeFileSynced(partial, "new", 0600));
  // The reader is opened before the rename and stays open across it. Its handle must not block the
  // replacement, and must go on showing the old contents.
  auto reader = platform::File::openRead(target);
  ASSERT_TRUE(reader);
  auto moved = platform::renamePath(partial, target);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(platform::readFile(target).value(), "new");
  char buf[8] = {0};
  // The buffer takes 8 bytes but the old file has 3, so the read returns the short count 3.
  EXPECT_EQ(reader->read(buf, sizeof buf).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "old");
}

TEST(WindowsFiles, AppendPositionedReadTruncateAndCopy) {
  TempDir dir;
  fs::path p = dir / "data.bin";
  {
    auto f = platform::File::openWrite(p, 0644, true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAll("hello "));
    ASSERT_TRUE(f->syncData());
    ASSERT_TRUE(f->close());
  }
  {
    // With false as the last argument the existing bytes are kept and writing continues at the
    // end: 6 bytes of "hello " plus 5 of "world" make 11.
    auto f = platform::File::openWrite(p, 0644, false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAll("world"));
    EXPECT_EQ(f->size().value(), 11);
  }
  auto in = platform::File::openRead(p);
  ASSERT_TRUE(in);
  char buf[5];
  // The arguments are buffer, count and offset. Offset 6 is the "w" after "hello ", and 6 + 5
  // reaches the end of the file exactly.
  ASSERT_EQ(in->readAt(buf, 5, 6).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  // Reading at offset 11, the size of the file, is a success with 0 bytes, not an error.
  EXPECT_EQ(in->readAt(buf, 5, 11).value(), 0u);
  EXPECT_EQ(platform::fileSizeAt(p).value(), 11);

  auto out = platform::File::createExclusive(dir / "copy.bin", 0644);
  ASSERT_TRUE(out);
  // The copy must hold all 11 bytes even though the same handle has just served reads at offsets 6
  // and 11.
  EXPECT_EQ(out->copyDataFrom(*in).value(), 11);
  ASSERT_TRUE(out->close());
  EXPECT_EQ(platform::readFile(dir / "copy.bin").value(), "hello world");

  ASSERT_TRUE(platform::truncatePath(p, 5));
  EXPECT_EQ(platform::readFile(p).value(), "hello");
  // The copy is 11 bytes long and the limit is 4. Going over the limit is an error, so a caller
  // never mistakes a cut-off file for a complete one.
  auto limited = platform::readFile(dir / "copy.bin", 4);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), pathText(dir / "copy.bin") + ": file exceeds 4 bytes");
}

TEST(WindowsFiles, RemoveTakesFilesReadOnlyFilesAndEmptyFoldersOnly) {
  TempDir dir;
  fs::path ro = dir / "readonly.txt";
  test::writeText(ro, "x");
  // Windows refuses to delete a file that carries the read-only attribute, so removePath has to
  // deal with the attribute itself for the next check to pass.
  ASSERT_TRUE(SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY));
  auto st = platform::removePath(ro);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(ro));

  ASSERT_TRUE(platform::makeDirExclusive(dir / "full", 0755));
  // An existing folder counts as a failure here, unlike with a call that only ensures the folder
  // is there.
  EXPECT_FALSE(platform::makeDirExclusive(dir / "full", 0755));
  test::writeText(dir / "full" / "f", "x");
  // Removal is not recursive: a folder with a file in it is refused, and goes only once the file
  // has been removed.
  auto full = platform::removePath(dir / "full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(isExist(full.error())) << full.error().message();  // "directory not empty"
  ASSERT_TRUE(platform::removePath(dir / "full" / "f"));
  EXPECT_TRUE(platform::removePath(dir / "full"));
  auto gone = platform::removePath(dir / "full");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotExist(gone.error()));
  EXPECT_TRUE(platform::syncDir(dir.path()));
  EXPECT_TRUE(platform::syncFileSystem(dir.path()));
}

TEST(WindowsFiles, OnlyRegularFilesAreReadAsPrefixes) {
  TempDir dir;
  test::writeText(dir / "log.txt", "0123456789");
  EXPECT_EQ(platform::readRegularFilePrefix(dir / "log.txt", 4).value(), "0123");
  // NUL and CON are device names that Windows resolves in any folder. Reading them as files could
  // block or return nothing useful, so they must be refused like a directory.
  for (const fs::path& special : {dir.path(), fs::path(L"NUL"), fs::path(L"CON")}) {
    auto r = platform::readRegularFilePrefix(special, 16);
    ASSERT_FALSE(r) << pathText(special);
    // A process without a console (under Wine here) cannot open CON at all.
    if (special == L"CON" && !r.error().is(platform::errNotRegularFile())) {
      EXPECT_TRUE(r.error().message().starts_with("open CON: ")) << r.error().message();
      continue;
    }
    // Either error is accepted for these names.
    EXPECT_TRUE(r.error().is(platform::errNotRegularFile()) || isNotExist(r.error())) << r.error().message();
  }
  // The directory is checked again more strictly: the loop also lets not-exist pass, but a folder
  // that is there must be reported as not a regular file.
  auto dirRead = platform::readRegularFilePrefix(dir.path(), 16);
  ASSERT_FALSE(dirRead);
  EXPECT_TRUE(dirRead.error().is(platform::errNotRegularFile()));
  auto at = platform::modifiedTimeNoFollow(dir / "log.txt");
  ASSERT_TRUE(at);
  // The age is taken on file_clock, the clock of the returned time. The absolute value allows a
  // small difference in either direction.
  auto age = std::chrono::file_clock::now() - *at;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
}

TEST(WindowsSystem, DiskSpaceEnvironmentAndRegistry) {
  TempDir dir;
  auto free = platform::diskAvailableBytes(dir.path());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
  auto none = platform::diskAvailableBytes(dir / "no" / "such" / "folder");
  EXPECT_FALSE(none);

  platform::setEnv("CV_WINDOWS_TEST_VAR", kUnicodeName);
  EXPECT_EQ(platform::getEnv("CV_WINDOWS_TEST_VAR"), kUnicodeName);
  // An empty value and an unset variable are different states: the first reads back as an empty
  // string, the second as nullopt.
  platform::setEnv("CV_WINDOWS_TEST_VAR", "");
  EXPECT_EQ(platform::getEnv("CV_WINDOWS_TEST_VAR"), std::string());  // set, but empty
  platform::unsetEnv("CV_WINDOWS_TEST_VAR");
  EXPECT_EQ(platform::getEnv("CV_WINDOWS_TEST_VAR"), std::nullopt);

  const wchar_t* key = L"Software\\CindervaleTest\\Registry";
  HKEY k = nullptr;
  // RegCreateKeyExW opens the key if it already exists, so values left there are simply
  // overwritten below.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // Sizes are in bytes and, for strings, normally include the terminator: the 14 characters of the
  // path below give (14 + 1) * 2 = 30. "NoTerminator" stores 6 bytes, three characters with no
  // terminator, and "OneByte" stores half a character. A failed ASSERT in this lambda leaves only
  // the lambda.
  auto set = [&](const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  };
  std::wstring path = L"C:\\Games\\St\u00e9am";
  set(L"Plain", REG_SZ, path.c_str(), static_cast<DWORD>((path.size() + 1) * 2));
  std::wstring expand = L"%ProgramFiles(x86)%\\Steam";
  set(L"Expand", REG_EXPAND_SZ, expand.c_str(), static_cast<DWORD>((expand.size() + 1) * 2));
  set(L"NoTerminator", REG_SZ, L"abc", 6);
  set(L"OneByte", REG_SZ, "a", 1);
  DWORD number = 7;
  set(L"Number", REG_DWORD, &number, sizeof number);
  RegCloseKey(k);

  auto read = [](const char* name) {
    return platform::readRegistryString(platform::RegistryHive::currentUser, "Software\\CindervaleTest\\Registry",
                                        name);
  };
  auto plain = read("Plain");
  ASSERT_TRUE(plain);
  // The é comes back as the UTF-8 bytes C3 A9. The literal is split because the "a" that follows
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(plain->text,
            "C:\\Games\\St\xC3\xA9"
            "am");
  EXPECT_FALSE(plain->expand);
  auto expanded = read("Expand");
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->text, "%ProgramFiles(x86)%\\Steam");  // the caller expands it
  EXPECT_TRUE(expanded->expand);
  // The registry does not guarantee a terminator, so the reader must take the length from the
  // stored size. An odd byte count, a non-string type and a missing value all have to fail.
  EXPECT_EQ(read("NoTerminator").value().text, "abc");
  EXPECT_FALSE(read("OneByte"));
  EXPECT_FALSE(read("Number"));
  EXPECT_FALSE(read("Missing"));
  EXPECT_FALSE(platform::readRegistryString(platform::RegistryHive::localMachine, "SOFTWARE\\NoSuchVendor", "x"));
  // Removes the parent key too, with everything below it.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\CindervaleTest");
}

TEST(WindowsProcesses, LivenessAndTheProcessList) {
  EXPECT_TRUE(platform::processAlive(platform::ownProcessID()));
  // Zero and negative numbers must be answered with false, not passed on as if they named a
  // process.
  EXPECT_FALSE(platform::processAlive(0));
  EXPECT_FALSE(platform::processAlive(-5));
  // A program that has ended.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line is a writable string because CreateProcessW may modify the buffer it is
  // given.
  std::wstring line = L"cmd.exe /c exit 3";
  ASSERT_TRUE(
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  // Waiting first makes sure the program has ended. The ID is copied before the handles are
  // closed, and an open handle would keep the process object around.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD ended = pi.dwProcessId;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);  // the last handle: the ID is free again
  EXPECT_FALSE(platform::processAlive(ended));

  auto list = platform::listProcesses();
  ASSERT_TRUE(list) << list.error().message();
  bool self = false;
  for (const auto& p : *list) {
    if (p.pid == platform::ownProcessID()) {
      self = true;
      // The list gives the bare file name, without its folder.
      EXPECT_EQ(p.executable, "test_windows.exe");
    }
  }
  EXPECT_TRUE(self);

  // A non-zero exit code is still a successful run: the result carries finished and the code 4.
  // Only a program that cannot be started, as below, gives an error.
  auto run = platform::runProgram("cmd.exe", {"/c", "exit 4"}, std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->finished);
  EXPECT_EQ(run->exitCode, 4);
  EXPECT_FALSE(platform::runProgram("no-such-program-here.exe", {}, std::chrono::seconds(5)));
}

TEST(WindowsLocks, TheFirstByteLockBelongsToOneHandle) {
  TempDir dir;
  fs::path guard = dir / "operation.lock.guard";
  auto a = platform::openGuardFile(guard);
  auto b = platform::openGuardFile(guard);
  // Both handles open without trouble, so opening the guard file does not take the lock.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(platform::tryLockFirstByte(*a, guard).value(), true);
  // Another handle in the same process meets the lock.
  EXPECT_EQ(platform::tryLockFirstByte(*b, guard).value(), false);
  // Closing the owning handle is what releases the lock. Until then the second handle gets the
  // plain value false, so contention is an ordinary answer and not an error.
  a->close();
  EXPECT_EQ(platform::tryLockFirstByte(*b, guard).value(), true);

  ASSERT_TRUE(platform::createFileExclusive(dir / "operation.lock", "42\n", 0600));
  auto twice = platform::createFileExclusive(dir / "operation.lock", "43\n", 0600);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(isExist(twice.error()));
  // The refused second create must leave the first contents untouched.
  EXPECT_EQ(platform::readFile(dir / "operation.lock").value(), "42\n");
}

TEST(WindowsSockets, ListenProbeAndRefusal) {
  // Port 0 asks the system to pick a free port; port() then reports the one actually bound.
  auto l = platform::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  int port = l->port();
  EXPECT_GT(port, 0);
  // A taken port is not shared.
  auto second = platform::TcpListener::listen("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // Nothing here accepts the connection. The system completes it for a listening socket, which is
  // enough for the probe.
  EXPECT_TRUE(platform::probeTcpConnect("127.0.0.1", port, std::chrono::seconds(5)));
  // Closing the listener frees the port, so the same probe must now be refused.
  l->close();
  auto refused = platform::probeTcpConnect("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // The callback's error ends the probe and is returned unchanged. Since the port is closed, this
  // also shows that "stopped" wins over the refusal.
  auto stopped = platform::probeTcpConnect("127.0.0.1", port, std::chrono::seconds(5),
                                           [] { return Status(fail(Error("stopped"))); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stopped");
  auto names = platform::lookupHostAddresses("localhost");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_FALSE(names->empty());
  EXPECT_TRUE(platform::sameNumericAddress("127.0.0.1", "127.0.0.1"));
  // Both texts spell the same IPv6 address, so the comparison has to work on the parsed value and
  // not on the characters.
  EXPECT_TRUE(platform::sameNumericAddress("::1", "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(platform::sameNumericAddress("127.0.0.1", "127.0.0.2"));
}

}  // namespace
}  // namespace cv
