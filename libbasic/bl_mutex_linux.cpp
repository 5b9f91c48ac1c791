/*
 * Maps each BlMutex operation to its pthread call and turns a zero return code into true.
 */
#include "bl_mutex.h"

#include <cstdio>

namespace bl {

BlMutex::BlMutex() {
  if (pthread_mutex_init(&_mutex, nullptr) != 0) {
    std::printf("BlMutex:cannot create mutex\n");
  }
}

BlMutex::~BlMutex() { pthread_mutex_destroy(&_mutex); }

bool BlMutex::Lock() { return pthread_mutex_lock(&_mutex) == 0; }

// False covers a busy mutex as well as an error.
bool BlMutex::TryLock() { return pthread_mutex_trylock(&_mutex) == 0; }

bool BlMutex::Unlock() { return pthread_mutex_unlock(&_mutex) == 0; }

}  // namespace bl
