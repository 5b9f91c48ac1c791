// bl::BlUtil::S3Decode: the stored secret key of an S3 bucket back to plain text.
//
// The key comes from the bucket's address, which is no secret: this is obfuscation,
// hiding the stored secret from a casual look and nothing more. Stored secrets depend
// on the derivation, so it stays as it is.
#include <cstdio>
#include <vector>

#include "bl_aes.h"
#include "bl_base64.h"
#include "bl_log_manager.h"
#include "bl_md_generator.h"
#include "bl_util.h"

namespace bl {

secure_string BlUtil::S3Decode(const std::string& secret_key, const std::string& ip, int port,
                               const std::string& bucket) {
  std::string address = port != 0 ? ip + ":" + std::to_string(port) + "/" + bucket
                                  : ip + "/" + bucket;
  BlMdGenerator gen(reinterpret_cast<const unsigned char*>(address.data()), address.size(),
                    "sha256");
  if (gen.length() == 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "gen get failed");
    return secure_string();
  }
  secure_string key(gen.get(), static_cast<size_t>(gen.length()));

  const int size = BlBase64::Decode(secret_key, nullptr, 0);
  std::vector<unsigned char> buffer(size > 0 ? static_cast<size_t>(size) : 1);
  if (size > 0 && BlBase64::Decode(secret_key, buffer.data(), size) != size) return secure_string();

  BlAES aes;
  aes.SetKey(key);
  if (!aes.Decrypt(buffer.data(), size > 0 ? static_cast<uint64_t>(size) : 0, "cbc")) {
    return secure_string();
  }
  return secure_string(reinterpret_cast<const char*>(aes.Get()), static_cast<size_t>(aes.Len()));
}

}  // namespace bl
