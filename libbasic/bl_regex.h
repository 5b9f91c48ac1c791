// bl::BlRegex: POSIX extended regular-expression tests, newline-sensitive.
#ifndef LIBBASIC_BL_REGEX_H_
#define LIBBASIC_BL_REGEX_H_

#include <string>

namespace bl {

namespace BlRegex {

// True when pattern matches somewhere in content; false also when the
// pattern does not compile.
bool MatchConent(const std::string& content, const std::string& pattern);

}  // namespace BlRegex

}  // namespace bl

#endif  // LIBBASIC_BL_REGEX_H_
