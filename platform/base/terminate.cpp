#include "platform/base/terminate.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

namespace platform {

namespace {

// Until a program installs its own: a line on standard error and status 2.
void DefaultLine() {
  static const char kLine[] = "out of memory\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

OutOfMemoryEnding g_ending{nullptr, DefaultLine, 2};

// An uncaught exception of a failed allocation (while the static objects are made too, where no
// handler of the run's own can catch it, or one whose exception the run-time could not even make)
// ends the run out of memory; any other still aborts.
[[noreturn]] void EndOnUncaught() {
  if (TerminatedForWantOfMemory()) EndRunOutOfMemory();
  std::abort();
}

}  // namespace

void InstallOutOfMemoryEnding(const OutOfMemoryEnding& ending) {
  g_ending = ending;
  std::set_terminate(EndOnUncaught);
}

void EndRunOutOfMemory() {
  static std::atomic<bool> begun{false};
  if (begun.exchange(true) || g_ending.report == nullptr) EndRunOutOfMemoryWithoutAllocating();
  g_ending.report();
  std::_Exit(g_ending.status);
}

void EndRunOutOfMemoryWithoutAllocating() {
  if (g_ending.line != nullptr) g_ending.line();
  std::_Exit(g_ending.status);
}

bool TerminatedForWantOfMemory() {
  // The program and its libraries throw only these two of the allocation failures.
  if (const std::type_info* type = abi::__cxa_current_exception_type())
    return *type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length);
  void* probe = std::malloc(512);
  std::free(probe);
  return probe == nullptr;
}

}  // namespace platform
