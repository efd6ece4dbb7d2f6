#include "util/aes.h"

#include <gtest/gtest.h>

#include <random>

#include "base/failure.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

constexpr std::string_view kKey = "kvstoreTestKey0123456789abcdefgh";

class AesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SetAesKey(std::string(kKey))); }
};

std::string RandomBytes(std::size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Stored texts written by `openssl enc -aes-<bits>-cbc -K <key> -iv <first 16 key bytes>
// -base64 -A`: values stored by earlier releases must keep decrypting.
TEST_F(AesTest, MatchesOpenSslCommandLine) {
  const struct {
    std::string_view key;
    std::string_view value;
    std::string_view stored;
  } cases[] = {
      {kKey, "", "nEhOKDLkTEIRmFFFHX3krg=="},
      {kKey, "abc", "yZSVCxQ8VXhrCH/6agmsMw=="},
      {kKey, "0123456789abcdef", "VZkQHgcYxp1SEuEqYW4XXSbV+1mRujfmVWv8sFebCV4="},
      {kKey, "日本語 <b>&", "jroNnkhOU9l3R9tzGoItiw=="},
      {kKey,
       std::string_view("\x00\xff\x01"
                        "binary",
                        9),
       "GEI+VY6GCJZiGF1BKco+EQ=="},
      {"0123456789ABCDEF", "abc", "OcSAwncWkIDibR3mkuKyHw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Result<std::string> cipher = encrypt(c.value, c.key);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(Base64Encode(*cipher), c.stored);
    Result<std::string> cipher_back = Base64Decode(c.stored);
    ASSERT_TRUE(cipher_back);
    Result<std::string> plain = decrypt(*cipher_back, c.key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.value);
  }
  EXPECT_EQ(MustAesEncrypt("abc"), "yZSVCxQ8VXhrCH/6agmsMw==");
  EXPECT_EQ(MustAesDecrypt("yZSVCxQ8VXhrCH/6agmsMw=="), "abc");
}

// Every admitted value length: the stored length follows 16-byte blocks with a whole block of
// padding at multiples of 16, and arbitrary bytes come back unchanged.
TEST_F(AesTest, RoundTripsEveryAdmittedLength) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 255; ++size) {
    SCOPED_TRACE(size);
    const std::string value = RandomBytes(size, random);
    Result<std::string> stored = AesEncrypt(value);
    ASSERT_TRUE(stored);
    const std::size_t cipher_size = 16 * (size / 16 + 1);
    EXPECT_EQ(stored->size(), 4 * ((cipher_size + 2) / 3));
    Result<std::string> plain = AesDecrypt(*stored);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, value);
    EXPECT_EQ(MustAesEncrypt(value), *stored) << "equal values give equal stored texts";
  }
  EXPECT_EQ(MustAesEncrypt("").size(), 24u);
  EXPECT_TRUE(MustAesEncrypt("").ends_with("=="));
  EXPECT_EQ(MustAesEncrypt(std::string(16, 'x')).size(), 44u);
  EXPECT_EQ(MustAesEncrypt(std::string(255, 'x')).size(), 344u);
}

TEST_F(AesTest, LineBreaksInStoredTextAreSkipped) {
  EXPECT_EQ(MustAesDecrypt("VZkQHgcYxp1SEuEqYW4X\r\nXSbV+1mRujfmVWv8sFebCV4=\n"),
            "0123456789abcdef");
}

TEST_F(AesTest, ReturnedErrors) {
  const struct {
    std::string_view stored;
    std::string_view message;
  } cases[] = {
      {"", "加密字符串错误！"},
      {"\r\n", "加密字符串错误！"},
      {"yZSVCxQ8VXhrCH/6agms*w==", "illegal base64 data at input byte 20"},
      {"yZSVCxQ8VXhrCH/6agmsMw", "illegal base64 data at input byte 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Result<std::string> plain = AesDecrypt(c.stored);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), c.message);
    EXPECT_EQ(MustAesDecrypt(c.stored), "");
  }
}

TEST(AesKeyTest, KeyOfAnotherSizeIsRefused) {
  EXPECT_FALSE(encrypt("abc", "short"));
  EXPECT_FALSE(decrypt(std::string(16, 'x'), std::string(31, 'k')));
  EXPECT_TRUE(encrypt("abc", std::string(24, 'k')));
}

TEST_F(AesTest, TextNotOfWholeBlocksRaises) {
  const std::string fifteen_bytes = Base64Encode(std::string(15, 'x'));
  EXPECT_THROW(AesDecrypt(fifteen_bytes), Failure);
  EXPECT_THROW(MustAesDecrypt(fifteen_bytes), Failure);
}

// A text written under another key: decrypting it yields whatever its last block says, checked
// only against the length. The ciphertexts are built so that the last decrypted byte is chosen:
// the first two blocks of CBC over three blocks are CBC over the first two.
TEST_F(AesTest, OtherKeyUnpadsByLastByteOnly) {
  const struct {
    unsigned char last;
    std::size_t kept;  // 0 when a failure is raised
  } cases[] = {{0, 32}, {1, 31}, {16, 16}, {20, 12}, {32, 0}, {40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.last));
    std::string plain(32, 'p');
    plain.back() = static_cast<char>(c.last);
    Result<std::string> padded_cipher = encrypt(plain, kKey);
    ASSERT_TRUE(padded_cipher);
    const std::string stored = Base64Encode(padded_cipher->substr(0, 32));
    if (c.last > 32) {
      EXPECT_THROW(AesDecrypt(stored), Failure);
      continue;
    }
    Result<std::string> decrypted = AesDecrypt(stored);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, plain.substr(0, c.kept));
  }
}

TEST(Pkcs7Test, PadsOneToBlockSizeBytes) {
  EXPECT_EQ(pkcs7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(pkcs7Padding("abc", 16), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(pkcs7Padding(std::string(15, 'a'), 16), std::string(15, 'a') + "\x01");
  EXPECT_EQ(pkcs7UnPadding("abc\x03\x03\x03"), "abc");
  EXPECT_EQ(pkcs7UnPadding("abcd\x02"), "abc") << "the dropped bytes are not examined";
  EXPECT_EQ(pkcs7UnPadding(std::string(2, '\x02')), "");
  EXPECT_THROW(pkcs7UnPadding("ab\x04"), Failure);
}

}  // namespace
}  // namespace kvstore::util
