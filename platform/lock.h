// lock.h: exclusive use of a table file between processes. An open file
// description lock on the whole file, never waited for: it belongs to the
// descriptor, so it follows a renamed file and ends when the descriptor closes.
// This is the only place that makes the file-locking calls.
#pragma once

namespace zep {

// Takes a write lock on all of the file. 0 when taken, else the errno.
int lock_whole_file(int fd);
// Takes a read lock on all of the file, which a descriptor open only for
// reading may hold: others may read beside it, none may take the write
// lock. Never waits. 0 when taken, else the errno.
int share_whole_file(int fd);

// The errno of a lock refused because another descriptor holds it (as
// opposed to a file system without locks).
bool held_elsewhere(int lock_error);

}  // namespace zep
