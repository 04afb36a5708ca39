// lock.cpp: the whole-file open-file-description locks of tables and
// temporaries.
#include "platform/lock.h"

#include <fcntl.h>

#include <cerrno>

namespace zep {

namespace {

int lock_all(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however the file grows
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int lock_whole_file(int fd) { return lock_all(fd, F_WRLCK); }

int share_whole_file(int fd) { return lock_all(fd, F_RDLCK); }

bool held_elsewhere(int lock_error) { return lock_error == EAGAIN || lock_error == EACCES; }

}  // namespace zep
