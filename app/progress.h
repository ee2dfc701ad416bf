// The running percentage the streaming commands print while they read a file in 64 KiB chunks: four
// blanks, then before each chunk four backspaces and the figure ("%3d%%"), then a closing sequence.
// Every byte goes into the standard output stream as it comes, so it stays in order with all other
// output, but the stream is flushed only when the figure changes (on a terminal at most every
// quarter of a second) and at the end. Between flushes the C library sends its buffer when it fills
// (4 KiB on a pipe, 1 KiB on a terminal: every 512 or 128 chunks), so 1 GiB costs about 110 writes
// to a pipe instead of one per chunk, 16,385.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

class ProgressFigure {
 public:
  // The closing sequences: the figure wiped and the cursor back where the blanks began, or the
  // figure wiped and the line ended.
  static constexpr const char kWipe[] = "\b\b\b\b    \b\b\b\b";
  static constexpr const char kEndLine[] = "\b\b\b\b    \n";
  static constexpr uint64_t kChunk = 65536;

  // The standard output, flushed as a terminal or as a pipe or file according to what it is.
  ProgressFigure();
  // Any stream; `terminal` chooses the flushing rule.
  ProgressFigure(std::FILE* out, bool terminal);
  ~ProgressFigure();
  ProgressFigure(const ProgressFigure&) = delete;
  ProgressFigure& operator=(const ProgressFigure&) = delete;

  // The figure of the hash commands: the part hashed before chunk `index`, of a file of `length`
  // bytes (0 counts as 1), so an empty file shows 0.
  static int HashFigure(uint64_t index, uint64_t length);
  // The figure of the message commands: `position` bytes of `length` (divided in single
  // precision, as the figure always was), 100 for an empty file.
  static int MessageFigure(uint64_t position, uint64_t length);

  // Four blanks: the room for the figure. A display that follows another one on its own line
  // (a second file streamed into the same message) starts with its first figure instead. Until
  // End, a failure reported on the standard output starts a new line.
  void Start();
  // Four backspaces and the figure, clamped to 0..100.
  void Show(int percent);
  // Any closing text (kWipe, kEndLine, or what a failure path prints). Flushed when a figure has
  // been sent to the console; otherwise the whole display goes out with the message that follows,
  // which every caller prints, in the same write.
  void End(const char* text);

 private:
  std::FILE* out_;
  bool terminal_ = false;
  bool live_ = false;  // a figure has been sent to the console
  int last_ = -1;      // the figure written last
  int flushed_ = -1;   // the figure the console shows
  std::chrono::steady_clock::time_point lastFlush_;
};
