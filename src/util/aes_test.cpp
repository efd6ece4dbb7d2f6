#include "util/aes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "util/base64.h"

namespace kvstore::util {
namespace {

constexpr std::string_view kKey = "kvstoreTestKey0123456789abcdefgh";

class AesTest : public testing::Test {
 protected:
  const AesKey key_{std::string(kKey)};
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
    const AesKey key{std::string(c.key)};
    Result<std::string> stored = AesEncrypt(key, c.value);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
    Result<std::string> plain = AesDecrypt(key, c.stored);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.value);
  }
  EXPECT_EQ(MustAesEncrypt(key_, "abc"), "yZSVCxQ8VXhrCH/6agmsMw==");
  EXPECT_EQ(MustAesDecrypt(key_, "yZSVCxQ8VXhrCH/6agmsMw=="), "abc");
}

// PKCS#7 exactly: CBC is a prefix code, so the ciphertext of a value equals the first blocks of
// the ciphertext of the value followed by its padding. 1 to 16 bytes of value p are appended.
TEST_F(AesTest, PadsOneToSixteenBytesOfTheirCount) {
  for (std::size_t size = 0; size <= 33; ++size) {
    SCOPED_TRACE(size);
    const std::string value(size, 'v');
    const std::size_t padding = 16 - size % 16;
    Result<std::string> cipher = Base64Decode(MustAesEncrypt(key_, value));
    Result<std::string> longer = Base64Decode(
        MustAesEncrypt(key_, value + std::string(padding, static_cast<char>(padding))));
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
    Result<std::string> stored = AesEncrypt(key_, value);
    ASSERT_TRUE(stored);
    const std::size_t cipher_size = 16 * (size / 16 + 1);
    EXPECT_EQ(stored->size(), 4 * ((cipher_size + 2) / 3));
    Result<std::string> plain = AesDecrypt(key_, *stored);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, value);
    EXPECT_EQ(MustAesEncrypt(key_, value), *stored) << "equal values give equal stored texts";
  }
  EXPECT_EQ(MustAesEncrypt(key_, "").size(), 24u);
  EXPECT_TRUE(MustAesEncrypt(key_, "").ends_with("=="));
  EXPECT_EQ(MustAesEncrypt(key_, std::string(16, 'x')).size(), 44u);
  EXPECT_EQ(MustAesEncrypt(key_, std::string(255, 'x')).size(), 344u);
}

TEST_F(AesTest, LineBreaksInStoredTextAreSkipped) {
  EXPECT_EQ(MustAesDecrypt(key_, "VZkQHgcYxp1SEuEqYW4X\r\nXSbV+1mRujfmVWv8sFebCV4=\n"),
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
    Result<std::string> plain = AesDecrypt(key_, c.stored);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), c.message);
    EXPECT_EQ(MustAesDecrypt(key_, c.stored), "");
  }
}

// Start-up refuses other sizes; a key set anyway fails every call with a returned error.
TEST_F(AesTest, KeyOfAnotherSizeIsRefused) {
  const std::string stored = MustAesEncrypt(key_, "abc");
  for (const std::size_t size : std::initializer_list<std::size_t>{0, 16, 24, 31, 33}) {
    SCOPED_TRACE(size);
    const AesKey key{std::string(size, 'k')};
    Result<std::string> encrypted = AesEncrypt(key, "abc");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().message(), "invalid AES key size " + std::to_string(size));
    EXPECT_FALSE(AesDecrypt(key, stored));
    EXPECT_EQ(MustAesEncrypt(key, "abc"), "");
    EXPECT_FALSE(StrictAesDecrypt(key, stored));
  }
}

TEST_F(AesTest, TextNotOfWholeBlocksRaises) {
  const std::string fifteen_bytes = Base64Encode(std::string(15, 'x'));
  EXPECT_THROW(AesDecrypt(key_, fifteen_bytes), Failure);
  EXPECT_THROW(MustAesDecrypt(key_, fifteen_bytes), Failure);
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
    Result<std::string> padded_cipher = Base64Decode(MustAesEncrypt(key_, plain));
    ASSERT_TRUE(padded_cipher);
    const std::string stored = Base64Encode(padded_cipher->substr(0, 32));
    if (c.last > 32) {
      EXPECT_THROW(AesDecrypt(key_, stored), Failure);
      continue;
    }
    Result<std::string> decrypted = AesDecrypt(key_, stored);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, plain.substr(0, c.kept));
  }
}

// Each key object keeps its own contexts on each thread: calls under more keys than a thread
// keeps, taken in turn on several threads, each give that key's own text.
TEST_F(AesTest, KeysUsedInTurnKeepTheirOwnContexts) {
  std::vector<std::unique_ptr<AesKey>> keys;
  std::vector<std::string> expected;
  for (char c = 'a'; c < 'a' + 6; ++c) {
    keys.push_back(std::make_unique<AesKey>(std::string(kAesKeyBytes, c)));
    expected.push_back(MustAesEncrypt(*keys.back(), "value"));
  }
  for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_NE(expected[i], expected[0]);
  const AesKey same_bytes{std::string(kAesKeyBytes, 'a')};
  EXPECT_EQ(MustAesEncrypt(same_bytes, "value"), expected[0]);

  auto run = [&](std::size_t start) {
    for (int round = 0; round < 200; ++round) {
      const std::size_t k = (start + static_cast<std::size_t>(round) * 5) % keys.size();
      if (MustAesEncrypt(*keys[k], "value") != expected[k]) return false;
      if (MustAesDecrypt(*keys[k], expected[k]) != "value") return false;
    }
    return true;
  };
  std::vector<char> ok(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t) threads.emplace_back([&, t] { ok[t] = run(t); });
  for (std::thread& thread : threads) thread.join();
  for (char passed : ok) EXPECT_TRUE(passed);
}

// The strict rule tells a text's own key from another: what the lax read accepts with wrong
// bytes (a last byte of 0 or 20, padding bytes that differ, a value that is no UTF-8) it
// refuses, and it never raises.
TEST_F(AesTest, StrictDecryptRefusesWhatTheLaxReadLetsThrough) {
  auto cipher_of = [&](std::string plain_blocks) {
    // The ciphertext of exactly these blocks: CBC over them is a prefix of CBC over them with
    // padding appended.
    const std::size_t size = plain_blocks.size();
    return Base64Encode(Base64Decode(MustAesEncrypt(key_, plain_blocks))->substr(0, size));
  };
  const struct {
    std::string name;
    std::string stored;
    std::optional<std::string> value;
  } cases[] = {
      {"its own text", MustAesEncrypt(key_, "日本語 value"), "日本語 value"},
      {"the empty value", MustAesEncrypt(key_, ""), ""},
      {"sixteen bytes", MustAesEncrypt(key_, std::string(16, 'x')), std::string(16, 'x')},
      {"the empty text", "", std::nullopt},
      {"no Base64", "yZSVCxQ8VXhrCH/6agms*w==", std::nullopt},
      {"not whole blocks", Base64Encode(std::string(15, 'x')), std::nullopt},
      {"last byte 0", cipher_of(std::string(15, 'p') + '\x00'), std::nullopt},
      {"last byte 20", cipher_of(std::string(15, 'p') + '\x14'), std::nullopt},
      {"last byte 40", cipher_of(std::string(31, 'p') + '\x28'), std::nullopt},
      {"padding bytes differ", cipher_of(std::string(13, 'p') + "\x02\x03\x03"), std::nullopt},
      {"value not UTF-8", MustAesEncrypt(key_, "\xff\xfe"), std::nullopt},
      {"value cut inside a character", MustAesEncrypt(key_, "\xe6\x97"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StrictAesDecrypt(key_, c.stored), c.value);
  }
  const AesKey other{std::string(kAesKeyBytes, 'o')};
  std::mt19937 random(11);
  int passed = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string value = RandomBytes(random() % 40, random);
    for (char& ch : value) ch = static_cast<char>('a' + (static_cast<unsigned char>(ch) % 26));
    const std::string stored = MustAesEncrypt(key_, value);
    ASSERT_EQ(StrictAesDecrypt(key_, stored), value);
    if (StrictAesDecrypt(other, stored)) ++passed;
  }
  EXPECT_EQ(passed, 0) << "another key passes about once in millions";
}

// The check value recorded with a rekey's progress: HMAC-SHA256 of a fixed text, as Python's
// hmac module computes it, so that a record written by one release is read by the next.
TEST_F(AesTest, KeyCheckNamesTheKeyBytes) {
  const AesKey same{std::string(kKey)};
  const AesKey other{std::string(kAesKeyBytes, 'o')};
  const Result<std::string> check = AesKeyCheck(key_);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "5bace9f47516f16f4a0de0bbf0b572109ff3281d61f0f84a60e065052f17a1b8");
  EXPECT_EQ(AesKeyCheck(same).value_or(""), *check);
  EXPECT_NE(AesKeyCheck(other).value_or(""), *check);
  EXPECT_EQ(check->find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kvstore::util
