#include <gtest/gtest.h>

#include "core/json.h"
#include "core/timefmt.h"

namespace cv {
namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &Inner::name), json::field("size", &Inner::size));
  }
};

struct Outer {
  std::string title;
  int64_t count = 0;
  bool flag = false;
  json::List<std::string> tags;
  std::optional<Inner> inner;
  std::string note;
  static constexpr auto jsonFields() {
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
  auto st = json::decodeFirst(R"({"title":"a","extra":1})", refused, {.refuseUnknown = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unknown field \"extra\"");
}

TEST(JsonDecode, WrongTypesFailTheWholeRead) {
  struct Case {
    const char* text;
  } cases[] = {
      {R"({"count":"3"})"},         // string for an integer
      {R"({"count":1.5})"},         // fraction for an integer
      {R"({"count":1e3})"},         // exponent form is not an integer
      {R"({"count":18446744073709551615})"},  // beyond int64
      {R"({"title":5})"},           // number for a string
      {R"({"tags":"a"})"},          // string for a list
      {R"({"inner":[1]})"},         // list for an object
      {R"({"inner":{"size":"x"}})"},  // nested type error
      {R"([1,2])"},                 // array for an object
  };
  for (const auto& c : cases) {
    Outer o;
    o.title = "kept";
    EXPECT_FALSE(json::decodeFirst(c.text, o)) << c.text;
    EXPECT_EQ(o.title, "kept") << "nothing partial may be returned for " << c.text;
  }
}

TEST(JsonDecode, NullLeavesFieldsAndFirstValueEndsTheRead) {
  Outer o;
  ASSERT_TRUE(json::decodeFirst(R"({"title":null,"count":null,"tags":null} trailing garbage)", o));
  EXPECT_EQ(o.title, "");
  EXPECT_TRUE(o.tags.isNull());
  EXPECT_FALSE(json::decodeWhole(R"({"title":"a"} x)", o));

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
  EXPECT_EQ(json::encode(o),
            R"({"title":"\u003cb\u003e\u0026\"\\\n\u0001\u2028","count":-2,"tags":null})");

  o.title = "t";
  o.flag = true;
  o.tags.present = true;
  o.inner = Inner{"n", 0};
  EXPECT_EQ(json::encode(o, true),
            "{\n  \"title\": \"t\",\n  \"count\": -2,\n  \"flag\": true,\n  \"tags\": [],\n"
            "  \"inner\": {\n    \"name\": \"n\",\n    \"size\": 0\n  }\n}");
  o.tags.push_back("x");
  o.inner.reset();
  EXPECT_EQ(json::encode(o), R"({"title":"t","count":-2,"flag":true,"tags":["x"]})");

  // Invalid UTF-8 becomes U+FFFD; valid multi-byte text stays as is.
  Inner bad{"a\xff" "b\xc3\xa9", 1};
  EXPECT_EQ(json::encode(bad), "{\"name\":\"a\\ufffdb\xc3\xa9\",\"size\":1}");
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
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");

  auto t = parseRFC3339("2025-03-01T18:22:05.120000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339Nano(*t), "2025-03-01T18:22:05.12Z");
  EXPECT_EQ(formatRFC3339(*t), "2025-03-01T18:22:05Z");

  auto offset = parseRFC3339("2025-03-01T20:22:05+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(formatRFC3339Nano(*offset), "2025-03-01T18:22:05Z");
  auto nanos = parseRFC3339("1969-12-31T23:59:59.000000001Z");
  ASSERT_TRUE(nanos);
  EXPECT_EQ(formatRFC3339Nano(*nanos), "1969-12-31T23:59:59.000000001Z");

  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01 18:22:05Z", "2025-03-01T18:22:05", "2025-03-01T18:22:05.Z",
                          "2025-03-01T24:00:00Z", ""}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace cv
