// bl::BlProcess: facts about the running process and the single-instance
// check, an exclusive lock on "/var/run/zo/<program name>.pid". The pid file's
// descriptor stays open for the life of the process so that the lock lasts.
#ifndef LIBBASIC_BL_PROCESS_H_
#define LIBBASIC_BL_PROCESS_H_

#include <string>

namespace bl {

namespace BlProcess {

int GetCurrentID();
std::string GetCurrentName();
// Directory of the running executable with a trailing '/', or "".
std::string GetImagePath();
// false: this process now holds the pid-file lock. true: another process
// holds it, or the file could not be opened or locked.
bool IsAlreadyRunning();

}  // namespace BlProcess

// A non-blocking write lock over the whole file; 0 granted, -1 not (errno set).
int LockFile(int fd);

}  // namespace bl

#endif  // LIBBASIC_BL_PROCESS_H_
