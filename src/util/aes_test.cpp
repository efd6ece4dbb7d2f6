#include "util/aes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>

#include "base/failure.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

constexpr std::string_view kKey = "kvstoreTestKey0123456789abcdefgh";

class AesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { SetAesKey(std::string(kKey)); }
  // A test that sets another key puts the suite's back, whatever it asserts.
  void TearDown() override { SetAesKey(std::string(kKey)); }
};

std::string RandomBytes(std::size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Stored texts written by `openssl enc -aes-256-cbc -K <key> -iv <first 16 key bytes>
// -base64 -A`: values stored by earlier releases must keep decrypting.
TEST_F(AesTest, MatchesOpenSslCommandLine) {
  constexpr std::string_view kOtherKey = "0123456789ABCDEFfedcba9876543210";
  const struct {
    std::string_view key;
    std::string_view value;
    std::string_view stored;
  } cases[] = {
      {kKey, "", "nEhOKDLkTEIRmFFFHX3krg=="},
      {kKey, "abc", "yZSVCxQ8VXhrCH/6agmsMw=="},
      {kKey, "0123456789abcde", "QGBxBgPpFqYC13PzVH2PQw=="},
      {kKey, "0123456789abcdef", "VZkQHgcYxp1SEuEqYW4XXSbV+1mRujfmVWv8sFebCV4="},
      {kKey, "日本語 <b>&", "jroNnkhOU9l3R9tzGoItiw=="},
      {kKey,
       std::string_view("\x00\xff\x01"
                        "binary",
                        9),
       "GEI+VY6GCJZiGF1BKco+EQ=="},
      {kOtherKey, "abc", "9wuI1OifduY4jzlO7P8I+g=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    SetAesKey(std::string(c.key));
    Result<std::string> stored = AesEncrypt(c.value);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
    Result<std::string> plain = AesDecrypt(c.stored);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.value);
  }
  SetAesKey(std::string(kKey));
  EXPECT_EQ(MustAesEncrypt("abc"), "yZSVCxQ8VXhrCH/6agmsMw==");
  EXPECT_EQ(MustAesDecrypt("yZSVCxQ8VXhrCH/6agmsMw=="), "abc");
}

// PKCS#7 exactly: CBC is a prefix code, so the ciphertext of a value equals the first blocks of
// the ciphertext of the value followed by its padding. 1 to 16 bytes of value p are appended.
TEST_F(AesTest, PadsOneToSixteenBytesOfTheirCount) {
  for (std::size_t size = 0; size <= 33; ++size) {
    SCOPED_TRACE(size);
    const std::string value(size, 'v');
    const std::size_t padding = 16 - size % 16;
    Result<std::string> cipher = Base64Decode(MustAesEncrypt(value));
    Result<std::string> longer =
        Base64Decode(MustAesEncrypt(value + std::string(padding, static_cast<char>(padding))));
    ASSERT_TRUE(cipher && longer);
    ASSERT_EQ(cipher->size(), size + padding);
    EXPECT_EQ(longer->substr(0, cipher->size()), *cipher);
  }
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

// Start-up refuses other sizes; a key set anyway fails every call with a returned error.
TEST_F(AesTest, KeyOfAnotherSizeIsRefused) {
  const std::string stored = MustAesEncrypt("abc");
  for (const std::size_t size : std::initializer_list<std::size_t>{0, 16, 24, 31, 33}) {
    SCOPED_TRACE(size);
    SetAesKey(std::string(size, 'k'));
    Result<std::string> encrypted = AesEncrypt("abc");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().message(), "invalid AES key size " + std::to_string(size));
    EXPECT_FALSE(AesDecrypt(stored));
    EXPECT_EQ(MustAesEncrypt("abc"), "");
  }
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
    Result<std::string> padded_cipher = Base64Decode(MustAesEncrypt(plain));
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

}  // namespace
}  // namespace kvstore::util
