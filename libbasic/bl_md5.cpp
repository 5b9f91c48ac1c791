/*
 * Produces digests through two routes: Crypto++ hashes buffers and files, while StringMD5 handles
 * GetStringMd5. GetDirMd5 builds on the other two MD5 functions: each listed file becomes a hex
 * text, and the joined texts are hashed as one buffer. No state is kept between calls, and
 * failures are reported through an empty string or a non-zero size.
 */
#include "bl_md5.h"

// Must stand before the include of md5.h, which warns about a weak algorithm when the macro is
// missing.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md5.h>
#include <crypto++/sha.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_md5_string.h"
#include "bl_util.h"

namespace bl {

std::string BlMd5::GetDataMd5(const unsigned char* data, int data_len) {
  // A null buffer with length 0 passes and yields the MD5 of empty input, so "" always means
  // refused arguments.
  if (data_len < 0 || (data == nullptr && data_len > 0)) return "";
  unsigned char digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
  CryptoPP::Weak1::MD5 md5;
  md5.Update(data, static_cast<size_t>(data_len));
  md5.Final(digest);
  return BlUtil::BlHexToString(digest, sizeof(digest), true);
}

std::string BlMd5::GetFileMd5(const std::string& file_path) {
  // Read in chunks ourselves: the file is never held whole, the descriptor is
  // close-on-exec, and an unreadable file becomes "" rather than an exception.
  int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "open file %s failed, err:%d", file_path.c_str(),
             errno);
    return "";
  }
  CryptoPP::Weak1::MD5 md5;
  std::vector<unsigned char> chunk(1 << 20);
  for (;;) {
    // A read may return less than a full chunk; only the bytes received are hashed, and the loop
    // runs on until read reports 0.
    ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // Traced before close(), which may overwrite errno.
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "read file %s failed, err:%d", file_path.c_str(),
               errno);
      close(fd);
      return "";
    }
    md5.Update(chunk.data(), static_cast<size_t>(got));
  }
  close(fd);
  unsigned char digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
  md5.Final(digest);
  return BlUtil::BlHexToString(digest, sizeof(digest), true);
}

// Only contents count, not names: a renamed file keeps its share of the digest unless its place in
// the list changes. The order delivered by the listing matters, and an empty list gives the MD5 of
// empty input.
std::string BlMd5::GetDirMd5(const std::string& dir_path) {
  std::vector<std::string> files;
  // A failed listing is not fatal: whatever was listed is digested.
  BlDirectory::BlGetFileNameList(dir_path, &files);
  std::string concatenated;
  concatenated.reserve(files.size() * 32);
  for (const std::string& file : files) {
    std::string md5 = GetFileMd5(file);
    if (md5.empty()) return "";  // GetFileMd5 has logged the file
    concatenated += md5;
  }
  return GetDataMd5(concatenated.data(), static_cast<int>(concatenated.size()));
}

int BlMd5::GetDataSha256(const unsigned char* data, int data_len, unsigned char* out_put,
                         int out_len) {
  // The non-zero result doubles as the buffer size the caller has to provide.
  if (out_len < kSha256Size || out_put == nullptr) return kSha256Size;
  if (data_len < 0 || (data == nullptr && data_len > 0)) return kSha256Size;
  CryptoPP::SHA256().CalculateDigest(out_put, data, static_cast<size_t>(data_len));
  return 0;
}

std::string BlMd5::GetStringMd5(const std::string& data) {
  return StringMD5(data).toStr();
}

}  // namespace bl
