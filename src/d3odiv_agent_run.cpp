// Entry point of the agent: the command line, single instance, core files, daemon mode,
// clean-up of backup-pool mounts and LAN-free temporary files left by an earlier run, then
// the listener until SIGINT/SIGTERM.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bl_arg_parser.h"
#include "bl_log_manager.h"
#include "bl_process.h"
#include "bl_spawner.h"
#include "d3odiv_agent.h"
#include "rir_client_ctl.h"
#include "zo_agent_config.h"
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
// A command line the agent does not take: it starts nothing.
const int kExitUsage = 2;

enum Option : int32_t { kDaemon = 'd', kHelp = 'h', kVersion = 1000 };

const bl::BlArgParser::Option kOptions[] = {
    {kDaemon, "daemon", bl::no},
    {kHelp, "help", bl::no},
    {kVersion, "version", bl::no},
    {0, nullptr, bl::no},
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: d3odiv_agent [-d | -h | --version]\n"
               "The backup agent of a KVM host, run as root: it listens on TCP port %d of\n"
               "every interface, without authentication, for a backup server's requests. Let\n"
               "only that server through (AllowedPeers in /etc/zo_agent/cd_agent.conf, and the\n"
               "firewall). Without -d it runs in the foreground until SIGINT or SIGTERM.\n"
               "\n"
               "  -d, --daemon   run detached, as a daemon\n"
               "  -h, --help     print this help and exit\n"
               "      --version  print the version and exit\n",
               kD3ODivListenPort);
}

// What the command line asks for: -1 to go on and start the agent (daemon set for -d),
// otherwise the exit status, after the help, the version or the usage was printed. The
// agent takes no operands; anything it does not know starts nothing.
int ReadCommandLine(int argc, char* argv[], bool* daemon) {
  const bl::BlArgParser parser(argc, argv, kOptions);
  if (!parser.error().empty()) {
    std::fprintf(stderr, "d3odiv_agent: %s\n", parser.error().c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  bool help = false;
  bool version = false;
  for (int i = 0; i < parser.arguments(); ++i) {
    switch (parser.code(i)) {
      case kDaemon:
        *daemon = true;
        break;
      case kHelp:
        help = true;
        break;
      case kVersion:
        version = true;
        break;
      default:
        std::fprintf(stderr, "d3odiv_agent: unexpected argument '%s'\n",
                     parser.argument(i).c_str());
        PrintUsage(stderr);
        return kExitUsage;
    }
  }
  // "--" ends options before operands, and the agent takes none: alone it is an
  // argument the agent does not take, as any other.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      std::fprintf(stderr, "d3odiv_agent: unexpected argument '--'\n");
      PrintUsage(stderr);
      return kExitUsage;
    }
  }
  if (help) {
    PrintUsage(stdout);
    return 0;
  }
  if (version) {
    std::printf("d3odiv_agent %s\n", ZoSysConfig::GetClientVerion().c_str());
    return 0;
  }
  return -1;
}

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

  // Before anything else: a question about the agent, or a mistyped option, never
  // starts a root listener.
  bool daemon = false;
  const int answered = ReadCommandLine(argc, argv, &daemon);
  if (answered >= 0) {
    std::fflush(stdout);
    return answered;
  }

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
  // Blocks of 128 KiB and more (request bodies, the texts parsed out of them) are mapped
  // for themselves and unmapped as they are freed. Left to itself the allocator raises
  // that size to the largest block freed so far: after one 4 MiB body every later one
  // came from the threads' arenas, and a burst of them stayed there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  R3IDizOreri* agent = new R3IDizOreri();
  agent->_run_in_background = daemon;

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
