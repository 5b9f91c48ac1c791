// bl::BlSingleton: base of the process-wide singletons. Instance() builds the one T on
// first use (thread-safe) and it lives until process exit.
#ifndef LIBBASIC_BL_PATTERN_H_
#define LIBBASIC_BL_PATTERN_H_

namespace bl {

template <typename T>
class BlSingleton {
 public:
  virtual bool Init(void* context) = 0;
  virtual bool UnInit(void* context) = 0;

  static T& Instance() {
    static T instance;
    return instance;
  }

 protected:
  BlSingleton() {}
  ~BlSingleton() {}

 private:
  BlSingleton(const BlSingleton&);
  BlSingleton& operator=(const BlSingleton&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_PATTERN_H_
