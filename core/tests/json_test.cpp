// The fast JSON writer against nlohmann's own dump, and the buffer pool.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/buffer_pool.hpp"
#include "core/json.hpp"

using q::Json;

namespace {

std::string written(const Json& v) {
  std::string out;
  q::appendJson(out, v);
  return out;
}

}  // namespace

// Everything but floats is written exactly as dump() writes it.
TEST(JsonWriter, MatchesDumpForAllButFloats) {
  const Json cases[] = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(-42),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(""),
      Json("plain ascii text longer than eight bytes"),
      Json("quote \" backslash \\ slash /"),
      Json("controls \b\f\n\r\t \x01\x1f end"),
      Json("abcdefgh\"ijklmnop"),         // the quote right after a skipped word
      Json("abcdefghijklmno\x7f\x01"),    // DEL is plain, 0x01 is not
      Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"),  // 2, 3 and 4 byte sequences
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":[1,"x",{"c":null}],"a":{"z":true,"y":[]},"k\"ey":"v"})"),
  };
  for (const Json& v : cases) EXPECT_EQ(written(v), v.dump()) << v.dump();
}

// Floats read back to the same double and stay floats.
TEST(JsonWriter, FloatsReadBackExactly) {
  struct Case {
    double value;
    const char* text;  // expected text, when it is fixed
  };
  const Case cases[] = {
      {3.0, "3.0"},   {-0.0, "-0.0"}, {0.1, "0.1"},       {1e300, "1e+300"}, {1.5e-7, "1.5e-07"},
      {2.5, "2.5"},   {1e15, nullptr}, {123456.789, "123456.789"}, {5e-324, nullptr},
      {std::numeric_limits<double>::max(), nullptr},
  };
  for (const Case& c : cases) {
    std::string text = written(Json(c.value));
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
    Json back = Json::parse(text);
    EXPECT_TRUE(back.is_number_float()) << text;
    EXPECT_EQ(back.get<double>(), c.value) << text;
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value)) << text;
  }
  EXPECT_EQ(written(Json(std::nan(""))), "null");
  EXPECT_EQ(written(Json(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  const char* bad[] = {
      "\xff",                     // never valid
      "abc\xc3",                  // cut short
      "\xc0\xaf",                 // overlong
      "\xed\xa0\x80",             // a surrogate
      "\xf4\x90\x80\x80",         // above U+10FFFF
      "long plain prefix \xe2\x28\xa1",
  };
  for (const char* text : bad) {
    std::string out;
    EXPECT_THROW(q::appendJsonString(out, text), std::invalid_argument) << text;
  }
}

namespace {

// A buffer with room reserved but no page touched: cheap at any size.
std::string reserved(std::size_t mb) {
  std::string s;
  s.reserve(mb << 20);
  return s;
}

}  // namespace

TEST(BufferPool, KeepsLargeButNotHugeBuffers) {
  // A fresh buffer has room for a big body from the start.
  q::recycleLargeBuffer(std::string(100, 'x'));
  EXPECT_EQ(q::keptLargeBuffers(), 0u);
  std::string fresh = q::takeLargeBuffer();
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 64u << 20);

  // A kept one comes back emptied, the same memory, once.
  std::string big(3u << 20, 'x');
  big.reserve(100u << 20);
  const char* pages = big.data();
  q::recycleLargeBuffer(std::move(big));
  EXPECT_EQ(q::keptLargeBuffers(), 1u);
  std::string again = q::takeLargeBuffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), pages);
  EXPECT_EQ(q::keptLargeBuffers(), 0u);

  // A smaller kept one (an upload's body) is given room for a big body.
  q::recycleLargeBuffer(std::string(2u << 20, 'x'));
  EXPECT_GE(q::takeLargeBuffer().capacity(), 64u << 20);

  // A huge one is let go.
  q::recycleLargeBuffer(reserved(300));
  EXPECT_EQ(q::keptLargeBuffers(), 0u);

  // At most two are kept, the larger ones.
  for (std::size_t mb : {70, 100, 80}) q::recycleLargeBuffer(reserved(mb));
  EXPECT_EQ(q::keptLargeBuffers(), 2u);
  EXPECT_GE(q::takeLargeBuffer().capacity(), 100u << 20);
  EXPECT_LT(q::takeLargeBuffer().capacity(), 100u << 20);
}

// The field getters: each reads one type and falls back on anything else,
// including a record that is not an object.
TEST(JsonGetters, ReadTheirTypeOrFallBack) {
  const Json rec = Json::parse(R"({"s":"x","t":true,"f":false,"ts":"true","n":2.7,"z":0,"neg":-3,"o":{}})");
  struct Case {
    const char* key;
    std::string text;
    bool flag, boolean;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"s", "x", false, false, 0},     {"t", "", true, true, 0},       {"f", "", false, false, 0},
      {"ts", "true", true, false, 0},  {"n", "", false, true, 2},      {"z", "", false, false, 0},
      {"neg", "", false, true, 0},     {"o", "", false, false, 0},     {"missing", "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(q::jsonString(rec, c.key), c.text);
    EXPECT_EQ(q::jsonFlag(rec, c.key), c.flag);
    EXPECT_EQ(q::jsonBool(rec, c.key), c.boolean);
    EXPECT_EQ(q::jsonCount(rec, c.key), c.count);
  }
  // Fallbacks apply only where the field is not of the getter's type.
  EXPECT_EQ(q::jsonString(rec, "n", "fb"), "fb");
  EXPECT_TRUE(q::jsonBool(rec, "s", true));
  EXPECT_EQ(q::jsonCount(rec, "s", 7), 7u);
  EXPECT_EQ(q::jsonCount(rec, "neg", 7), 0u);
  for (const Json& notObject : {Json(), Json::array({1}), Json("s")}) {
    EXPECT_EQ(q::jsonString(notObject, "s", "fb"), "fb");
    EXPECT_TRUE(q::jsonBool(notObject, "t", true));
    EXPECT_EQ(q::jsonCount(notObject, "n", 5), 5u);
  }
}
