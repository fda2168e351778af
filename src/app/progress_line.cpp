/*
 * Turns progress reports into one terminal line that is redrawn in place, and keeps that line
 * apart from standard output. A report goes through update(), which keeps the clock and the rate
 * samples, then tick(), which decides whether drawing is due, then draw(), which writes what
 * text() composes. TerminalProgress adds a thread that ticks between reports and a stream buffer
 * that erases the line before output. Reports, ticks and output arrive from different threads, so
 * they share one mutex around the ProgressLine.
 */
#include "app/progress_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "service/package_download.h"

namespace cv::app {

namespace {

// The rate follows new samples with this time constant: steady enough to
// read, quick enough to follow a changed connection.
constexpr double kRateSeconds = 4.0;
// Reports closer together than this leave the sample's start where it is, so their bytes add up
// until the interval is long enough for a steady figure.
constexpr auto kMinSample = std::chrono::milliseconds(200);

// Steps are powers of 1024: 1536 gives "1.5 KiB", and 1023 is still "1023 B".
std::string byteText(double n) {
  constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n < kKiB) return fmt::format("{:.0f} B", n);
  if (n < kMiB) return fmt::format("{:.1f} KiB", n / kKiB);
  if (n < kGiB) return fmt::format("{:.1f} MiB", n / kMiB);
  return fmt::format("{:.1f} GiB", n / kGiB);
}

// Rounds up before the unit is chosen, so 59.2 seconds becomes 60 and reads "1m 00s", not "60s".
// 3725 seconds reads "1h 02m"; from 360000 seconds on there is no figure.
std::string durationText(double seconds) {
  const auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  if (s < int64_t{100} * 3600) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  return "more than 99h";
}

std::string stageWord(Stage stage) {
  if (stage == Stage::Package) return "starting";
  if (stage == Stage::Verifying) return "verifying";
  if (stage == Stage::CheckingDownloadSpace || stage == Stage::CheckingExtractSpace) return "checking disk space";
  if (stage == Stage::Extracting) return "extracting";
  if (stage == Stage::Cached) return "cached";
  std::string word(stageName(stage));
  std::replace(word.begin(), word.end(), '_', ' ');
  return word;
}

// Time taken so far, as a clock reads: 0:07, 12:30, 1:02:03.
std::string elapsedText(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. Skipping them counts
// characters: "…" is three bytes but one cell.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters on screen, counted as code points (the text is valid UTF-8).
size_t cells(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuationByte(c); }));
}

// The first `n` characters of `s`.
std::string firstCells(std::string_view s, size_t n) {
  // Cuts only where a new character starts, so a multi-byte one is never split. For "aéb" and n =
  // 2 the cut falls before "b", after three bytes.
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (continuationByte(s[i])) continue;
    if (seen == n) return std::string(s.substr(0, i));
    ++seen;
  }
  return std::string(s);
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& term, int columns) : term_(term) { setColumns(columns); }

void ProgressLine::setColumns(int columns) { columns_ = columns > 0 ? columns : 80; }

void ProgressLine::update(const ProgressUpdate& u, Clock::time_point now) {
  seenAt_ = std::max(seenAt_, now);
  // The clock restarts when the item index changes, not the stage, so downloading, verifying and
  // extracting one mod count as one time.
  if (u.itemIndex != item_) {
    item_ = u.itemIndex;
    itemSince_ = now;
  }
  const bool downloading = u.stage == Stage::Downloading && u.itemIndex > 0;
  // A byte count below the last sample means the range started over. Measuring across it would
  // give a negative rate, so that case sets a new starting point below.
  if (downloading && sampling_ && u.itemIndex == sampleItem_ && u.bytesDone >= sampleBytes_) {
    const auto elapsed = now - sampleAt_;
    if (elapsed >= kMinSample) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      const double sample = static_cast<double>(u.bytesDone - sampleBytes_) / seconds;
      // The weight grows with the sample's length, so the smoothing does not depend on how often
      // reports come: 1 second weighs about 0.22, 4 seconds about 0.63. With no rate yet, the
      // first sample is taken whole.
      const double weight = 1.0 - std::exp(-seconds / kRateSeconds);
      rate_ = rate_ > 0 ? rate_ + weight * (sample - rate_) : sample;
      sampleBytes_ = u.bytesDone;
      sampleAt_ = now;
    }
  } else if (downloading) {
    // A new mod, a resumed or repaired range: the next report measures from
    // here, so the jump is not counted as transferred bytes.
    sampling_ = true;
    sampleItem_ = u.itemIndex;
    sampleBytes_ = u.bytesDone;
    sampleAt_ = now;
  } else {
    // Only the sampling stops; rate_ keeps its value, so the next download starts from the last
    // known rate.
    sampling_ = false;
  }
  last_ = u;
  any_ = true;
  dirty_ = true;
  tick(now);
}

void ProgressLine::tick(Clock::time_point now) {
  seenAt_ = std::max(seenAt_, now);
  if (!any_ || held_ || now - drawnAt_ < kRedrawInterval) return;
  // Between reports the clock and the rate still move.
  if (dirty_ || text(now) != shown_) draw(now);
}

double ProgressLine::rateAt(Clock::time_point now) const {
  if (!sampling_ || rate_ <= 0 || now <= sampleAt_) return rate_;
  // The writer reports every kDownloadProgressStep bytes: since the last
  // sample fewer than that arrived beyond the latest report.
  const double seconds = std::chrono::duration<double>(now - sampleAt_).count();
  // The longer no sample comes, the lower this bound: if the bytes and the step add up to 8 MiB,
  // it is 2 MiB/s after 4 seconds and 1 MiB/s after 8.
  const double atMost =
      static_cast<double>(std::max<int64_t>(last_.bytesDone - sampleBytes_, 0) + kDownloadProgressStep) / seconds;
  return std::min(rate_, atMost);
}

void ProgressLine::hold(bool held) { held_ = held; }

void ProgressLine::clear() {
  if (!shown_.empty()) {
    term_ << "\r\x1b[K" << std::flush;
    shown_.clear();
  }
  // Marks the last report as undrawn again. drawnAt_ stays, so the redraw still waits for its
  // interval.
  dirty_ = any_;
}

void ProgressLine::draw(Clock::time_point now) {
  std::string t = text(now);
  dirty_ = false;
  drawnAt_ = now;
  if (t == shown_) return;
  // The new text overwrites the old from the first column, and the escape sequence then removes
  // what a longer old line left behind.
  term_ << '\r' << t << "\x1b[K" << std::flush;
  shown_ = std::move(t);
}

std::string ProgressLine::text(Clock::time_point now) const {
  if (!any_) return "";
  const ProgressUpdate& u = last_;
  // The last column stays free so the text does not wrap; '\r' could not return to the start of a
  // wrapped line. setColumns() keeps columns_ at 1 or more, so this cannot go below zero.
  const size_t width = static_cast<size_t>(columns_ - 1);
  if (u.itemCount <= 0) return firstCells(printableText(u.message), width);

  const bool overall = u.overallBytesTotal > 0;
  const int64_t done = overall ? u.overallBytesDone : u.bytesDone;
  const int64_t total = overall ? u.overallBytesTotal : u.bytesTotal;
  const std::string prefix = fmt::format("[{}/{}] ", u.itemIndex, u.itemCount);
  std::string name = printableText(u.itemName);
  std::string details;
  if (total > 0) {
    // Keeps the percentage between 0 and 100 when the count runs past the total.
    const int64_t clamped = std::clamp<int64_t>(done, 0, total);
    details += fmt::format("  {}%  {} of {}", clamped * 100 / total, byteText(static_cast<double>(clamped)),
                           byteText(static_cast<double>(total)));
  }
  // The current mod's clock, once it has run for a second.
  if (now - itemSince_ >= std::chrono::seconds(1)) details += "  " + elapsedText(now - itemSince_);
  if (u.stage == Stage::Downloading) {
    if (const double rate = rateAt(now); rate > 0) {
      details += fmt::format("  {}/s", byteText(rate));
      if (total > done) details += fmt::format("  {} left", durationText(static_cast<double>(total - done) / rate));
    }
  } else {
    details += "  " + stageWord(u.stage);
  }
  // A long name gives way to the figures.
  const size_t fixed = cells(prefix) + cells(details);
  // With width 79, 50 fixed cells and a name of 40, the name is cut to 28 plus "…", which fills
  // the 79 exactly. When not even two cells remain for it, the final cut shortens the line from
  // the right instead.
  if (fixed + cells(name) > width && fixed + 2 <= width) {
    name = firstCells(name, width - fixed - 1) + "…";
  }
  return firstCells(prefix + name + details, width);
}

// Members are built in declaration order, so columns_ is ready when line_ calls it. The thread
// starts in the body, after the members it uses exist.
TerminalProgress::TerminalProgress(std::ostream& out, std::ostream& term, std::function<int()> columns)
    : columns_(std::move(columns)), line_(term, columns_ ? columns_() : 0), buf_(*this, out.rdbuf()), out_(&buf_) {
  ticker_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      // Waking at half the redraw interval keeps a due line from waiting much more than 125 ms.
      // The wait releases the mutex, which lets reports and output in.
      wake_.wait_for(lk, ProgressLine::kRedrawInterval / 2);
      if (stopping_) break;
      if (columns_) line_.setColumns(columns_());
      line_.tick(ProgressLine::Clock::now());
    }
  });
}

TerminalProgress::~TerminalProgress() {
  {
    // Set under the mutex, so the thread cannot miss it between its check and its wait. The lock
    // is released before join(), since the thread needs it to wake up and leave.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  std::lock_guard lk(mu_);
  line_.clear();
}

ProgressFunc TerminalProgress::progress() {
  // The function keeps a pointer to this object and must not be called after its destruction.
  return [this](const ProgressUpdate& u) {
    std::lock_guard lk(mu_);
    line_.update(u, ProgressLine::Clock::now());
  };
}

// The buffer has no put area, so single characters arrive here. The lock is left to xsputn(): the
// mutex is not recursive.
TerminalProgress::ClearingBuf::int_type TerminalProgress::ClearingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TerminalProgress::ClearingBuf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lk(owner_.mu_);
  if (n <= 0) return 0;
  owner_.line_.clear();
  const std::streamsize written = target_->sputn(s, n);
  // The line comes back once the output line is complete and on screen.
  const bool lineDone = s[n - 1] == '\n';
  if (lineDone) target_->pubsync();
  // Output that ends in the middle of a line keeps the progress line away until a later write ends
  // in a newline; otherwise a redraw would overwrite the unfinished text.
  owner_.line_.hold(!lineDone);
  return written;
}

int TerminalProgress::ClearingBuf::sync() {
  std::lock_guard lk(owner_.mu_);
  return target_->pubsync();
}

}  // namespace cv::app
