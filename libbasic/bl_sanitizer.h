// BL_ADDRESS_SANITIZER: 1 in a build with AddressSanitizer, else 0, for either compiler
// (gcc says so by __SANITIZE_ADDRESS__, clang only by __has_feature). Code that the
// sanitizer changes (its allocator, its leak checker) asks this and nothing else.
#ifndef LIBBASIC_BL_SANITIZER_H_
#define LIBBASIC_BL_SANITIZER_H_

#if defined(__SANITIZE_ADDRESS__)
#define BL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef BL_ADDRESS_SANITIZER
#define BL_ADDRESS_SANITIZER 0
#endif

#endif  // LIBBASIC_BL_SANITIZER_H_
