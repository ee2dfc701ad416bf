// A library planted where the program must never look for its modules: loading it leaves the
// file "planted-module-ran" in the current folder.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark() {
  const int fd = open("planted-module-ran", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
