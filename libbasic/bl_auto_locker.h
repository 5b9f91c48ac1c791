// bl::BlAutoLocker: holds a bl::BlMutex for exactly its own scope. The mutex is not
// owned and must outlive the locker.
#ifndef LIBBASIC_BL_AUTO_LOCKER_H_
#define LIBBASIC_BL_AUTO_LOCKER_H_

#include "bl_mutex.h"

namespace bl {

class BlAutoLocker {
 public:
  explicit BlAutoLocker(BlMutex* lock) : _lock(lock) { _lock->Lock(); }
  ~BlAutoLocker() { _lock->Unlock(); }

  BlAutoLocker(const BlAutoLocker&) = delete;
  BlAutoLocker& operator=(const BlAutoLocker&) = delete;

 private:
  BlMutex* _lock;
};

}  // namespace bl

#endif  // LIBBASIC_BL_AUTO_LOCKER_H_
