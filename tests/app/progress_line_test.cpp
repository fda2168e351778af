// The terminal progress line on its own: its text, its smoothing and its
// drawing, with a made-up clock and the terminal as a string.
#include "app/progress_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressLine::Clock;
constexpr int64_t kMiB = 1024 * 1024;

ProgressUpdate downloading(int index, int count, std::string name, int64_t done, int64_t size, int64_t overallDone,
                           int64_t overallTotal) {
  return ProgressUpdate{.stage = Stage::Downloading,
                        .message = "Downloading " + name + "…",
                        .bytesDone = done,
                        .bytesTotal = size,
                        .overallBytesDone = overallDone,
                        .overallBytesTotal = overallTotal,
                        .itemName = std::move(name),
                        .itemIndex = index,
                        .itemCount = count};
}

TEST(ProgressLine, TextForEachKindOfReport) {
  // Overall figures win over the mod's own, and percentages round down: 20 of 30 MiB is 66%. The
  // text stays one column short of the terminal: at 40 columns the name is shortened until the
  // line has 39 characters, and at 20 the message keeps 19. The ellipsis counts as one character
  // although it takes several bytes. Each unprintable character or stray byte becomes a single
  // question mark.
  struct Case {
    const char* what;
    ProgressUpdate update;
    int columns;
    std::string text;
  } cases[] = {
      {"before any mod: the message",
       {.stage = Stage::CheckingServer, .message = "Reading the server's exact verified blueprint…"},
       80,
       "Reading the server's exact verified blueprint…"},
      {"a mod starts: the whole preparation's share",
       {.stage = Stage::Package,
        .message = "Preparing Alpha (1 of 3)…",
        .bytesTotal = 10 * kMiB,
        .overallBytesDone = 0,
        .overallBytesTotal = 30 * kMiB,
        .itemName = "Alpha",
        .itemIndex = 1,
        .itemCount = 3},
       80,
       "[1/3] Alpha  0%  0 B of 30.0 MiB  starting"},
      {"no rate yet", downloading(2, 3, "Bravo", 5 * kMiB, 10 * kMiB, 15 * kMiB, 30 * kMiB), 80,
       "[2/3] Bravo  50%  15.0 MiB of 30.0 MiB"},
      {"extracting",
       {.stage = Stage::Extracting,
        .bytesDone = 10 * kMiB,
        .bytesTotal = 10 * kMiB,
        .overallBytesDone = 20 * kMiB,
        .overallBytesTotal = 30 * kMiB,
        .itemName = "Bravo",
        .itemIndex = 2,
        .itemCount = 3},
       80,
       "[2/3] Bravo  66%  20.0 MiB of 30.0 MiB  extracting"},
      {"without overall figures the mod's own",
       {.stage = Stage::Verifying,
        .bytesDone = 2048,
        .bytesTotal = 4096,
        .itemName = "Solo",
        .itemIndex = 1,
        .itemCount = 1},
       80,
       "[1/1] Solo  50%  2.0 KiB of 4.0 KiB  verifying"},
      {"a long name gives way to the figures", downloading(1, 2, std::string(100, 'n'), 0, kMiB, 0, 2 * kMiB), 40,
       "[1/2] nnnnnnnnnnnn…  0%  0 B of 2.0 MiB"},
      {"control characters from the service are not sent to the terminal",
       downloading(1, 1, "Evil\x1b]0;owned\x07Mod\xff", 0, 10, 0, 10), 80, "[1/1] Evil?]0;owned?Mod?  0%  0 B of 10 B"},
      {"non-printable characters too", downloading(1, 1, "a\u202eb\u00a0c", 0, 10, 0, 10), 80,
       "[1/1] a?b?c  0%  0 B of 10 B"},
      {"a narrow terminal cuts the line", downloading(1, 1, "Mod", 0, 10, 0, 10), 10, "[1/1] Mod"},
      {"a long message is cut by characters",
       {.stage = Stage::Activating, .message = "Activating only the verified Cindervale-managed folders…"},
       20,
       "Activating only the"},
      {"done beyond the total shows the total",
       {.stage = Stage::Cached, .bytesDone = 20, .bytesTotal = 10, .itemName = "M", .itemIndex = 1, .itemCount = 1},
       80,
       "[1/1] M  100%  10 B of 10 B  cached"},
  };
  for (auto& c : cases) {
    std::ostringstream term;
    // A fresh line for each case: with only one report there is neither a rate nor a running time,
    // so the text depends on the report alone.
    ProgressLine line(term, c.columns);
    line.update(c.update, Clock::now());
    EXPECT_EQ(line.text(), c.text) << c.what;
    // The carriage return goes back to the first column and the closing sequence erases to the end
    // of the line, so a shorter text leaves nothing of a longer one behind.
    EXPECT_EQ(term.str(), "\r" + c.text + "\x1b[K") << c.what;
  }
}

TEST(ProgressLine, RateIsSmoothedAndJumpsAreNotCountedAsTransfer) {
  std::ostringstream term;
  ProgressLine line(term, 120);
  // A fixed, made-up instant. Later times are offsets from it, so the results do not depend on how
  // fast the test runs.
  const auto t0 = Clock::time_point{} + 1h;
  const int64_t total = 100 * kMiB;
  // A resumed download starts at 40 MiB: that is no transfer.
  line.update(downloading(1, 1, "M", 40 * kMiB, total, 40 * kMiB, total), t0);
  // The first report only sets the starting point for measuring.
  EXPECT_EQ(line.rate(), 0);
  line.update(downloading(1, 1, "M", 44 * kMiB, total, 44 * kMiB, total), t0 + 1s);
  // The first sample, 4 MiB in one second, is taken as it is and not averaged with the zero before
  // it. The 56 MiB still to come then take 14 seconds.
  EXPECT_DOUBLE_EQ(line.rate(), 4.0 * kMiB);
  EXPECT_EQ(line.text(), "[1/1] M  44%  44.0 MiB of 100.0 MiB  0:01  4.0 MiB/s  14s left");
  // One fast second moves the rate only part of the way.
  line.update(downloading(1, 1, "M", 52 * kMiB, total, 52 * kMiB, total), t0 + 2s);
  // This second brought 8 MiB. The rate must rise, but by less than half of the way from 4 to 8.
  EXPECT_GT(line.rate(), 4.0 * kMiB);
  EXPECT_LT(line.rate(), 6.0 * kMiB);
  const double before = line.rate();
  // Reports closer together than a sample are gathered into the next one.
  line.update(downloading(1, 1, "M", 53 * kMiB, total, 53 * kMiB, total), t0 + 2s + 50ms);
  // Counted alone, 1 MiB in 50 ms would have read as 20 MiB/s.
  EXPECT_EQ(line.rate(), before);
  // A repaired range goes back: measured again from there.
  line.update(downloading(1, 1, "M", 48 * kMiB, total, 48 * kMiB, total), t0 + 3s);
  // From 53 back to 48 MiB would be a negative rate; the old rate is kept and only the starting
  // point moves.
  EXPECT_EQ(line.rate(), before);
  // The next mod starts after a cached one: no jump either.
  line.update(downloading(2, 2, "N", 0, total, total, 2 * total), t0 + 4s);
  // The overall figure jumped from 48 to 100 MiB with the new mod, and those 52 MiB are left out.
  // This second report then adds a whole second without any bytes.
  line.update(downloading(2, 2, "N", 0, total, total, 2 * total), t0 + 5s);
  // An empty second pulls the rate down, but smoothing keeps it above zero, so a time left can
  // still be shown.
  EXPECT_LT(line.rate(), before);
  EXPECT_GT(line.rate(), 0);
  // Only the start and the end of the text are compared, since the figures between them depend on
  // the smoothing.
  EXPECT_EQ(line.text().find("[2/2] N  50%  100.0 MiB of 200.0 MiB  "), 0u) << line.text();
  EXPECT_TRUE(line.text().ends_with(" left")) << line.text();
}

TEST(ProgressLine, TimeLeftReadsInSecondsMinutesAndHours) {
  struct Case {
    int64_t remaining;
    std::string left;
  } cases[] = {{kMiB / 2, "1s left"},         {59 * kMiB, "59s left"},      {61 * kMiB, "1m 01s left"},
               {3599 * kMiB, "59m 59s left"}, {3661 * kMiB, "1h 01m left"}, {400 * 3600 * kMiB, "more than 99h left"}};
  for (const auto& c : cases) {
    std::ostringstream term;
    ProgressLine line(term, 200);
    const auto t0 = Clock::time_point{} + 1h;
    // The first 4 MiB take 4 seconds, which sets the rate to exactly 1 MiB/s, so the remaining MiB
    // equal the remaining seconds. Half a second rounds up to 1s, 3661 seconds read as 1h 01m
    // without the seconds, and 400 hours go past the limit.
    const int64_t total = 4 * kMiB + c.remaining;
    line.update(downloading(1, 1, "M", 0, total, 0, total), t0);
    line.update(downloading(1, 1, "M", 4 * kMiB, total, 4 * kMiB, total), t0 + 4s);  // 1 MiB/s
    EXPECT_TRUE(line.text().ends_with("  1.0 MiB/s  " + c.left)) << line.text();
  }
}

TEST(ProgressLine, DrawsAtMostFourTimesASecondAndErasesItself) {
  std::ostringstream term;
  ProgressLine line(term, 80);
  const auto t0 = Clock::time_point{} + 1h;
  line.update(downloading(1, 1, "M", 0, 100, 0, 100), t0);
  // The first report is drawn at once, with no wait for the interval.
  EXPECT_EQ(term.str(), "\r[1/1] M  0%  0 B of 100 B\x1b[K");
  term.str("");
  // Within the interval: kept, drawn by a later tick.
  line.update(downloading(1, 1, "M", 10, 100, 10, 100), t0 + 100ms);
  line.update(downloading(1, 1, "M", 20, 100, 20, 100), t0 + 200ms);
  // Only 240 ms since the last drawing, so the tick stays silent too.
  line.tick(t0 + 240ms);
  EXPECT_EQ(term.str(), "");
  // Exactly 250 ms is enough. The latest report is drawn, and the one with 10 bytes never appears.
  line.tick(t0 + 250ms);
  // 20 bytes in 200 ms make 100 B/s, and the 80 bytes left need 0.8 seconds, shown as 1s. The
  // running time is missing because no full second has passed.
  const std::string drawn = "\r[1/1] M  20%  20 B of 100 B  100 B/s  1s left\x1b[K";
  EXPECT_EQ(term.str(), drawn);
  term.str("");
  // The interval is long over, but the text is unchanged.
  line.tick(t0 + 900ms);
  EXPECT_EQ(term.str(), "") << "nothing new, nothing drawn";

  line.clear();
  EXPECT_EQ(term.str(), "\r\x1b[K");
  term.str("");
  line.clear();
  EXPECT_EQ(term.str(), "") << "an erased line is not erased twice";
  // Held while a line of standard output is under way.
  line.hold(true);
  line.tick(t0 + 2s);
  EXPECT_EQ(term.str(), "");
  line.hold(false);
  // The text had been erased, so it is drawn anew once the hold ends, now with the running time.
  line.tick(t0 + 2s);
  EXPECT_EQ(term.str(), "\r[1/1] M  20%  20 B of 100 B  0:02  100 B/s  1s left\x1b[K");
}

TEST(ProgressLine, BetweenReportsTheClockRunsAndAStalledRateFalls) {
  std::ostringstream term;
  ProgressLine line(term, 120);
  const auto t0 = Clock::time_point{} + 1h;
  const int64_t total = 2 * kMiB;
  // A small mod: no report between its start and its end.
  line.update(downloading(1, 2, "Slow", 0, total, 0, 2 * total), t0);
  EXPECT_EQ(term.str(), "\r[1/2] Slow  0%  0 B of 4.0 MiB\x1b[K");
  term.str("");
  line.tick(t0 + 500ms);
  EXPECT_EQ(term.str(), "") << "nothing moved yet";
  // The running time first shows at one full second, and from then on it changes the text even
  // without reports.
  line.tick(t0 + 1s);
  EXPECT_EQ(term.str(), "\r[1/2] Slow  0%  0 B of 4.0 MiB  0:01\x1b[K");
  term.str("");
  line.tick(t0 + 1s + 500ms);
  EXPECT_EQ(term.str(), "") << "the same second";
  line.tick(t0 + 75s);
  EXPECT_EQ(term.str(), "\r[1/2] Slow  0%  0 B of 4.0 MiB  1:15\x1b[K");
  // Asking for the text at a given moment draws nothing. 3725 seconds are 1 hour, 2 minutes and 5
  // seconds, so the hours get a place of their own.
  EXPECT_EQ(line.text(t0 + 3725s), "[1/2] Slow  0%  0 B of 4.0 MiB  1:02:05");

  // The next mod starts its own clock; bytes arrive at 1 MiB/s.
  const auto t1 = t0 + 100s;
  const int64_t big = 64 * kMiB;
  line.update(downloading(2, 2, "Big", 0, big, 0, big), t1);
  line.update(downloading(2, 2, "Big", 4 * kMiB, big, 4 * kMiB, big), t1 + 4s);
  // The running time counts from t1, not t0. 4 of 64 MiB is 6.25%, shown as 6%, and the other 60
  // MiB at 1 MiB/s take a minute.
  EXPECT_EQ(line.text(), "[2/2] Big  6%  4.0 MiB of 64.0 MiB  0:04  1.0 MiB/s  1m 00s left");
  // Within the time the next report is due the rate holds ...
  EXPECT_EQ(line.rateAt(t1 + 8s), 1.0 * kMiB);
  // ... after it, fewer than 4 MiB can have arrived: the rate falls.
  term.str("");
  // The last report is 8 seconds old: at most 4 MiB in 8 seconds is 512 KiB/s, and 60 MiB at that
  // rate take two minutes. At 4 seconds, just above, the same sum still gave 1 MiB/s.
  line.tick(t1 + 12s);
  EXPECT_EQ(term.str(), "\r[2/2] Big  6%  4.0 MiB of 64.0 MiB  0:12  512.0 KiB/s  2m 00s left\x1b[K");
  EXPECT_EQ(line.rate(), 1.0 * kMiB) << "the smoothed rate itself waits for the next report";
}

TEST(ProgressLine, TicksDrawAtMostFourTimesASecond) {
  std::ostringstream term;
  ProgressLine line(term, 80);
  const auto t0 = Clock::time_point{} + 1h;
  int64_t done = 0;
  line.update(downloading(1, 1, "M", 0, 100 * kMiB, 0, 100 * kMiB), t0);
  // Reports and ticks every 10 ms for 10 seconds, the text changing each time.
  for (int ms = 10; ms <= 10000; ms += 10) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    // 40 KiB per step come to about 39 MiB after 1000 steps, so the download is still under way at
    // the end.
    done += 40 * 1024;
    line.update(downloading(1, 1, "M", done, 100 * kMiB, done, 100 * kMiB), now);
    line.tick(now);
  }
  const std::string out = term.str();
  // Each drawing begins with one carriage return, so counting them counts drawings. Ten seconds
  // hold 40 intervals, plus the first drawing makes 41. The lower bound catches a line that hardly
  // draws at all.
  EXPECT_LE(std::count(out.begin(), out.end(), '\r'), 41);
  EXPECT_GE(std::count(out.begin(), out.end(), '\r'), 30);
}

// One stream for both standard output and the terminal, as on a screen: the
// order of the bytes shows. Written by the redraw thread, read by the test.
class Screen : public std::streambuf {
 public:
  // Returns a copy made under the lock, because the redraw thread may append while the test
  // compares.
  std::string str() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here and land in `text_` at once.
  // End-of-file carries no character; anything but eof as the answer means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lk(mu_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  // The whole piece goes in under one lock, so a reader never sees half of it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(TerminalProgress, OutputLinesEraseTheLineFirstAndItComesBackAfterThem) {
  Screen screenBuf;
  std::ostream screenStream(&screenBuf);
  Screen& screen = screenBuf;
  {
    // The inner scope ends the progress object before the last check, while the screen it writes
    // to is still alive.
    TerminalProgress progress(screenStream, screenStream, [] { return 80; });
    ProgressFunc report = progress.progress();
    report({.stage = Stage::CheckingGame, .message = "Checking the local 7 Days to Die installation…"});
    progress.out() << "Preparing Server (1 client mod package(s))…\n" << std::flush;
    EXPECT_EQ(screen.str(),
              "\rChecking the local 7 Days to Die installation…\x1b[K"
              "\r\x1b[KPreparing Server (1 client mod package(s))…\n");
    // Redrawn by the ticker once due.
    for (int i = 0; i < 200 && screen.str().ends_with("\n"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(screen.str().ends_with("\n\rChecking the local 7 Days to Die installation…\x1b[K")) << screen.str();
    // A line written in pieces: not redrawn in the middle.
    progress.out() << "  1/1 ";
    // Longer than the 250 ms between drawings, so a redraw that ignored the unfinished line would
    // show up between the two pieces.
    std::this_thread::sleep_for(400ms);
    progress.out() << "Mod" << '\n';
    EXPECT_TRUE(screen.str().ends_with("\r\x1b[K  1/1 Mod\n")) << screen.str();
    for (int i = 0; i < 200 && screen.str().ends_with("\n"); ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(screen.str().ends_with("\n\rChecking the local 7 Days to Die installation…\x1b[K\r\x1b[K"))
      << "erased at the end: " << screen.str();
}

}  // namespace
}  // namespace cv::app
