/*
 * Compiles the pattern anew for each test, searches the content once and frees the compiled form
 * before returning.
 */
#include <regex.h>

#include "bl_regex.h"

namespace bl {

namespace BlRegex {

bool MatchConent(const std::string& content, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) return false;
  regmatch_t matches[5];
  bool matched = regexec(&re, content.c_str(), 5, matches, 0) == 0;
  regfree(&re);
  return matched;
}

}  // namespace BlRegex

}  // namespace bl
