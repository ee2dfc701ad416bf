// Every descriptor of the test process taken but a few, for a test of what code does when it runs
// short of them (EMFILE at the next open).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace testsupport {

// Takes every descriptor but `spare`, under a soft limit of 256 (so that few need taking); gives
// them back, and the limit, when it goes.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  struct rlimit saved_ {};
  std::vector<int> taken_;
};

}  // namespace testsupport
