// SPDX-License-Identifier: MIT
// Access-log lines in each format, and what a client's bytes can and cannot
// do to them.
#include "access_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using qserver::AccessRecord;
using qserver::LogFormat;

// Every call below passes this fixed time instead of the clock, so whole lines can be compared.
// The expected texts are in UTC.
constexpr time_t kWhen = 1767348187;  // 2026-01-02T10:03:07Z

// A complete record that each test copies and then alters. It leaves reset and note unset, which
// the check that the JSON has no "reset" key depends on.
AccessRecord record() {
  AccessRecord r;
  r.peer = "192.0.2.7:51000";
  r.proto = "http/1.1";
  r.method = "GET";
  r.path = "/a/b.txt?x=1";
  r.status = 200;
  r.bytes = 1234;
  r.seconds = 0.0125;
  r.referer = "https://example.com/";
  r.user_agent = "curl/7.88.1";
  return r;
}

TEST(AccessLog, EachFormat) {
  AccessRecord r = record();
  // The duration is rounded to milliseconds here: 0.0125 is written as 0.013s.
  EXPECT_EQ(format_access_line(LogFormat::kQuilex, r, kWhen),
            "2026-01-02T10:03:07Z 192.0.2.7:51000 http/1.1 \"GET /a/b.txt?x=1\" 200 1234 0.013s\n");
  // This format drops the port from the peer and the duration, and writes the protocol in
  // capitals.
  EXPECT_EQ(format_access_line(LogFormat::kCombined, r, kWhen),
            "192.0.2.7 - - [02/Jan/2026:10:03:07 +0000] \"GET /a/b.txt?x=1 HTTP/1.1\" 200 1234 "
            "\"https://example.com/\" \"curl/7.88.1\"\n");
  // Parsing the line leaves key order and spacing free. The seconds keep their full value, 0.0125,
  // unlike the rounded text above.
  auto j = nlohmann::json::parse(format_access_line(LogFormat::kJson, r, kWhen));
  EXPECT_EQ(j["time"], "2026-01-02T10:03:07Z");
  EXPECT_EQ(j["peer"], "192.0.2.7:51000");
  EXPECT_EQ(j["proto"], "http/1.1");
  EXPECT_EQ(j["path"], "/a/b.txt?x=1");
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["bytes"], 1234);
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 0.0125);
  EXPECT_EQ(j["user_agent"], "curl/7.88.1");
  EXPECT_FALSE(j.contains("reset"));

  // A reset stream without a response, over SPDY, with the quilex note.
  r.proto = "spdy/3.1";
  // Status 0 means that no response was sent: "-" in the two text formats, null in JSON.
  r.status = 0;
  r.bytes = 0;
  r.reset = "CANCEL";
  // The leading space separates the note from the text before it in the quilex line; the JSON
  // value comes without it.
  r.note = " backend=#3";
  r.referer = {};
  r.user_agent = {};
  EXPECT_EQ(format_access_line(LogFormat::kQuilex, r, kWhen),
            "2026-01-02T10:03:07Z 192.0.2.7:51000 spdy/3.1 \"GET /a/b.txt?x=1\" - 0 0.013s "
            "reset=CANCEL backend=#3\n");
  EXPECT_EQ(format_access_line(LogFormat::kCombined, r, kWhen),
            "192.0.2.7 - - [02/Jan/2026:10:03:07 +0000] \"GET /a/b.txt?x=1 SPDY/3.1\" - - \"-\" "
            "\"-\"\n");
  j = nlohmann::json::parse(format_access_line(LogFormat::kJson, r, kWhen));
  EXPECT_TRUE(j["status"].is_null());
  EXPECT_EQ(j["reset"], "CANCEL");
  EXPECT_EQ(j["note"], "backend=#3");
}

TEST(AccessLog, ClientBytesCannotForgeLinesOrBreakTheFormat) {
  struct Case {
    const char *name;
    std::string path, agent;
    const char *combined;  // the quoted request path and agent as written
    std::string json_path;
  };
  // The combined format writes quotes, backslashes, control bytes and bytes from 0x80 up as \xHH.
  // JSON keeps valid UTF-8 and turns invalid bytes into U+FFFD (ef bf bd), so ff c3 before "("
  // gives two of them.
  Case cases[] = {
      {"quote and backslash", "/a\"b\\c", "x\" \"y", "/a\\x22b\\x5cc", "/a\"b\\c"},
      {"line break", "/a\nfake line", "ua\r\n", "/a\\x0afake line", "/a\nfake line"},
      {"UTF-8", "/caf\xc3\xa9", "\xe2\x82\xac", "/caf\\xc3\\xa9", "/caf\xc3\xa9"},
      {"invalid UTF-8", "/\xff\xc3(", "\xed\xa0\x80", "/\\xff\\xc3(", "/\xef\xbf\xbd\xef\xbf\xbd("},
      {"NUL", std::string("/a\0b", 4), "", "/a\\x00b", std::string("/a\0b", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AccessRecord r = record();
    r.path = c.path;
    r.user_agent = c.agent;
    std::string comb = format_access_line(LogFormat::kCombined, r, kWhen);
    // The first newline has to be the last byte, so a client's line break cannot start a second
    // line.
    EXPECT_EQ(comb.find('\n'), comb.size() - 1);
    EXPECT_NE(comb.find(std::string("\"GET ") + c.combined + " HTTP/1.1\""), std::string::npos)
        << comb;
    std::string js = format_access_line(LogFormat::kJson, r, kWhen);
    EXPECT_EQ(js.find('\n'), js.size() - 1);
    auto j = nlohmann::json::parse(js);  // throws on a malformed line
    EXPECT_EQ(j["path"], c.json_path);
  }
}

}  // namespace
