#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol.hpp"

namespace zanrik {
namespace {

TEST(MessageSerialize, WritesEveryMessageByteExact) {
  const std::vector<Segment> segments = {
      {"第一段", -5, 0},
      {"two\n", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
  };
  struct Case {
    Message message;
    std::string line;
  };
  const Case cases[] = {
      {fatal("--model <path> is required"),
       R"({"error":"--model <path> is required","event":"fatal"})"},
      {ok("a"), R"({"id":"a","ok":true})"},
      {cancelled("a"), R"({"cancelled":true,"error":"cancelled","id":"a","ok":false})"},
      {ok_segments("a", "", 12, {}), R"({"id":"a","ms":12,"ok":true,"segments":[],"text":""})"},
      {ready("/models/ggml-base.bin", false),
       R"({"event":"ready","gpu":false,"model":"/models/ggml-base.bin","version":"0.1.0"})"},
      {ready("m", true), R"({"event":"ready","gpu":true,"model":"m","version":"0.1.0"})"},
      {err(std::nullopt, "missing id"), R"({"error":"missing id","id":null,"ok":false})"},
      {err("", "missing pcm_path"), R"({"error":"missing pcm_path","id":"","ok":false})"},
      {ok(""), R"({"id":"","ok":true})"},
      {ok_text("a", "", 0), R"({"id":"a","ms":0,"ok":true,"text":""})"},
      {ok_text("a", "中文\u2028\u2029", std::numeric_limits<std::uint64_t>::max()),
       "{\"id\":\"a\",\"ms\":18446744073709551615,\"ok\":true,\"text\":\"中文\u2028\u2029\"}"},
      {ok_segments("a", "第一段two\n", 7, segments),
       R"({"id":"a","ms":7,"ok":true,"segments":[{"t0_ms":-5,"t1_ms":0,"text":"第一段"},)"
       R"({"t0_ms":-9223372036854775808,"t1_ms":9223372036854775807,"text":"two\n"}],)"
       R"("text":"第一段two\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(serialize(c.message), c.line);
  }
}

TEST(MessageSerialize, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"q\"b\\t\tn\n", R"(q\"b\\t\tn\n)"},
      {"\b\f\r", R"(\b\f\r)"},
      {std::string("\0\x01\x1b\x1f", 4), R"(\u0000\u0001\u001b\u001f)"},
      {"/\x7f\u00e9\u4e2d\u2028\u2029\U0001F600", "/\x7f\u00e9\u4e2d\u2028\u2029\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serialize(ok(c.text)), R"({"id":")" + c.written + R"(","ok":true})");
    EXPECT_EQ(serialize(err(c.text, c.text)),
              R"({"error":")" + c.written + R"(","id":")" + c.written + R"(","ok":false})");
  }
}

TEST(MessageSerialize, NeverThrowsOnBytesThatAreNotUtf8) {
  EXPECT_EQ(serialize(ok("a\xff")), "{\"id\":\"a\uFFFD\",\"ok\":true}");
}

}  // namespace
}  // namespace zanrik
