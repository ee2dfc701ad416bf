// The progress figure of the streaming commands: the bytes are exactly those of one write per
// figure, and the console gets a bounded number of writes however many chunks a file has.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/progress.h"

namespace {

// A stream that records every write the C library makes to it, with a buffer of 4 KiB like a
// pipe's.
class Sink {
 public:
  Sink() {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
      auto* self = static_cast<Sink*>(cookie);
      self->bytes.append(data, size);
      ++self->writes;
      return static_cast<ssize_t>(size);
    };
    file = fopencookie(this, "w", io);
    setvbuf(file, nullptr, _IOFBF, 4096);
  }
  ~Sink() { std::fclose(file); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  FILE* file;
  std::string bytes;
  size_t writes = 0;
};

// What the display of the hash commands prints for a file of `length` bytes, read until a short
// read, written figure by figure.
std::string HashDisplay(uint64_t length) {
  std::string out = "    ";
  for (uint64_t index = 0; index <= length / 65536; ++index) {
    char figure[16];
    std::snprintf(figure, sizeof figure, "\b\b\b\b%3d%%", ProgressFigure::HashFigure(index, length));
    out += figure;
  }
  return out + ProgressFigure::kWipe;
}

void RunHashDisplay(ProgressFigure& progress, uint64_t length) {
  progress.Start();
  for (uint64_t index = 0; index <= length / 65536; ++index) progress.Show(ProgressFigure::HashFigure(index, length));
  progress.End(ProgressFigure::kWipe);
}

TEST(ProgressFigure, Figures) {
  struct Case {
    uint64_t index, length;
    int figure;
  } hash[] = {
      // An empty file shows 0 (a length of 0 counts as 1); a whole chunk takes two reads, 0 then 100.
      {0, 0, 0},
      {1, 0, 100},
      {0, 65536, 0},
      {1, 65536, 100},
      {1, 100000, 65},
      {2, 100000, 100},
      {8192, 1ull << 30, 50},
      {40000, 3ull << 30, 81},        // no 32-bit overflow, even past 2 GiB
      {1ull << 20, 1ull << 30, 100},  // never past 100
  };
  for (const Case& c : hash)
    EXPECT_EQ(ProgressFigure::HashFigure(c.index, c.length), c.figure) << c.index << " " << c.length;

  const Case message[] = {
      {0, 0, 100},  // an empty file shows 100 at once
      {0, 100000, 0},
      {65536, 100000, 65},
      {200000, 100000, 100},      // text input may pass the length
      {29 * 65536, 6553600, 28},  // the division is in single precision: 0.29f * 100 is 28.99...
      {40000ull * 65536, 3ull << 30, 81},
  };
  for (const Case& c : message)
    EXPECT_EQ(ProgressFigure::MessageFigure(c.index, c.length), c.figure) << c.index << " " << c.length;
}

TEST(ProgressFigure, SameBytesAsOneWritePerFigure) {
  // An empty file, one chunk, a whole chunk, a few chunks, and 1 GiB (16,385 reads).
  for (const uint64_t length : {uint64_t{0}, uint64_t{1000}, uint64_t{65536}, uint64_t{100000}, uint64_t{1} << 30}) {
    for (const bool terminal : {false, true}) {
      Sink sink;
      ProgressFigure progress(sink.file, terminal);
      const auto start = std::chrono::steady_clock::now();
      RunHashDisplay(progress, length);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      std::fflush(sink.file);
      EXPECT_EQ(sink.bytes, HashDisplay(length)) << length << " " << terminal;
      // A flush per change of the figure (at most 101) or, on a terminal, per quarter of a second,
      // one at the end, and whatever fills the buffer.
      const size_t byTime = static_cast<size_t>(elapsed / std::chrono::milliseconds(250)) + 1;
      const size_t bound = (terminal ? byTime : 101) + 1 + sink.bytes.size() / 4096 + 1;
      EXPECT_LE(sink.writes, bound) << length << " " << terminal;
    }
  }
}

TEST(ProgressFigure, ShortDisplayWaitsForTheNextMessage) {
  // A file read in one chunk shows no figure for long: its whole display goes out with the text
  // that follows it, in one write.
  for (const bool terminal : {false, true}) {
    Sink sink;
    ProgressFigure progress(sink.file, terminal);
    RunHashDisplay(progress, 1000);
    EXPECT_EQ(sink.writes, 0u);
    std::fputs("OK.\n", sink.file);
    std::fflush(sink.file);
    EXPECT_EQ(sink.writes, 1u);
    EXPECT_EQ(sink.bytes, "    \b\b\b\b  0%\b\b\b\b    \b\b\b\bOK.\n");
  }

  // Once a figure has been sent, the closing sequence is sent at once too.
  Sink sink;
  ProgressFigure progress(sink.file, false);
  progress.Start();
  progress.Show(0);
  progress.Show(100);
  EXPECT_EQ(sink.writes, 1u);
  progress.End(ProgressFigure::kEndLine);
  EXPECT_EQ(sink.writes, 2u);
  EXPECT_EQ(sink.bytes, "    \b\b\b\b  0%\b\b\b\b100%\b\b\b\b    \n");
}

}  // namespace
