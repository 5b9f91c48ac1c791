// D3ODIV_LOG: sets up the agent's log module at start-up and writes the one result line
// per request that operators read. Stateless; any number of threads may share one.
#ifndef SRC_Z3ORAR_IDE_H_
#define SRC_Z3ORAR_IDE_H_

#include <cstdint>
#include <string>

class D3ODIV_LOG {
 public:
  D3ODIV_LOG() {}
  ~D3ODIV_LOG() {}

  // Points the log manager at the agent's log directory (created when missing) and
  // registers module 8 "d3odiv". False when the directory cannot be created; nothing is
  // registered then.
  bool InitLog();

  // "[task_id = N] request: <label> execution successful" at info level for err_code 0,
  // "... execution failed, [error_code:<err_code>]" at error level otherwise. Always 0.
  int RqRtRecord(uint32_t ctl_code, uint64_t err_code, int32_t task_id);

  // "[task_id = N] request: <label> closed without a reply: unknown control code" at
  // error level: the result line of a code the agent has no operation for, whose peer got
  // no code at all. Always 0.
  int RqUnknownRecord(uint32_t ctl_code, int32_t task_id);

  // "[task_id = N] processing requests received: <label>" at info level. Always 0.
  int RqOpRecord(uint32_t ctl_code, int32_t task_id);

  // Two raw lines: the date and time, then dscrip and op. 1 when the second was written.
  int OpRecord(std::string dscrip, int64_t op);

  // Two raw lines: the date and time with the task mark, then dscrip and the English text
  // of error_code. The second write's result.
  bool LocalLog(std::string dscrip, int32_t error_code, int32_t task_id);

  // Appends the label of ctl_code to msg_str. Always 0.
  int ParseControllMsg(uint32_t ctl_code, std::string& msg_str);
};

#endif  // SRC_Z3ORAR_IDE_H_
