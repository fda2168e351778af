// The progress line that `connect` shows on standard error while it runs at
// a terminal: the current mod, how far the whole preparation is, how long the
// current mod has taken, the transfer rate and the time left, redrawn in
// place a few times a second (also between reports, so that a slow mod shows
// its clock running and its rate falling) and erased before each line of
// standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "service/progress.h"

namespace cv::app {

// The state behind the line and its drawing; not thread-safe on its own.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRedrawInterval = std::chrono::milliseconds(250);

  // `columns` is the terminal's width (80 when 0 or less).
  ProgressLine(std::ostream& term, int columns);
  void setColumns(int columns);

  // Takes a report and draws it unless the line was drawn less than
  // kRedrawInterval ago; then the next tick() draws it.
  void update(const ProgressUpdate& u, Clock::time_point now);
  // Draws what changed since the last drawing (a report, or the time that
  // has passed), when it is due.
  void tick(Clock::time_point now);
  // Erases the line from the terminal; the next update or tick draws it
  // again.
  void clear();
  // While held, nothing is drawn (a line of standard output is under way).
  void hold(bool held);

  // The line's text for the latest report at `now`, at most columns - 1
  // characters, without terminal control sequences. Empty before the first
  // report. Without `now`: at the latest time the line was given.
  std::string text(Clock::time_point now) const;
  std::string text() const { return text(seenAt_); }
  // The smoothed transfer rate in bytes per second (0 while unknown), as of
  // the latest report.
  double rate() const { return rate_; }
  // The rate as shown at `now`: the smoothed rate, but never more than the
  // bytes since the last sample could have been, so that a stalled transfer
  // shows its rate falling between reports.
  double rateAt(Clock::time_point now) const;

 private:
  void draw(Clock::time_point now);

  std::ostream& term_;
  int columns_;
  ProgressUpdate last_;
  bool any_ = false;
  bool dirty_ = false;
  bool held_ = false;
  std::string shown_;  // the text on the terminal now, empty when erased
  Clock::time_point drawnAt_{};
  Clock::time_point seenAt_{};  // the latest time given to update() or tick()

  // The current mod and when its first report came.
  int item_ = 0;
  Clock::time_point itemSince_{};

  // Rate sampling: consecutive download reports of one mod.
  bool sampling_ = false;
  int sampleItem_ = 0;
  int64_t sampleBytes_ = 0;
  Clock::time_point sampleAt_{};
  double rate_ = 0;
};

// Wires a ProgressLine to a running command: a progress function for the
// operation, a stream for its standard-output lines that erases the line
// before each write, and a thread that redraws the line when it is due.
class TerminalProgress {
 public:
  // `columns` tells the terminal's current width (it can change while the
  // command runs).
  TerminalProgress(std::ostream& out, std::ostream& term, std::function<int()> columns);
  // Stops redrawing and erases the line.
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  ProgressFunc progress();
  // Standard output for the operation's own lines.
  std::ostream& out() { return out_; }

 private:
  class ClearingBuf : public std::streambuf {
   public:
    ClearingBuf(TerminalProgress& owner, std::streambuf* target) : owner_(owner), target_(target) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    TerminalProgress& owner_;
    std::streambuf* target_;
  };

  std::function<int()> columns_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  ProgressLine line_;
  ClearingBuf buf_;
  std::ostream out_;
  std::thread ticker_;
};

}  // namespace cv::app
