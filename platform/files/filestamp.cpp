/*
 * Copies a file's identity, size and times out of a stat result and compares two such copies to
 * the nanosecond, each stricter test building on the looser one.
 */
#include "platform/files/filestamp.h"

namespace platform {

FileStamp FileStamp::Of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

bool FileStamp::SameContent(const FileStamp& o) const {
  return SameFile(o) && size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

bool FileStamp::Untouched(const FileStamp& o) const {
  return SameContent(o) && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

}  // namespace platform
