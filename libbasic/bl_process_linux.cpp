/*
 * Answers questions about the running process and decides whether another instance holds the pid
 * file. The lock alone decides; the process id is written afterwards as information. A file left
 * by an ended process does not block a new start, because the kernel drops the lock at exit.
 */
#include "bl_process.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_sysinfo.h"

namespace bl {

namespace {

const char kPidDir[] = "/var/run/zo/";

}  // namespace

// Length 0 reaches to the end of the file however it grows. The lock belongs to the process:
// closing any of its descriptors for this file releases it.
int LockFile(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : -1;
}

namespace BlProcess {

int GetCurrentID() { return static_cast<int>(getpid()); }

std::string GetCurrentName() { return BlSysInfo::GetProgramName(); }

std::string GetImagePath() {
  char link[1024];
  ssize_t n = readlink("/proc/self/exe", link, sizeof(link));
  // readlink adds no terminator, so at most 1023 bytes are accepted; 1024 could be a cut-off path.
  if (n < 0 || n > 1023) {
    std::puts("Failed");
    return "";
  }
  link[n] = '\0';
  std::printf("/proc/self/exe -> [%s]\n", link);
  const char* slash = std::strrchr(link, '/');
  if (slash == nullptr) {
    std::printf("the exe file running path is:%s\n and don't find the \\", link);
    return "";
  }
  // The + 1 keeps the slash: "/opt/a/prog" gives "/opt/a/".
  return std::string(link, static_cast<size_t>(slash - link + 1));
}

bool IsAlreadyRunning() {
  if (!BlDirectory::BlDirIsExist(kPidDir)) BlDirectory::BlDirCreate(kPidDir);

  const std::string name = GetCurrentName();
  const std::string path = kPidDir + name + ".pid";
  // No O_TRUNC here: it would erase the holder's id before the lock is tested.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "can't open %s\n", path.c_str());
    return true;
  }
  if (LockFile(fd) < 0) {
    // Saved first, since close may change errno.
    int err = errno;
    close(fd);
    if (err == EACCES || err == EAGAIN) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "ERROR: the %s already running...\n",
               name.c_str());
    } else {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "ERROR: can't lock %s: %s\n", path.c_str(),
               std::strerror(err));
    }
    return true;
  }

  // Written only once the lock is held: the file always names the holder.
  if (ftruncate(fd, 0) != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "truncate %s failed, err:%d", path.c_str(), errno);
  }
  char buf[16];
  int len = std::snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(getpid()));
  // A failed write is only logged; the lock still holds.
  if (len > 0 && pwrite(fd, buf, static_cast<size_t>(len) + 1, 0) < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "write %s failed, err:%d", path.c_str(), errno);
  }
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "SUCESS: the %s begin running...\n", name.c_str());
  // fd stays open on purpose: closing it would release the lock.
  return false;
}

}  // namespace BlProcess

}  // namespace bl
