/*
 * Tests JSON reading and writing driven by field tables, and the time type that is written through
 * the same encoder. Each struct lists its members in jsonFields(); decoding matches keys against
 * that table and encoding walks it in order. Decoding reports failure through its status and
 * leaves the target as it was. The time tests cover parsing, formatting and conversion to the
 * system clock, with values on either side of each range limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/json.h"
#include "core/timefmt.h"

namespace cv {
namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
  // Pairs each key with a member; neither field is marked OmitEmpty, so a size of 0 is still
  // written.
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &Inner::name), json::field("size", &Inner::size));
  }
};

struct Outer {
  std::string title;
  int64_t count = 0;
  bool flag = false;
  // Unlike a plain vector, the list tells null from empty: absent or null is written as null,
  // present without items as [].
  json::List<std::string> tags;
  std::optional<Inner> inner;
  std::string note;
  static constexpr auto jsonFields() {
    // The order here is the order of the output. OmitEmpty leaves out a false flag, an unset inner
    // or an empty note; title, count and tags are written even when empty.
    return std::make_tuple(json::field("title", &Outer::title), json::field("count", &Outer::count),
                           json::field("flag", &Outer::flag, json::OmitEmpty), json::field("tags", &Outer::tags),
                           json::field("inner", &Outer::inner, json::OmitEmpty),
                           json::field("note", &Outer::note, json::OmitEmpty));
  }
};

TEST(JsonDecode, KeysIgnoreCaseExactMatchWinsUnknownIgnored) {
  Outer o;
  ASSERT_TRUE(json::decodeFirst(R"({"TITLE":"a","Count":3,"extra":{"x":1},"inner":{"NAME":"n","size":7}})", o));
  EXPECT_EQ(o.title, "a");
  EXPECT_EQ(o.count, 3);
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->name, "n");
  EXPECT_EQ(o.inner->size, 7);

  // Both spellings reach the same field; the later key wins.
  Outer twice;
  ASSERT_TRUE(json::decodeFirst(R"({"title":"exact","Title":"folded"})", twice));
  EXPECT_EQ(twice.title, "folded");
  Outer refused;
  // Unknown keys are ignored by default and fail only with this option, where the error names the
  // key.
  auto st = json::decodeFirst(R"({"title":"a","extra":1})", refused, {.refuseUnknown = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unknown field \"extra\"");
}

TEST(JsonDecode, WrongTypesFailTheWholeRead) {
  struct Case {
    const char* text;
  } cases[] = {
      {R"({"count":"3"})"},                   // string for an integer
      {R"({"count":1.5})"},                   // fraction for an integer
      {R"({"count":1e3})"},                   // exponent form is not an integer
      {R"({"count":18446744073709551615})"},  // beyond int64
      {R"({"title":5})"},                     // number for a string
      {R"({"tags":"a"})"},                    // string for a list
      {R"({"inner":[1]})"},                   // list for an object
      {R"({"inner":{"size":"x"}})"},          // nested type error
      {R"([1,2])"},                           // array for an object
  };
  for (const auto& c : cases) {
    // The target starts with a value that must survive. A decoder that wrote straight into it, or
    // cleared it first, would fail this for the cases without a title.
    Outer o;
    o.title = "kept";
    EXPECT_FALSE(json::decodeFirst(c.text, o)) << c.text;
    EXPECT_EQ(o.title, "kept") << "nothing partial may be returned for " << c.text;
  }
}

TEST(JsonDecode, NullLeavesFieldsAndFirstValueEndsTheRead) {
  Outer o;
  // decodeFirst stops after the first complete value and does not look at what follows, while
  // decodeWhole below refuses trailing text.
  ASSERT_TRUE(json::decodeFirst(R"({"title":null,"count":null,"tags":null} trailing garbage)", o));
  EXPECT_EQ(o.title, "");
  EXPECT_TRUE(o.tags.isNull());
  EXPECT_FALSE(json::decodeWhole(R"({"title":"a"} x)", o));

  // Input that ends too early has a message of its own, shared with empty input, so it can be told
  // from text that is not JSON at all, such as an HTML page.
  auto truncated = json::decodeFirst(R"({"title":"a)", o);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "unexpected end of JSON input");
  EXPECT_EQ(json::decodeFirst("", o).error().message(), "unexpected end of JSON input");
  EXPECT_NE(json::decodeFirst("<html>", o).error().message(), "unexpected end of JSON input");
}

TEST(JsonEncode, TableOrderOmitEmptyEscapingAndIndent) {
  Outer o;
  o.title = "<b>&\"\\\n\x01\xe2\x80\xa8";
  o.count = -2;
  EXPECT_EQ(json::encode(o), R"({"title":"\u003cb\u003e\u0026\"\\\n\u0001\u2028","count":-2,"tags":null})");

  o.title = "t";
  o.flag = true;
  // Marks the list as present without adding an item, which turns null into [].
  o.tags.present = true;
  o.inner = Inner{"n", 0};
  EXPECT_EQ(json::encode(o, true),
            "{\n  \"title\": \"t\",\n  \"count\": -2,\n  \"flag\": true,\n  \"tags\": [],\n"
            "  \"inner\": {\n    \"name\": \"n\",\n    \"size\": 0\n  }\n}");
  o.tags.push_back("x");
  // With no value the key disappears again instead of being written as null.
  o.inner.reset();
  EXPECT_EQ(json::encode(o), R"({"title":"t","count":-2,"flag":true,"tags":["x"]})");

  // Invalid UTF-8 becomes U+FFFD; valid multi-byte text stays as is.
  Inner bad{
      "a\xff"
      "b\xc3\xa9",
      1};
  EXPECT_EQ(json::encode(bad), "{\"name\":\"a\\ufffdb\xc3\xa9\",\"size\":1}");
}

TEST(JsonRoundTrip, NumbersKeepTheirKind) {
  // Whole values are written without a fraction, so -2.0 gives -2. Negative zero keeps its
  // fraction, because -0 read as an integer would lose the sign.
  struct Case {
    double value;
    std::string text;
  } cases[] = {{-0.0, "-0.0"}, {0.0, "0"}, {1.5, "1.5"}, {-2.0, "-2"}, {1e300, "1e+300"}};
  for (const auto& c : cases) {
    json::Writer w(false);
    w.number(c.value);
    std::string text = w.take();
    EXPECT_EQ(text, c.text);
    auto back = json::parseWhole(text);
    ASSERT_TRUE(back) << text;
    double d = back->get<double>();
    EXPECT_EQ(d, c.value) << text;
    // -0.0 and 0.0 compare equal, so the check above cannot notice a lost sign.
    EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << text;
  }
  auto negZero = json::parseWhole("-0.0");
  ASSERT_TRUE(negZero);
  EXPECT_EQ(json::encode(*negZero), "-0.0");
}

TEST(JsonRoundTrip, DecodedListsKeepPresence) {
  Outer o;
  ASSERT_TRUE(json::decodeFirst(R"({"tags":[]})", o));
  EXPECT_FALSE(o.tags.isNull());
  EXPECT_EQ(json::encode(o), R"({"title":"","count":0,"tags":[]})");
}

TEST(Time, RFC3339FormsAndParsing) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  // A default time is the start of year 1, not the Unix epoch.
  EXPECT_EQ(formatRFC3339Nano(zero).value(), "0001-01-01T00:00:00Z");

  auto t = parseRFC3339("2025-03-01T18:22:05.120000000Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped, so .120000000 becomes .12; formatRFC3339 below
  // drops the whole fraction.
  EXPECT_EQ(formatRFC3339Nano(*t).value(), "2025-03-01T18:22:05.12Z");
  EXPECT_EQ(formatRFC3339(*t).value(), "2025-03-01T18:22:05Z");

  auto offset = parseRFC3339("2025-03-01T20:22:05+02:00");
  ASSERT_TRUE(offset);
  // Output is in UTC: 20:22:05 at +02:00 is 18:22:05Z, and the offset itself is not kept.
  EXPECT_EQ(formatRFC3339Nano(*offset).value(), "2025-03-01T18:22:05Z");
  // One nanosecond into the last second before the epoch. The fraction counts forward even though
  // the seconds are negative, so it must not be taken off instead.
  auto nanos = parseRFC3339("1969-12-31T23:59:59.000000001Z");
  ASSERT_TRUE(nanos);
  EXPECT_EQ(formatRFC3339Nano(*nanos).value(), "1969-12-31T23:59:59.000000001Z");

  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01 18:22:05Z", "2025-03-01T18:22:05",
                          "2025-03-01T18:22:05.Z", "2025-03-01T24:00:00Z", "",
                          // An offset that moves the time out of the years 0000-9999.
                          "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  EXPECT_TRUE(parseRFC3339("0000-01-01T00:00:00Z"));
  EXPECT_TRUE(parseRFC3339("9999-12-31T23:59:59Z"));
}

TEST(Time, ConversionsRefuseWhatTheTargetCannotHold) {
  // The two limits are independent. The clock counts nanoseconds in 64 signed bits, about
  // 9223372036.85 seconds each way, so 9223372036 fits and 9223372037 does not, although its year
  // can still be written.
  struct Case {
    int64_t unixSeconds;
    bool onClock;      // within the system clock's range
    bool formattable;  // year 0000-9999
  } cases[] = {
      {0, true, true},
      {-62167219200, false, true},   // 0000-01-01
      {-62167219201, false, false},  // the second before
      {253402300799, false, true},   // 9999-12-31T23:59:59
      {253402300800, false, false},  // 10000-01-01
      {9223372036, true, true},      // 2262-04-11, the clock's last whole second
      {9223372037, false, true},
      {-9223372036, true, true},  // 1677-09-21
      {-9223372037, false, true},
      {INT64_MAX, false, false},
      {INT64_MIN, false, false},
  };
  for (const auto& c : cases) {
    Time t;
    t.unixSeconds = c.unixSeconds;
    auto sys = t.toSystem();
    EXPECT_EQ(sys.has_value(), c.onClock) << c.unixSeconds;
    if (sys) {
      // Where the conversion is allowed it must lose nothing.
      EXPECT_EQ(Time::fromSystem(*sys), t) << c.unixSeconds;
    }
    auto text = formatRFC3339(t);
    ASSERT_EQ(text.has_value(), c.formattable) << c.unixSeconds;
    if (text) {
      auto back = parseRFC3339(*text);
      ASSERT_TRUE(back) << *text;
      EXPECT_EQ(back->unixSeconds, c.unixSeconds);
    } else {
      EXPECT_EQ(text.error().message(), "year outside of range [0,9999]");
      // The encoder returns plain text and has no way to report an error, so a time that cannot be
      // formatted is written as null.
      EXPECT_EQ(json::encode(t), "null");
    }
  }
}

}  // namespace
}  // namespace cv
