/*
 * Exercises SecretBox, which seals JSON values with a key kept in "secret.key" in the given
 * folder: 32 bytes, mode 0600. A sealed value is a JSON object with "enc", "nonce" and "box"
 * fields. open() returns plain values unchanged and returns nullopt for any box that fails to
 * decode or authenticate. A missing key file, or one of the wrong size, is replaced by a new key.
 * Values sealed under the old key then stay unreadable.
 */
#include "platform/cache/secret_box.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/cache/tests/temp_dir.hpp"

namespace q::cache {
namespace {

using test::TempDir;

TEST(SecretBox, SealsWithAPrivateKeyFileAndOpensAcrossInstances) {
  TempDir dir;
  Json sealed;
  {
    SecretBox box(dir);
    sealed = box.seal("tok-123");
  }
  EXPECT_TRUE(SecretBox::isSealed(sealed));
  // The plaintext must not appear anywhere in the sealed JSON text.
  EXPECT_EQ(sealed.dump().find("tok-123"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  SecretBox again(dir);
  EXPECT_EQ(again.open(sealed), Json("tok-123"));
  // Two seals of one value differ (fresh nonce).
  EXPECT_NE(again.seal("tok-123"), again.seal("tok-123"));
}

TEST(SecretBox, PlainValuesPassThroughAndBadBoxesReadAsAbsent) {
  TempDir dir;
  SecretBox box(dir);
  Json sealed = box.seal("secret");
  Json tampered = sealed;
  std::string b = tampered["box"];
  // Flips one character of the box to 'A' or 'B', whichever differs, so the box always changes.
  b[2] = b[2] == 'A' ? 'B' : 'A';
  tampered["box"] = b;

  struct Case {
    const char* what;
    Json stored;
    std::optional<Json> expected;
  } cases[] = {
      {"plain text", "plain-token", Json("plain-token")},
      {"plain record", Json{{"id", "prod"}, {"token", "t"}}, Json{{"id", "prod"}, {"token", "t"}}},
      {"null", nullptr, Json(nullptr)},
      {"tampered box", tampered, std::nullopt},
      {"bad base64", Json{{"enc", "v1"}, {"nonce", "!!"}, {"box", "??"}}, std::nullopt},
      {"short nonce", Json{{"enc", "v1"}, {"nonce", "AAAA"}, {"box", sealed["box"]}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(box.open(c.stored), c.expected);
  }
}

TEST(SecretBox, AnotherKeyCannotOpenAndALostKeyIsReplaced) {
  TempDir a, b;
  Json sealed = SecretBox(a).seal("t");
  // A box sealed with folder a's key cannot be opened with folder b's key.
  EXPECT_EQ(SecretBox(b).open(sealed), std::nullopt);

  std::filesystem::remove(a.path() / "secret.key");
  SecretBox fresh(a);
  EXPECT_EQ(fresh.open(sealed), std::nullopt);
  EXPECT_EQ(fresh.open(fresh.seal("new")), Json("new"));

  // A truncated key file is set aside rather than used.
  test::writeText(b.path() / "secret.key", "short");
  SecretBox repaired(b);
  EXPECT_EQ(repaired.open(repaired.seal(1)), Json(1));
  // The 5-byte file is replaced by a new 32-byte key, and sealing and opening work again.
  EXPECT_EQ(std::filesystem::file_size(b.path() / "secret.key"), 32u);
}

}  // namespace
}  // namespace q::cache
