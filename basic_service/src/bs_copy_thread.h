// Starting the background thread of a copy task: a thread that cannot be started is a
// failure status, never an exception that leaves the task.
#ifndef BASIC_SERVICE_SRC_BS_COPY_THREAD_H_
#define BASIC_SERVICE_SRC_BS_COPY_THREAD_H_

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "bs_error_define.h"
#include "bs_status.h"

namespace bs {

template <typename Fn, typename... Args>
BsStatus StartCopyThread(std::thread& thread, Fn&& fn, Args&&... args) {
  try {
    thread = std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return BsStatus(FromErrno(e.code().value() != 0 ? e.code().value() : EAGAIN),
                    "start copy thread failed: %s", e.what());
  }
  return BsStatusOk;
}

}  // namespace bs

#endif  // BASIC_SERVICE_SRC_BS_COPY_THREAD_H_
