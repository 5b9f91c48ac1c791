// bl::basic_secure_string: a string for passphrases, keys and decrypted secrets. Its
// bytes are wiped before the storage holding them is given up: heap blocks by the
// allocator (release, growth), the object's own short-string buffer and any block it
// keeps by the destructor and the assignment operators.
#ifndef LIBBASIC_BL_SECURE_STRING_H_
#define LIBBASIC_BL_SECURE_STRING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace bl {

// Overwrites n bytes at s in a way the compiler does not drop as a dead store.
void secure_clean_memory(void* s, uint64_t n);

template <typename T>
class secure_allocator : public std::allocator<T> {
 public:
  typedef T value_type;
  typedef T* pointer;
  typedef std::size_t size_type;

  template <typename U>
  struct rebind {
    typedef secure_allocator<U> other;
  };

  secure_allocator() noexcept {}
  secure_allocator(const secure_allocator& other) noexcept : std::allocator<T>(other) {}
  template <typename U>
  secure_allocator(const secure_allocator<U>& other) noexcept : std::allocator<T>(other) {}

  T* allocate(size_type n) { return std::allocator<T>::allocate(n); }
  void deallocate(T* p, size_type n) {
    secure_clean_memory(p, static_cast<uint64_t>(n) * sizeof(T));
    std::allocator<T>::deallocate(p, n);
  }
};

template <typename T, typename U>
bool operator==(const secure_allocator<T>&, const secure_allocator<U>&) noexcept {
  return true;
}
template <typename T, typename U>
bool operator!=(const secure_allocator<T>&, const secure_allocator<U>&) noexcept {
  return false;
}

template <typename CharT>
class basic_secure_string
    : public std::basic_string<CharT, std::char_traits<CharT>, secure_allocator<CharT>> {
 public:
  typedef std::basic_string<CharT, std::char_traits<CharT>, secure_allocator<CharT>> base_type;
  typedef std::basic_string<CharT> plain_type;

  using base_type::base_type;

  basic_secure_string() noexcept {}
  basic_secure_string(const basic_secure_string& other) : base_type(other) {}
  basic_secure_string(basic_secure_string&& other) noexcept : base_type(std::move(other)) {}
  basic_secure_string(const base_type& other) : base_type(other) {}
  basic_secure_string(base_type&& other) noexcept : base_type(std::move(other)) {}
  // The plain string's bytes are copied, then wiped in the plain string, which is left
  // empty: the secret then lives only here.
  basic_secure_string(plain_type&& other) : base_type(other.data(), other.size()) {
    WipePlain(other);
  }

  ~basic_secure_string() { Wipe(); }

  basic_secure_string& operator=(const basic_secure_string& other) {
    if (this != &other) {
      WipeHeld();
      base_type::operator=(other);
    }
    return *this;
  }
  basic_secure_string& operator=(basic_secure_string&& other) noexcept {
    if (this != &other) {
      WipeHeld();
      base_type::operator=(std::move(other));
    }
    return *this;
  }
  basic_secure_string& operator=(const base_type& other) {
    if (static_cast<const base_type*>(this) != &other) {
      WipeHeld();
      base_type::operator=(other);
    }
    return *this;
  }
  basic_secure_string& operator=(base_type&& other) noexcept {
    if (static_cast<base_type*>(this) != &other) {
      WipeHeld();
      base_type::operator=(std::move(other));
    }
    return *this;
  }
  basic_secure_string& operator=(plain_type&& other) {
    WipeHeld();
    base_type::assign(other.data(), other.size());
    WipePlain(other);
    return *this;
  }
  basic_secure_string& operator=(const CharT* text) {
    WipeHeld();
    base_type::operator=(text);
    return *this;
  }

 private:
  // Every byte of the storage in use, terminator included.
  void WipeHeld() noexcept {
    secure_clean_memory(&(*this)[0], (static_cast<uint64_t>(this->capacity()) + 1) * sizeof(CharT));
  }

  // A heap block is wiped by the allocator when released; emptying the string and
  // shrinking it moves it back into its own short buffer, which is then wiped as a
  // whole, so bytes a longer content left there earlier go too.
  void Wipe() noexcept {
    WipeHeld();
    base_type::clear();
    try {
      base_type::shrink_to_fit();
    } catch (...) {
    }
    WipeHeld();
  }

  static void WipePlain(plain_type& plain) noexcept {
    secure_clean_memory(&plain[0], (static_cast<uint64_t>(plain.capacity()) + 1) * sizeof(CharT));
    plain.clear();
  }
};

typedef basic_secure_string<char> secure_string;

}  // namespace bl

#endif  // LIBBASIC_BL_SECURE_STRING_H_
