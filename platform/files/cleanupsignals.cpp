#include "platform/files/cleanupsignals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace platform {
namespace {

// The paths live in chunks of slots linked from a static first chunk; chunks are added, never
// freed, so the handler can walk them at any moment. It only reads lock-free pointers and calls
// unlink, sigaction and raise, all safe in a signal handler. A path taken out of its slot by the
// handler is not freed there (the process ends). Slots are handed out and taken back under a mutex
// the handler never touches.
constexpr int kChunkSlots = 256;
struct PathChunk {
  std::atomic<char*> paths[kChunkSlots] = {};
  std::atomic<int> folders[kChunkSlots] = {};  // the folder each name is in (AT_FDCWD: a path)
  std::atomic<PathChunk*> next{nullptr};
};
PathChunk g_firstChunk;
std::mutex g_slotsMutex;
std::vector<PathChunk*> g_chunks{&g_firstChunk};
std::vector<int> g_freeSlots;
int g_slotsUsed = 0;

PathChunk& ChunkOf(int slot) { return *g_chunks[static_cast<size_t>(slot / kChunkSlots)]; }
std::atomic<char*>& SlotAt(int slot) { return ChunkOf(slot).paths[slot % kChunkSlots]; }

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
struct sigaction g_before[kCleanupSignalCount];
bool g_installed = false;

extern "C" void RemoveTemporariesAndReraise(int sig) {
  const int saved = errno;
  for (PathChunk* chunk = &g_firstChunk; chunk != nullptr; chunk = chunk->next.load()) {
    for (int i = 0; i < kChunkSlots; ++i) {
      if (char* name = chunk->paths[i].exchange(nullptr)) ::unlinkat(chunk->folders[i].load(), name, 0);
    }
  }
  // Whatever handled the signal before (by default, the end of the process with the signal's
  // status) gets it once this handler returns.
  for (size_t i = 0; i < kCleanupSignalCount; ++i) {
    if (kCleanupSignals[i] == sig) sigaction(sig, &g_before[i], nullptr);
  }
  raise(sig);
  errno = saved;
}

}  // namespace

CleanupSignalsHeld::CleanupSignalsHeld() {
  sigset_t cleanup;
  sigemptyset(&cleanup);
  for (int sig : kCleanupSignals) sigaddset(&cleanup, sig);
  pthread_sigmask(SIG_BLOCK, &cleanup, &before_);
}

CleanupSignalsHeld::~CleanupSignalsHeld() {
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  errno = saved;
}

void InstallCleanupHandlers() {
  if (g_installed) return;
  g_installed = true;
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndReraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kCleanupSignalCount; ++i) {
    sigaction(kCleanupSignals[i], &action, &g_before[i]);
    // A signal the process ignores (nohup) stays ignored.
    if (g_before[i].sa_handler == SIG_IGN) sigaction(kCleanupSignals[i], &g_before[i], nullptr);
  }
}

int RegisterTemporary(int folder, const std::string& name) {
  InstallCleanupHandlers();
  char* copy = strdup(name.c_str());
  if (copy == nullptr) return -1;
  std::lock_guard<std::mutex> hold(g_slotsMutex);
  try {
    int slot;
    if (!g_freeSlots.empty()) {
      slot = g_freeSlots.back();
      g_freeSlots.pop_back();
    } else {
      slot = g_slotsUsed;
      if (static_cast<size_t>(slot / kChunkSlots) == g_chunks.size()) {
        g_chunks.reserve(g_chunks.size() + 1);
        auto* chunk = new PathChunk;
        g_chunks.back()->next.store(chunk);
        g_chunks.push_back(chunk);
      }
      ++g_slotsUsed;
    }
    // The folder first: the handler reads it once it sees the name.
    ChunkOf(slot).folders[slot % kChunkSlots].store(folder);
    SlotAt(slot).store(copy);
    return slot;
  } catch (const std::bad_alloc&) {
    std::free(copy);
    return -1;
  }
}

void UnregisterTemporaryPath(int slot) {
  std::lock_guard<std::mutex> hold(g_slotsMutex);
  if (slot < 0 || slot >= g_slotsUsed) return;
  std::free(SlotAt(slot).exchange(nullptr));
  try {
    g_freeSlots.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot stays unused.
  }
}

}  // namespace platform
