// The secure string: no byte of its content stays behind in storage it gives up. Heap
// blocks are checked as they are freed (this executable replaces the global operator
// delete to look into them); the short-string buffer inside the object is checked in a
// buffer the object was built in.
#include "bl_secure_string.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {

// Set while a test watches; every freed block that still holds it is counted.
const char* g_marker = nullptr;
int g_unwiped_frees = 0;
int g_watched_frees = 0;

// True when any 6 consecutive bytes of the marker are still there: a clear() writes a
// NUL over the first byte and the allocator its own links over the first bytes of a
// freed block, so the whole marker is the wrong thing to look for.
bool Holds(const unsigned char* p, size_t n, const char* marker) {
  const size_t window = 6;
  const size_t m = std::strlen(marker);
  for (size_t start = 0; start + window <= m; ++start) {
    for (size_t i = 0; i + window <= n; ++i) {
      if (std::memcmp(p + i, marker + start, window) == 0) return true;
    }
  }
  return false;
}

void CheckFreed(void* p) {
  if (p == nullptr || g_marker == nullptr) return;
  ++g_watched_frees;
  if (Holds(static_cast<unsigned char*>(p), malloc_usable_size(p), g_marker)) ++g_unwiped_frees;
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  CheckFreed(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  CheckFreed(p);
  std::free(p);
}

namespace {

// Secrets are built from these literals only, so no other heap copy of them exists.
const char kLong[] = "Lq7-secret-long-enough-for-the-heap-0123456789";
const char kShort[] = "Sh0rtSecr3t-15c";  // 15 bytes: fits the string object's own buffer

class Watch {
 public:
  explicit Watch(const char* marker) {
    g_marker = marker;
    g_unwiped_frees = 0;
    g_watched_frees = 0;
  }
  ~Watch() { g_marker = nullptr; }
  int unwiped() const { return g_unwiped_frees; }
  int frees() const { return g_watched_frees; }
};

TEST(SecureString, HeapBlocksAreWipedWhenReleased) {
  struct Case {
    const char* what;
    void (*run)();
  } cases[] = {
      {"destruction", [] { bl::secure_string s(kLong); }},
      {"growth",
       [] {
         bl::secure_string s(kLong);
         for (int i = 0; i < 10; ++i) s.append(s.size(), 'x');
       }},
      {"assignment of a longer value",
       [] {
         bl::secure_string s(kLong);
         bl::secure_string other(std::string(500, 'y'));
         s = other;
       }},
      {"move assignment",
       [] {
         bl::secure_string s(kLong);
         bl::secure_string other(std::string(80, 'y'));
         other = std::move(s);
       }},
      {"copy then both destroyed",
       [] {
         bl::secure_string s(kLong);
         bl::secure_string copy(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watch watch(kLong);
    c.run();
    EXPECT_GT(watch.frees(), 0);
    EXPECT_EQ(watch.unwiped(), 0);
  }
}

TEST(SecureString, PlainStringRvalueIsWipedAndEmptied) {
  Watch watch(kLong);
  std::string plain(kLong);
  bl::secure_string s(std::move(plain));
  EXPECT_EQ(s, kLong);
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(Holds(reinterpret_cast<const unsigned char*>(plain.data()), plain.capacity() + 1, kLong));

  std::string other(kLong);
  bl::secure_string t;
  t = std::move(other);
  EXPECT_EQ(t, kLong);
  EXPECT_TRUE(other.empty());
  EXPECT_FALSE(Holds(reinterpret_cast<const unsigned char*>(other.data()), other.capacity() + 1, kLong));
  EXPECT_EQ(watch.unwiped(), 0);
}

TEST(SecureString, AssigningAShorterValueWipesTheKeptBlock) {
  bl::secure_string s(kLong);
  s = "x";
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(Holds(reinterpret_cast<const unsigned char*>(s.data()), s.capacity() + 1, kLong));
}

// The object lives in `storage`; after its destructor no byte of the secret may be
// left there, whether the secret sat in the object's own buffer or went to the heap
// after it (a longer value leaves bytes of the short one inside the object).
TEST(SecureString, OwnBufferIsWipedOnDestruction) {
  struct Case {
    const char* what;
    void (*fill)(bl::secure_string&);
  } cases[] = {
      {"short content", [](bl::secure_string& s) { s = kShort; }},
      {"short content, then grown onto the heap",
       [](bl::secure_string& s) {
         s = kShort;
         s.append(100, 'z');
       }},
      {"short content moved out",
       [](bl::secure_string& s) {
         s = kShort;
         bl::secure_string taken(std::move(s));
         EXPECT_EQ(taken, kShort);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(bl::secure_string) unsigned char storage[sizeof(bl::secure_string)];
    bl::secure_string* s = new (storage) bl::secure_string();
    c.fill(*s);
    s->~basic_secure_string();
    EXPECT_FALSE(Holds(storage, sizeof(storage), kShort));
  }
}

TEST(SecureString, BehavesAsAString) {
  bl::secure_string a("abc");
  bl::secure_string b = a;
  b += "def";
  EXPECT_EQ(b, "abcdef");
  EXPECT_EQ(a.size(), 3u);
  bl::secure_string c(std::move(b));
  EXPECT_EQ(c, "abcdef");
  std::string with_nul("a\0b", 3);
  bl::secure_string d(with_nul.data(), with_nul.size());
  EXPECT_EQ(d.size(), 3u);
}

TEST(SecureString, CleanMemoryZeroesExactlyTheRange) {
  unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bl::secure_clean_memory(buf + 2, 4);
  const unsigned char want[8] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_EQ(std::memcmp(buf, want, sizeof(buf)), 0);
  bl::secure_clean_memory(nullptr, 4);  // nothing to wipe, no crash
}

}  // namespace
