// Entry point of the agent: single instance, core files, daemon mode, clean-up of
// backup-pool mounts and LAN-free temporary files left by an earlier run, then the
// listener until SIGINT/SIGTERM.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bl_arg_parser.h"
#include "bl_log_manager.h"
#include "bl_process.h"
#include "bl_spawner.h"
#include "d3odiv_agent.h"
#include "rir_client_ctl.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Started with a standard descriptor closed (as under some CI runners), the listening
// socket or a connection would take its number and log lines would land in it.
void OpenMissingStdDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

// A start-up that cannot open the listener must not report success.
const int kExitListenFailed = 1;

}  // namespace

int OpenDebugCore() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) {
    return -1;
  }
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = RLIM_INFINITY;
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &limit) == 0) {
    return 0;
  }
  limit.rlim_cur = hard;
  limit.rlim_max = hard;
  return setrlimit(RLIMIT_CORE, &limit) == 0 ? 0 : -1;
}

int main(int argc, char* argv[]) {
  OpenMissingStdDescriptors();

  const bl::BlArgParser::Option options[] = {
      {'d', "daemon", bl::no},
      {0, nullptr, bl::no},
  };
  // A command line the parser rejects leaves no records: the agent runs in the foreground.
  bl::BlArgParser parser(argc, argv, options, false);

  if (bl::BlProcess::IsAlreadyRunning()) {
    // Nothing else is touched, but the refusal is logged: a detached start has no
    // terminal to show it.
    d3odivLog.InitLog();
    ZO_LOG(Error,
           "/var/run/zo/%s.pid is held by another agent or cannot be opened: this start "
           "is refused",
           bl::BlProcess::GetCurrentName().c_str());
    return -1;
  }
  OpenDebugCore();

  R3IDizOreri* agent = new R3IDizOreri();
  for (int i = 0; i < parser.arguments(); ++i) {
    const int code = parser.code(i);
    if (code == 0) {
      break;
    }
    if (code != 'd') {
      std::printf("No capture options\n");
      delete agent;
      return -1;
    }
    agent->_run_in_background = true;
  }

  if (agent->InitAgentInfo() != 0) {
    delete agent;
    return -1;
  }
  // After the daemon's fork, before any request or thread: programs are started from a
  // descriptor table that never holds a request's file.
  if (!bl::BlSpawner::Start()) {
    ZO_LOG(Error, "the program spawner cannot be started (errno %d): this start is refused",
           errno);
    delete agent;
    return -1;
  }

  ZO_LOG(Info, "call rir umount all");
  rir::bfsclientctl::UmountAll();
  ZO_LOG(Info, "call rir umount all end");

  const int listen_result = agent->StartListen();
  // Requests still in progress end with the process. Leaving through _exit keeps the
  // static destructors (the log manager's among them) from freeing what those threads
  // are still using; every log line is already written through its own descriptor.
  std::fflush(nullptr);
  _exit(listen_result == 0 ? 0 : kExitListenFailed);
}
