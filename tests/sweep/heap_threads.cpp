// Run by heap_threads.py under the fault library: threads that each fill a context heap and
// release it (its chunks go to the thread's cache) and then end, while the main thread does the
// same and exits. Every allocation may fail; the program must then still end by itself (exit 0),
// never be ended by the C library for want of memory to register a thread's clean-up.
#include <pthread.h>

#include "asn1/runtime/rtsrc/rtcore.h"

namespace {

void* Work(void*) {
  for (int round = 0; round < 3; ++round) {
    ASN1Heap* heap = nullptr;
    for (int i = 0; i < 64; ++i) rtHeapAlloc(&heap, 512);  // a failed one is left out
    rtHeapRelease(&heap);
  }
  return nullptr;
}

}  // namespace

int main() {
  pthread_t threads[2];
  bool started[2] = {};
  for (int i = 0; i < 2; ++i) started[i] = pthread_create(&threads[i], nullptr, Work, nullptr) == 0;
  Work(nullptr);
  for (int i = 0; i < 2; ++i)
    if (started[i]) pthread_join(threads[i], nullptr);
  return 0;
}
