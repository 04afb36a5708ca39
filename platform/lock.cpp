#include "platform/lock.h"

#include <fcntl.h>

#include <cerrno>

namespace zep {

int lock_whole_file(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however the file grows
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool held_elsewhere(int lock_error) { return lock_error == EAGAIN || lock_error == EACCES; }

}  // namespace zep
