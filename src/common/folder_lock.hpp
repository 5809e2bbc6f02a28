// One live session per folder: an advisory lock on a file in the folder, taken
// through the runtime (fcntl's flock on POSIX, msvcrt's locking on Windows) and
// held until the process ends, when the system lets it go, or until the process
// takes the lock of another folder.
#pragma once

#include <string>

namespace velmora {

// Takes the lock of this lock file, or finds this process holding it already;
// the lock of any other lock file this process held is let go.
// False when another process holds it; the runtime's OSError when the lock
// file cannot be opened.
bool hold_lock(const std::string& path);

}  // namespace velmora
