// bl::BlThread: an abstract thread object. A subclass supplies Run(); the base starts,
// joins, detaches and pins the thread. Stopping is cooperative: StopThread() sets a flag
// that the body polls with CheckStop(). A subclass whose Run() uses its own members must
// stop and join in its own destructor (the base destructor runs after they are gone).
#ifndef LIBBASIC_BL_THREAD_H_
#define LIBBASIC_BL_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace bl {

typedef pthread_t THREAD_T;

class BlThread {
 public:
  BlThread();
  // Joins a thread that is still held (started, not joined, not detached).
  virtual ~BlThread();

  virtual bool Run() = 0;
  virtual void StopThread() { _stop_flag = true; }
  bool CheckStop() const { return _stop_flag; }

  bool StartThread();
  bool JoinThread();
  // Waits at most the given time; on a time-out the thread stays joinable.
  bool TimedJoinThread(unsigned int seconds, unsigned int milliseconds);
  bool DetachThread();
  // Only detaches: the body runs on until it returns by itself.
  bool CancelThread();
  // Pins the calling thread (the body calls it for itself).
  bool BindCpu(int cpunum);

  static int64_t GetCurrentID();

 protected:
  static void* StartRoutine(void* param);

  int64_t _retval;
  bool _joinable;
  // Written by the owner, read by the body: atomic so the body sees a request.
  std::atomic<bool> _stop_flag;
  THREAD_T _thread;

 private:
  BlThread(const BlThread&);
  BlThread& operator=(const BlThread&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_THREAD_H_
