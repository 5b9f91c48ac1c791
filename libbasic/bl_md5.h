// MD5 digests of buffers, files and directory trees (upper-case hex), the MD5
// of a string (lower-case hex) and the raw SHA-256 of a buffer. Stateless.
#ifndef LIBBASIC_BL_MD5_H_
#define LIBBASIC_BL_MD5_H_

#include <string>

namespace bl {

class BlMd5 {
 public:
  static const int kSha256Size = 32;

  // 32 upper-case hex characters; "" for a negative length or a null buffer
  // with a positive length (nothing is read then).
  static std::string GetDataMd5(const unsigned char* data, int data_len);
  static std::string GetDataMd5(const char* data, int data_len) {
    return GetDataMd5(reinterpret_cast<const unsigned char*>(data), data_len);
  }

  // Digest of the file's whole content, read in chunks; "" when the file
  // cannot be opened or read.
  static std::string GetFileMd5(const std::string& file_path);

  // MD5 of the concatenated GetFileMd5 texts of every file below dir_path;
  // "" when one of them cannot be read.
  static std::string GetDirMd5(const std::string& dir_path);

  // Writes the 32 raw digest bytes to out_put and returns 0; returns 32 and
  // writes nothing when out_len is smaller than that (or the input is invalid).
  static int GetDataSha256(const unsigned char* data, int data_len, unsigned char* out_put,
                           int out_len);

  // 32 lower-case hex characters.
  static std::string GetStringMd5(const std::string& data);
};

}  // namespace bl

#endif  // LIBBASIC_BL_MD5_H_
