// Preloaded into the program by tests: every flush to disk fails with EIO, as on a disk whose
// writes are lost, so that what a run does with a failed flush can be seen.
#include <cerrno>

extern "C" {
__attribute__((visibility("default"))) int fsync(int) {
  errno = EIO;
  return -1;
}
__attribute__((visibility("default"))) int fdatasync(int) {
  errno = EIO;
  return -1;
}
__attribute__((visibility("default"))) int syncfs(int) {
  errno = EIO;
  return -1;
}
}
