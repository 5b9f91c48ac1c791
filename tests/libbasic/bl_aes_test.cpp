// AES text and binary modes and the S3 secret decoding, with the openssl command as the
// oracle: what the agent writes it must read, and what it writes from the command's
// output must be the same bytes.
#include "bl_aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_base64.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_util.h"
#include "zo_test_support.h"

namespace {

using zotest::ReadFile;
using zotest::WriteFile;

const char kDefaultPassphrase[] = "K*W)R+N=P~G?D;3917";

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Plain(const bl::secure_string& s) { return std::string(s.data(), s.size()); }

// The lengths of the lines of a text, "64,64,40".
std::string Lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    out += std::to_string((end == std::string::npos ? text.size() : end) - start);
    if (end == std::string::npos) return out;
    out += ",";
    start = end + 1;
  }
}

// Trace lines go to the "system" module's daily file in a private directory.
class AesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    bl::BlLogManager& manager = bl::BlLogManager::Instance();
    manager.UnInit(nullptr);
    manager.SetLogDir(dir_ / "log");
    static bool registered = bl::BlLogManager::Instance().Init(nullptr);
    ASSERT_TRUE(registered);
  }
  void TearDown() override { bl::BlLogManager::Instance().UnInit(nullptr); }

  std::string Trace() const { return ReadFile(dir_ / ("log/system_" + zotest::LocalDate() + ".log")); }

  // Runs the openssl command on files of the temp dir; in and out name files there.
  // Its diagnostics land in `diag` (the command writes none of its data to stdout).
  bool Openssl(std::vector<std::string> args, const std::string& in, const std::string& input,
               const std::string& out, std::string* result) {
    EXPECT_TRUE(WriteFile(dir_ / in, input));
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The digest command takes its input file as an operand.
    if (args[0] == "dgst") {
      argv.insert(argv.end(), {"-out", dir_ / out, dir_ / in});
    } else {
      argv.insert(argv.end(), {"-in", dir_ / in, "-out", dir_ / out});
    }
    int status = 0;
    diag_.clear();
    if (!bl::BlFunction::ExeArgv(argv, diag_, status)) {
      ADD_FAILURE() << "cannot run " << bl::BlFunction::JoinArgv(argv);
      return false;
    }
    *result = ReadFile(dir_ / out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::string OpensslEncrypt(const std::string& plain, const std::string& pass) {
    std::string text;
    EXPECT_TRUE(Openssl({"enc", "-aes-256-cbc", "-md", "md5", "-a", "-pass", "pass:" + pass},
                        "plain", plain, "text", &text))
        << diag_;
    return text;
  }
  bool OpensslDecrypt(const std::string& text, const std::string& pass, std::string* plain) {
    return Openssl({"enc", "-d", "-aes-256-cbc", "-md", "md5", "-a", "-pass", "pass:" + pass},
                   "text", text, "plain", plain);
  }
  // The salted text for a chosen salt (the command leaves the header out when it is
  // given the salt, so it is put in front here), in the command's own Base64 lines.
  std::string SaltedText(const std::string& plain, const std::string& pass, const std::string& salt) {
    std::string cipher, text;
    EXPECT_TRUE(Openssl({"enc", "-aes-256-cbc", "-md", "md5", "-S", Hex(salt), "-pass", "pass:" + pass},
                        "plain", plain, "cipher", &cipher))
        << diag_;
    EXPECT_TRUE(Openssl({"base64"}, "raw", "Salted__" + salt + cipher, "text", &text)) << diag_;
    return text;
  }
  std::string Base64Lines(const std::string& bytes) {
    std::string text;
    EXPECT_TRUE(Openssl({"base64"}, "raw", bytes, "text", &text)) << diag_;
    return text;
  }

  zotest::TempDir dir_{"bl_aes_test"};
  std::string diag_;
};

struct TextCase {
  const char* what;
  std::string plain;
};
const TextCase kTexts[] = {
    {"empty", ""},
    {"one byte", "a"},
    {"15 bytes", std::string(15, 'x')},
    {"16 bytes", std::string(16, 'y')},
    {"17 bytes", std::string(17, 'z')},
    {"several output lines", std::string(100, 'm') + "\n" + std::string(99, 'n')},
    {"non-ASCII and NUL", std::string("gr\xc3\xbc\xc3\x9f""e \xe2\x82\xac \xff\x01\x00 end", 16)},
};

TEST_F(AesTest, TextModeInteroperatesWithTheCommandBothWays) {
  const char* const passphrases[] = {kDefaultPassphrase, "an0ther p\xc3\xa4ss phrase"};
  for (const char* pass : passphrases) {
    bl::BlAES aes;
    if (pass != std::string(kDefaultPassphrase)) aes.SetKey(pass);
    for (const TextCase& c : kTexts) {
      SCOPED_TRACE(std::string(c.what) + " / " + pass);
      bl::secure_string secret(c.plain.data(), c.plain.size());

      const std::string ours = aes.Encrypt(secret);
      ASSERT_FALSE(ours.empty());
      EXPECT_EQ(ours.compare(0, 8, "U2FsdGVk"), 0) << ours;
      EXPECT_NE(ours.back(), '\n');
      // The command wants its last line ended, as `echo "$text" | openssl ...` gives
      // it; a one-line text without it is an input error there.
      std::string plain;
      EXPECT_TRUE(OpensslDecrypt(ours + "\n", pass, &plain)) << diag_;
      EXPECT_EQ(plain, c.plain);

      // Same layout as the command's: 64-character lines, the last one without its
      // line feed.
      const std::string theirs = OpensslEncrypt(c.plain, pass);
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(Lines(ours + "\n"), Lines(theirs));

      EXPECT_EQ(Plain(aes.Decrypt(theirs)), c.plain);
      EXPECT_EQ(Plain(aes.Decrypt(theirs.substr(0, theirs.size() - 1))), c.plain);
      EXPECT_EQ(Plain(aes.Decrypt(ours)), c.plain);
    }
  }
}

TEST_F(AesTest, EveryEncryptionHasItsOwnSalt) {
  bl::BlAES aes;
  const std::string first = aes.Encrypt("same secret");
  const std::string second = aes.Encrypt("same secret");
  EXPECT_NE(first, second);
  EXPECT_EQ(aes.Decrypt(first), "same secret");
  EXPECT_EQ(aes.Decrypt(second), "same secret");
}

TEST_F(AesTest, EmptyKeyLeavesThePreviousOne) {
  bl::BlAES aes;
  aes.SetKey("");
  std::string plain;
  EXPECT_TRUE(OpensslDecrypt(aes.Encrypt("s") + "\n", kDefaultPassphrase, &plain)) << diag_;
  EXPECT_EQ(plain, "s");
  aes.SetKey("first");
  aes.SetKey("");
  EXPECT_TRUE(OpensslDecrypt(aes.Encrypt("t") + "\n", "first", &plain)) << diag_;
  EXPECT_EQ(plain, "t");
}

// A text this passphrase did not make whole gives nothing, and the trace says why.
// The salt is fixed, so each case fails the same way on every run; the command
// refuses each one too.
TEST_F(AesTest, WrongPassphraseAndDamagedTextsGiveNothing) {
  const std::string salt("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  const std::string plain(40, 'A');  // three blocks, 8 bytes of padding
  const std::string good = SaltedText(plain, "right", salt);
  std::string raw(48 + 16, '\0');
  ASSERT_EQ(bl::BlBase64::Decode(good.substr(0, 64) + good.substr(65),
                                 reinterpret_cast<unsigned char*>(&raw[0]), 64),
            64);
  bl::BlAES aes;
  aes.SetKey("right");
  ASSERT_EQ(Plain(aes.Decrypt(good)), plain);
  std::string damaged = raw;
  damaged[16 + 32 - 1] ^= 1;  // the padding byte of the last block changes

  struct Case {
    const char* what;
    const char* pass;
    std::string text;
    const char* trace;
  } cases[] = {
      {"wrong passphrase", "wrong", good, "bad decrypt"},
      {"last block cut off", "right", Base64Lines(raw.substr(0, 48)), "bad decrypt"},
      {"cut inside a block", "right", good.substr(0, good.size() - 5), "bad decrypt"},
      {"header only", "right", Base64Lines(raw.substr(0, 16)), "bad decrypt"},
      {"padding damaged", "right", Base64Lines(damaged), "bad decrypt"},
      {"header cut short", "right", Base64Lines(raw.substr(0, 12)), "no salted header"},
      {"no salted header", "right", Base64Lines("Unsalted" + raw.substr(8)), "no salted header"},
      {"not Base64", "right", "!!!!", "no salted header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_FALSE(OpensslDecrypt(c.text, c.pass, &out) && out == plain);
    bl::BlAES other;
    other.SetKey(c.pass);
    EXPECT_TRUE(other.Decrypt(c.text).empty());
    EXPECT_NE(Trace().find(c.trace), std::string::npos) << Trace();
  }
  // OpenSSL's own reason reaches the trace as well.
  EXPECT_NE(Trace().find("|PrintOpensslError|error:"), std::string::npos) << Trace();
}

// Binary mode --------------------------------------------------------------------

std::string Key(size_t n) {
  std::string key;
  for (size_t i = 0; i < n; ++i) key += static_cast<char>(0xA0 + i);
  return key;
}

std::string Message(size_t n) {
  std::string msg;
  for (size_t i = 0; i < n; ++i) msg += static_cast<char>(i * 7 + 3);
  return msg;
}

std::string Result(const bl::BlAES& aes) {
  return std::string(reinterpret_cast<const char*>(aes.Get()), static_cast<size_t>(aes.Len()));
}

TEST_F(AesTest, BinaryRoundTripsDecryptWithTheCommand) {
  struct Mode {
    const char* name;
    size_t iv;
    bool padded;
  } modes[] = {{"cbc", 16, true}, {"ctr", 16, false}, {"ecb", 0, true}};
  for (size_t key_len : {16, 24, 32}) {
    for (const Mode& mode : modes) {
      for (size_t n : {0, 1, 15, 16, 17, 100}) {
        SCOPED_TRACE(std::to_string(key_len) + " byte key, " + mode.name + ", " + std::to_string(n));
        const std::string key = Key(key_len), msg = Message(n);
        bl::BlAES aes;
        aes.SetKey(bl::secure_string(key.data(), key.size()));
        ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const unsigned char*>(msg.data()), n, mode.name));
        const size_t body = mode.padded ? 16 * (n / 16 + 1) : n;
        ASSERT_EQ(static_cast<size_t>(aes.Len()), mode.iv + body);
        const std::string sealed = Result(aes);

        std::vector<std::string> args = {"enc", "-d",
                                         "-aes-" + std::to_string(key_len * 8) + "-" + mode.name,
                                         "-K", Hex(key)};
        if (mode.iv > 0) args.insert(args.end(), {"-iv", Hex(sealed.substr(0, mode.iv))});
        std::string plain;
        EXPECT_TRUE(Openssl(args, "sealed", sealed.substr(mode.iv), "plain", &plain)) << diag_;
        EXPECT_EQ(plain, msg);

        ASSERT_TRUE(aes.Decrypt(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                mode.name));
        EXPECT_EQ(Result(aes), msg);
      }
    }
  }
}

TEST_F(AesTest, BinaryEncryptionsTakeFreshIvs) {
  const std::string key = Key(32), msg = Message(20);
  bl::BlAES aes;
  aes.SetKey(bl::secure_string(key.data(), key.size()));
  ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), "cbc"));
  const std::string first = Result(aes);
  ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), "cbc"));
  const std::string second = Result(aes);
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
  for (const std::string& sealed : {first, second}) {
    ASSERT_TRUE(aes.Decrypt(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), "cbc"));
    EXPECT_EQ(Result(aes), msg);
  }
}

TEST_F(AesTest, BinaryModeRefusesCiphersItCannotName) {
  struct Case {
    size_t key_len;  // 0: the default passphrase
    const char* mode;
    const char* name;
  } cases[] = {
      {0, "cbc", "aes-144-cbc"},   // 18-byte default passphrase
      {20, "cbc", "aes-160-cbc"},
      {32, "nope", "aes-256-nope"},
      {32, "xts", "aes-256-xts"},  // wants a key twice as long
      {32, "gcm", "aes-256-gcm"},  // its tag has no place in the output
  };
  const std::string msg = Message(32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bl::BlAES aes;
    if (c.key_len > 0) aes.SetKey(bl::secure_string(Key(c.key_len).data(), c.key_len));
    EXPECT_FALSE(aes.Encrypt(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), c.mode));
    EXPECT_EQ(aes.Len(), 0);
    EXPECT_FALSE(aes.Decrypt(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), c.mode));
    EXPECT_NE(Trace().find("|Encrypt|EVP_get_cipherbyname failed with modename " + std::string(c.name)),
              std::string::npos)
        << Trace();
    EXPECT_NE(Trace().find("|Decrypt|EVP_get_cipherbyname failed with modename " + std::string(c.name)),
              std::string::npos);
  }
}

// The message is sealed by the command with a fixed IV, so the wrong-key case is one
// fixed vector (key, IV, message) the command refuses too: a wrong key gives a valid
// padding about once in 256 fresh IVs, and that must not decide the case.
TEST_F(AesTest, BinaryDecryptRefusesShortDamagedAndForeignMessages) {
  const std::string key = Key(32), msg = Message(40), iv = Message(16);
  std::string cipher;
  ASSERT_TRUE(Openssl({"enc", "-aes-256-cbc", "-K", Hex(key), "-iv", Hex(iv)}, "plain", msg, "cipher", &cipher))
      << diag_;
  const std::string sealed = iv + cipher;
  {
    bl::BlAES aes;
    aes.SetKey(bl::secure_string(key.data(), key.size()));
    ASSERT_TRUE(aes.Decrypt(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), "cbc"));
    ASSERT_EQ(Result(aes), msg);
  }
  std::string wrong_key = key;
  wrong_key[0] ^= 1;
  std::string out;
  ASSERT_FALSE(Openssl({"enc", "-d", "-aes-256-cbc", "-K", Hex(wrong_key), "-iv", Hex(iv)}, "sealed",
                       cipher, "plain", &out));

  struct Case {
    const char* what;
    std::string key;
    std::string message;
    const char* trace;
  } cases[] = {
      {"empty message", key, "", "decrypt error: message of 0 bytes"},
      {"shorter than the IV", key, sealed.substr(0, 15), "decrypt error: message of 15 bytes"},
      {"IV only", key, sealed.substr(0, 16), "|Decrypt|decrypt error"},
      {"cut inside a block", key, sealed.substr(0, sealed.size() - 3), "|Decrypt|decrypt error"},
      {"wrong key", wrong_key, sealed, "|Decrypt|decrypt error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bl::BlAES other;
    other.SetKey(bl::secure_string(c.key.data(), c.key.size()));
    EXPECT_FALSE(other.Decrypt(reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size(), "cbc"));
    EXPECT_NE(Trace().find(c.trace), std::string::npos) << Trace();
  }
}

// S3 secrets -----------------------------------------------------------------------

TEST_F(AesTest, S3SecretIsReadWithTheKeyOfItsAddress) {
  const std::string secret = "q9Zt/4fRm2Lw+Xc81vNs0dHy7Ue3JbKaPo5iGe6T";
  const std::string iv("0123456789abcdef", 16);
  // The stored form made with the command: SHA-256 of the address as the key.
  auto stored_for = [&](const std::string& address) {
    std::string digest, cipher, text;
    EXPECT_TRUE(Openssl({"dgst", "-sha256", "-binary"}, "address", address, "digest", &digest)) << diag_;
    EXPECT_TRUE(Openssl({"enc", "-aes-256-cbc", "-K", Hex(digest), "-iv", Hex(iv)}, "secret", secret,
                        "cipher", &cipher))
        << diag_;
    EXPECT_TRUE(Openssl({"base64", "-A"}, "raw", iv + cipher, "text", &text)) << diag_;
    return text;
  };
  const std::string with_port = stored_for("10.1.2.3:9000/backup-bucket");
  const std::string without_port = stored_for("10.1.2.3/backup-bucket");

  EXPECT_EQ(Plain(bl::BlUtil::S3Decode(with_port, "10.1.2.3", 9000, "backup-bucket")), secret);
  EXPECT_EQ(Plain(bl::BlUtil::S3Decode(without_port, "10.1.2.3", 0, "backup-bucket")), secret);
  EXPECT_TRUE(bl::BlUtil::S3Decode(with_port, "10.1.2.3", 9001, "backup-bucket").empty());
  EXPECT_TRUE(bl::BlUtil::S3Decode(without_port, "10.1.2.3", 9000, "backup-bucket").empty());
  EXPECT_TRUE(bl::BlUtil::S3Decode("", "10.1.2.3", 9000, "backup-bucket").empty());
  EXPECT_TRUE(bl::BlUtil::S3Decode("AAAA", "10.1.2.3", 9000, "backup-bucket").empty());
}

}  // namespace
