// bl::BlMutex: the plain (non-recursive, process-private) mutex that every guarded
// object of the base library embeds as a member.
#ifndef LIBBASIC_BL_MUTEX_H_
#define LIBBASIC_BL_MUTEX_H_

#include <pthread.h>

namespace bl {

typedef pthread_mutex_t MUTEX_T;

class BlMutex {
 public:
  BlMutex();
  ~BlMutex();

  // Blocks until held. Never lock a mutex the calling thread already holds.
  bool Lock();
  // Takes the mutex only when it is free.
  bool TryLock();
  bool Unlock();
  // For use with condition variables.
  MUTEX_T* GetRawObject() { return &_mutex; }

 private:
  BlMutex(const BlMutex&);
  BlMutex& operator=(const BlMutex&);

  MUTEX_T _mutex;
};

}  // namespace bl

#endif  // LIBBASIC_BL_MUTEX_H_
