// BlArgParser: parses a command line into option and operand records in the
// constructor (short options, grouped or with attached arguments; long
// options with unambiguous prefixes; "--" ends the options). Prints nothing:
// the caller reports error().
#ifndef LIBBASIC_BL_ARG_PARSER_H_
#define LIBBASIC_BL_ARG_PARSER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

enum Has_arg : int32_t { no = 0, yes = 1, maybe = 2 };

class BlArgParser {
 public:
  // One entry of the caller's table; the table ends with an entry of code 0.
  struct Option {
    int32_t code;      // short option character, or any non-zero id
    const char* name;  // long name, or null
    Has_arg has_arg;
  };

  // code 0 marks an operand.
  struct Record {
    int32_t code;
    std::string argument;
    explicit Record(int32_t c) : code(c) {}
  };

  BlArgParser(int argc, const char* const argv[], const Option options[], bool in_order = false);
  BlArgParser(const char* opt, const char* arg, const Option options[]);

  const std::string& error() const { return error_; }
  int arguments() const { return static_cast<int>(data.size()); }
  int code(int i) const { return data[i].code; }
  const std::string& argument(int i) const { return data[i].argument; }

  bool parse_long_option(const char* opt, const char* arg, const Option options[], int& argind);
  bool parse_short_option(const char* opt, const char* arg, const Option options[], int& argind);

 private:
  std::string error_;
  std::vector<Record> data;
};

}  // namespace bl

#endif  // LIBBASIC_BL_ARG_PARSER_H_
