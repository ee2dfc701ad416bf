#include "app/progress.h"

#include <unistd.h>

#include <algorithm>

#include "core/Msgs.h"

namespace {

// A terminal redraws the figure on every write; more than a few redraws a second only cost time.
constexpr std::chrono::milliseconds kTerminalInterval{250};

bool IsTerminal(std::FILE* out) {
  const int fd = out != nullptr ? fileno(out) : -1;
  return fd >= 0 && isatty(fd) != 0;
}

}  // namespace

ProgressFigure::ProgressFigure() : out_(stdout), lastFlush_(std::chrono::steady_clock::now()) {
  // Whether the standard output is a terminal does not change during a run.
  static const bool terminal = IsTerminal(stdout);
  terminal_ = terminal;
}

ProgressFigure::ProgressFigure(std::FILE* out, bool terminal)
    : out_(out), terminal_(terminal), lastFlush_(std::chrono::steady_clock::now()) {}

int ProgressFigure::HashFigure(uint64_t index, uint64_t length) {
  if (length == 0) length = 1;
  // In 64 bits and never past 100: the 32-bit product index * 100 * 65536 overflows after 43 MB.
  const uint64_t hashed = index * kChunk;
  return hashed >= length ? 100 : static_cast<int>(hashed * 100 / length);
}

int ProgressFigure::MessageFigure(uint64_t position, uint64_t length) {
  if (length == 0) return 100;
  const double part = static_cast<float>(position) / static_cast<float>(length);
  return static_cast<int>(std::clamp(part * 100.0, 0.0, 100.0));
}

void ProgressFigure::Start() {
  live_ = false;
  last_ = -1;
  flushed_ = -1;
  lastFlush_ = std::chrono::steady_clock::now();
  std::fputs("    ", out_);
  if (out_ == stdout) MarkLineOpen(true);
}

ProgressFigure::~ProgressFigure() {
  if (out_ == stdout) MarkLineOpen(false);
}

void ProgressFigure::Show(int percent) {
  percent = std::clamp(percent, 0, 100);
  std::fprintf(out_, "\b\b\b\b%3d%%", percent);
  bool flush = false;
  if (terminal_) {
    // The first figure too, once the file has taken long enough for the blanks to be seen.
    flush = percent != flushed_ && std::chrono::steady_clock::now() - lastFlush_ >= kTerminalInterval;
  } else {
    flush = last_ >= 0 && percent != last_;
  }
  last_ = percent;
  if (flush) {
    std::fflush(out_);
    live_ = true;
    flushed_ = percent;
    lastFlush_ = std::chrono::steady_clock::now();
  }
}

void ProgressFigure::End(const char* text) {
  if (out_ == stdout) MarkLineOpen(false);
  std::fputs(text, out_);
  if (live_) std::fflush(out_);
}
