#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol.hpp"
#include "text.hpp"

namespace zanrik {

// Readable failures for request comparisons.
void PrintTo(const Request& request, std::ostream* out) {
  struct Printer {
    std::ostream* out;
    void operator()(const Request::Transcribe& r) const {
      *out << "Transcribe{" << r.id << ", " << r.pcm_path << ", " << r.language << ", "
           << r.initial_prompt << ", segments=" << r.segments << ", fit=" << r.fit_audio_ctx
           << ", script=" << static_cast<int>(r.script) << "}";
    }
    void operator()(const Request::Ping& r) const { *out << "Ping{" << r.id << "}"; }
    void operator()(const Request::Cancel& r) const { *out << "Cancel{" << r.target << "}"; }
    void operator()(const Request::Shutdown&) const { *out << "Shutdown{}"; }
    void operator()(const Request::Invalid& r) const {
      *out << "Invalid{" << r.message << ", id=" << (r.id ? *r.id : "(none)") << "}";
    }
  };
  std::visit(Printer{out}, request.kind);
}

namespace {

constexpr const char* kDefaultPrompt = "以下是繁體中文語音記錄。";

Request transcribe(std::string pcm_path, std::string language = "zh",
                   std::string prompt = kDefaultPrompt, bool segments = false, bool fit = false,
                   Script script = Script::None) {
  return {Request::Transcribe{"a", std::move(pcm_path), std::move(language), std::move(prompt),
                              segments, fit, script}};
}

Request invalid(std::string message, std::optional<std::string> id = std::nullopt) {
  return {Request::Invalid{std::move(message), std::move(id)}};
}

struct Case {
  std::string line;
  Request expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<Request> got = parse_request(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.expected) << c.line;
  }
}

TEST(ParseRequest, BlankLinesGiveNothing) {
  for (const char* line : {"", " ", "\t \r", "\u3000\u3000", "\u00a0", " \u2028\u3000 "}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line)));
    EXPECT_EQ(parse_request(line), std::nullopt) << line;
  }
}

TEST(ParseRequest, ReadsValidRequests) {
  expect_all({
      {R"({"op":"ping","id":"a"})", {Request::Ping{"a"}}},
      {R"({"op":"ping","id":""})", {Request::Ping{""}}},
      {"\u3000 {\"op\":\"ping\",\"id\":\"a\"}\u00a0\t", {Request::Ping{"a"}}},
      {"{ \"op\" :\t\"ping\" ,\r\"id\"\n:\"a\" }", {Request::Ping{"a"}}},
      {R"({"\u006fp":"ping","\u0069d":"a"})", {Request::Ping{"a"}}},
      {R"({"op":"ping","id":"\ud83d\ude00 \u4e2d"})", {Request::Ping{"\U0001F600 中"}}},
      {R"({"op":"ping","id":"q\"\\\/\b\f\n\r\t\u0000"})",
       {Request::Ping{std::string("q\"\\/\b\f\n\r\t\0", 10)}}},
      {R"({"op":"ping","id":"a","segments":null,"target":null,"script":null})",
       {Request::Ping{"a"}}},
      {R"({"op":"ping","x":[{"y":[1,{"z":null}]}],"x":"again","id":"a","":{}})",
       {Request::Ping{"a"}}},
      {R"({"op":"shutdown"})", {Request::Shutdown{}}},
      {R"({"op":"shutdown","id":"a","pcm_path":"","script":"zh"})", {Request::Shutdown{}}},
      {R"({"op":"cancel","target":"b"})", {Request::Cancel{"b"}}},
      {R"({"op":"cancel","target":"b","id":"a","segments":true})", {Request::Cancel{"b"}}},
      {R"(["a","ping",null,null,null,null,null,null,null])", {Request::Ping{"a"}}},
  });
}

TEST(ParseRequest, CompletesTranscriptionsWithDefaults) {
  expect_all({
      {R"({"op":"transcribe","id":"a","pcm_path":"/tmp/a.pcm"})", transcribe("/tmp/a.pcm")},
      {R"({"op":"transcribe","id":"a","pcm_path":"p","language":"","initial_prompt":""})",
       transcribe("p", "zh", "")},
      {R"({"op":"transcribe","id":"a","pcm_path":"p","language":null,"initial_prompt":null})",
       transcribe("p")},
      {R"({"op":"transcribe","id":"a","pcm_path":"p","script":null,"target":"x"})",
       transcribe("p")},
      {R"({"op":"transcribe","id":"a","pcm_path":"p","script":"none"})", transcribe("p")},
      {R"({"op":"transcribe","id":"a","pcm_path":"p","script":"hans","segments":false})",
       transcribe("p", "zh", kDefaultPrompt, false, false, Script::Hans)},
      {R"({"fit_audio_ctx":true,"segments":true,"script":"hant-tw","initial_prompt":"x",)"
       R"("language":"en","pcm_path":"p","op":"transcribe","id":"a"})",
       transcribe("p", "en", "x", true, true, Script::HantTw)},
      {R"(["a","transcribe","p","en","x",true,"hans",true,"t"])",
       transcribe("p", "en", "x", true, true, Script::Hans)},
  });
}

TEST(ParseRequest, ChecksInTheFixedOrder) {
  expect_all({
      {R"({"op":"ping"})", invalid("missing id")},
      {R"({})", invalid("missing id")},
      {R"({"op":"x"})", invalid("missing id")},
      {R"({"op":"transcribe","pcm_path":"p"})", invalid("missing id")},
      {R"({"op":"cancel"})", invalid("missing target")},
      {R"({"op":"cancel","target":""})", invalid("missing target")},
      {R"({"op":"cancel","target":"","id":"a"})", invalid("missing target", "a")},
      {R"({"op":"cancel","target":null,"id":""})", invalid("missing target", "")},
      {R"({"op":"Ping","id":"a"})", invalid(R"(unknown op: "Ping")", "a")},
      {R"({"id":"a"})", invalid(R"(unknown op: "")", "a")},
      {R"({"op":null,"id":"a"})", invalid(R"(unknown op: "")", "a")},
      {R"({"op":"tab\there\"","id":"a"})", invalid(R"(unknown op: "tab\there\"")", "a")},
      {R"({"op":"transcribe","id":"a","script":"NONE"})",
       invalid(R"(unknown script: "NONE")", "a")},
      {R"({"op":"transcribe","id":"a","script":""})", invalid(R"(unknown script: "")", "a")},
      {R"({"op":"transcribe","id":"a","script":"zh","pcm_path":""})",
       invalid(R"(unknown script: "zh")", "a")},
      {R"({"op":"transcribe","id":"a"})", invalid("missing pcm_path", "a")},
      {R"({"op":"transcribe","id":"a","pcm_path":""})", invalid("missing pcm_path", "a")},
  });
}

// Problems with the record: our own descriptions, at the byte where reading stopped.
TEST(ParseRequest, DescribesRecordProblems) {
  const auto bad = [](const char* description) {
    return invalid(std::string("invalid request: ") + description);
  };
  expect_all({
      {R"({"op":"ping","id":5})",
       bad("invalid type: integer `5`, expected a string at line 1 column 19")},
      {R"(  {"op":"ping","id":5})",
       bad("invalid type: integer `5`, expected a string at line 1 column 19")},
      {R"({"id":-3,"op":"ping"})",
       bad("invalid type: integer `-3`, expected a string at line 1 column 8")},
      {R"({"id":1.5e3})",
       bad("invalid type: floating point `1.5e3`, expected a string at line 1 column 11")},
      {R"({"id":true})",
       bad("invalid type: boolean `true`, expected a string at line 1 column 10")},
      {R"({"id":["a"]})", bad("invalid type: sequence, expected a string at line 1 column 7")},
      {R"({"id":{}})", bad("invalid type: map, expected a string at line 1 column 7")},
      {R"({"op":"ping","id":"a","segments":"x"})",
       bad(R"(invalid type: string "x", expected a boolean at line 1 column 36)")},
      {R"({"segments":"\u0000\u0301"})",
       bad(R"(invalid type: string "\0\u{301}", expected a boolean at line 1 column 26)")},
      {R"({"op":"shutdown","fit_audio_ctx":1})",
       bad("invalid type: integer `1`, expected a boolean at line 1 column 34")},
      {R"({"id":"a","id":"b"})", bad("duplicate field `id` at line 1 column 14")},
      {R"({"id":null,"id":"b"})", bad("duplicate field `id` at line 1 column 15")},
      {R"({"op":"ping","\u0069d":"a","id":"b"})", bad("duplicate field `id` at line 1 column 31")},
      {R"(5)", bad("invalid type: integer `5`, expected struct RawRequest at line 1 column 1")},
      {R"("x")", bad(R"(invalid type: string "x", expected struct RawRequest at line 1 column 3)")},
      {R"(null)", bad("invalid type: null, expected struct RawRequest at line 1 column 4")},
      {R"([])",
       bad("invalid length 0, expected struct RawRequest with 9 elements at line 1 column 2")},
      {R"(["a","ping",null,null,null,null,null,null])",
       bad("invalid length 8, expected struct RawRequest with 9 elements at line 1 column 42")},
      {R"(["a","ping",null,null,null,null,null,null,null,1])",
       bad("invalid length 10, expected struct RawRequest with 9 elements at line 1 column 49")},
      {R"([5,"ping",null,null,null,null,null,null,null])",
       bad("invalid type: integer `5`, expected a string at line 1 column 2")},
      {R"(["a","ping",null,null,null,"x",null,null,null])",
       bad(R"(invalid type: string "x", expected a boolean at line 1 column 30)")},
  });
}

// Ill-formed JSON: the reader's own wording, our position suffix, never an id.
TEST(ParseRequest, ReportsIllFormedJsonWithItsColumn) {
  struct Malformed {
    std::string line;
    std::string column;
  };
  const Malformed cases[] = {
      {R"({"op":"ping" "id":"a"})", "17"},             // missing comma
      {R"({"op" "ping","id":"a"})", "12"},             // missing colon
      {R"({"op":"ping","id":"a",})", "23"},            // trailing comma
      {R"({"op":"ping","id":"a"} x)", "24"},           // text after the value
      {R"({"op":"ping","id":"a"}{})", "23"},           // a second value
      {R"({"op":tru,"id":"a"})", "10"},                // bad token
      {R"({"op":"ping","id":"a)", "20"},               // unterminated string: its last byte
      {R"({"op":"ping","id":"a")", "21"},              // unterminated object
      {R"({1:"a"})", "2"},                             // key not a string
      {"{\"id\":\"a\x01\"}", "9"},                     // raw control character
      {R"({"id":"\x"})", "9"},                         // bad escape
      {R"({"id":"\ud800"})", "14"},                    // lone surrogate
      {R"({"x":-})", "7"},                             // bad number
      {R"({"x":1e999})", "10"},                        // number out of range
      {"{\"op\":\"ping\",\u3000\"id\":\"a\"}", "14"},  // White_Space that JSON does not allow
      {R"({"op":中})", "7"},  // stops inside a character: the message stays valid UTF-8
      {std::string(R"({"op":"ping","id":"a"})") + '\0' + "x", "23"},  // a NUL is no end of text
      {std::string(R"({"op":"shutdown"})") + '\0', "18"},
      {"\xEF\xBB\xBF{\"op\":\"ping\",\"id\":\"a\"}", "1"},  // a byte-order mark is no JSON
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<Request> got = parse_request(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    const auto* error = std::get_if<Request::Invalid>(&got->kind);
    ASSERT_NE(error, nullptr) << c.line;
    EXPECT_EQ(error->id, std::nullopt) << c.line;
    EXPECT_TRUE(error->message.starts_with("invalid request: ")) << error->message;
    EXPECT_TRUE(error->message.ends_with(" at line 1 column " + c.column)) << error->message;
    EXPECT_EQ(error->message.find("json.exception"), std::string::npos) << error->message;
    EXPECT_EQ(error->message.find('\n'), std::string::npos) << error->message;
    EXPECT_TRUE(is_valid_utf8(error->message)) << error->message;
  }
}

TEST(ParseRequest, LimitsNestingTo128LevelsCountingTheRequest) {
  const auto nested = [](std::size_t levels) {
    return R"({"op":"ping","id":"a","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(parse_request(nested(128)), Request{Request::Ping{"a"}});
  EXPECT_EQ(parse_request(nested(129)),
            invalid("invalid request: nested more than 128 levels deep at line 1 column 154"));
  const std::optional<Request> deep = parse_request(R"({"x":)" + std::string(100000, '['));
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(std::get<Request::Invalid>(deep->kind).message.ends_with("column 133"));
}

}  // namespace
}  // namespace zanrik
