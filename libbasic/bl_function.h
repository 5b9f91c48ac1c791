// bl::BlFunction: running external programs, and the thread sleep.
//
// Two kinds of runner live here, both starting their programs through the spawner
// (bl_spawner.h). The shell runners (ExeSystem, ExeCmd, ExeSystem2) run a command text
// under /bin/sh and are only for fixed command texts. Any command that
// carries request data, file contents or a caller's path goes through ExeArgv/ExeArgvOk,
// which run a program with an argument vector and no shell.
#ifndef LIBBASIC_BL_FUNCTION_H_
#define LIBBASIC_BL_FUNCTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bl {
namespace BlFunction {

// Sleeps the calling thread for `million_second` milliseconds; nothing for a value <= 0.
void BlMSleep(int32_t million_second);

// Every program these runners start has a bound: by default it is killed once it ran
// for DefaultCommandLimit() seconds; a scope below sets another bound for the programs
// of its thread, and the innermost scope holds. A program killed at its bound fails its
// run with errno ETIMEDOUT, and the trace log names it: "<program> did not end within
// N s: killed" (or "made no progress" for a stall). A killed program is reaped without
// the caller waiting for a call of it that hangs.

// The default bound (seconds, at least 1; 120 until set): how long a step on storage
// may take, set by the agent from its ReplayTimeout.
void SetDefaultCommandLimit(int seconds);
int DefaultCommandLimit();
// What a quick look at the system (uname, udevadm, mountpoint, ping) may take.
constexpr int kQueryCommandLimitSec = 30;

// Runs `cmd` under the shell and captures at most 1 MiB of its standard output into
// *out_put (cut at a NUL byte). True when the output was read to its end, whatever the
// exit status; false when the command cannot start ("shell exec error." on stderr), was
// killed at its bound, or printed more than 1 MiB.
bool ExeSystemCmd(const char* cmd, std::string* out_put);
// False for an empty cmd or a null out_put; otherwise ExeSystemCmd.
bool ExeSystem(const std::string& cmd, std::string* out_put);
// As ExeSystem, with standard error joined to the output (" 2>&1" is appended unless
// the command already contains "2>").
bool ExeCmd(const std::string& cmd, std::string* out_put);
// Appends the output lines (pieces of at most 1023 characters, line feed removed) to
// out_put; true only when the command exited with status 0.
bool ExeSystem(const std::string& cmd, std::vector<std::string>& out_put);
// As the line form, but answers the exit code (0..255), the raw wait status when the
// command was ended by a signal, or -1 when it could not be run or was killed at its bound.
int ExeSystem2(const std::string& cmd, std::vector<std::string>& out_put);

// Runs argv[0] (PATH lookup, execvp) with argv and no shell; stdin is /dev/null; stdout and stderr
// are captured together into `output` (at most `max_output` bytes kept, the rest drained).
// The program is started by the spawner (bl_spawner.h), from a descriptor table that
// holds none of this process's files. It is killed when this process dies and at its
// bound (above).
// Returns true when the program was started and waited for; `status` receives the raw wait status.
bool ExeArgv(const std::vector<std::string>& argv, std::string& output, int& status,
             size_t max_output = 1024 * 1024);
// While an object of this class lives, every program its thread runs may take at most
// `seconds` of wall clock (<= 0: the default bound).
class CommandTimeLimit {
 public:
  explicit CommandTimeLimit(int seconds);
  ~CommandTimeLimit();
  CommandTimeLimit(const CommandTimeLimit&) = delete;
  CommandTimeLimit& operator=(const CommandTimeLimit&) = delete;
  // True when a program of this thread was killed at a bound since this limit began.
  bool Expired() const;

 private:
  int _previous_seconds;
  unsigned _expired_before;
};
// While an object of this class lives, every program its thread runs is watched by its
// I/O counters (/proc/<pid>/io: bytes and calls read and written), looked at every
// 100 ms: one whose counters stood still for `seconds` (0: no such bound) is killed,
// however long it ran before. goes_on, when given, is asked at each look (moved: the
// counters changed since the last one); its false kills the program the same way. While
// a watch is in force the default wall-clock bound does not apply (a CommandTimeLimit
// still does): a program that keeps moving is never cut.
class CommandStallLimit {
 public:
  explicit CommandStallLimit(int seconds, bool (*goes_on)(bool moved) = nullptr);
  ~CommandStallLimit();
  CommandStallLimit(const CommandStallLimit&) = delete;
  CommandStallLimit& operator=(const CommandStallLimit&) = delete;

 private:
  int _previous_seconds;
  bool (*_previous_goes_on)(bool moved);
};
// For long runs (a copy of a disk, an image commit): unless a watch is in force already
// (bounded work's own), the thread's programs are judged by their progress, as a
// CommandStallLimit of DefaultCommandLimit() seconds, never by wall clock.
class CommandProgressBound {
 public:
  CommandProgressBound();
  ~CommandProgressBound();
  CommandProgressBound(const CommandProgressBound&) = delete;
  CommandProgressBound& operator=(const CommandProgressBound&) = delete;

 private:
  int _previous_seconds;
  bool (*_previous_goes_on)(bool moved);
};
// True only when the program ran and exited with status 0; output optional.
bool ExeArgvOk(const std::vector<std::string>& argv, std::string* output = nullptr);
// The argv joined by single blanks, for "exec cmd: %s"-style log lines.
std::string JoinArgv(const std::vector<std::string>& argv);

// System functions: UUIDs, address tests, port test (bl_function_sys_linux.cpp).
// A new random UUID, 36 characters in 8-4-4-4-12 form.
std::string BlGenerateUUID();
// The same without hyphens: 32 hexadecimal digits.
std::string BlGenerateUUID2();
// Any text with ':' passes; otherwise four dotted decimal fields of at most 255 with
// a non-zero first field. Text holding CR or LF is refused.
bool IsValidIP(const std::string& ip);
// True when the address and port cannot be bound (ports outside 0..65535 included).
bool CheckPortIsInUse(const std::string& server_ip, int server_port);
// Serial number of the ATA disk at the device path dev_name; "" on any failure.
std::string BlGetHardDiskIDByName(const std::string& dev_name);
// Serial text of the disk holding the root file system (bl_function_disk_linux.cpp).
std::string BlGetHardDiskID();
// End of system functions.

}  // namespace BlFunction
}  // namespace bl

#endif  // LIBBASIC_BL_FUNCTION_H_
