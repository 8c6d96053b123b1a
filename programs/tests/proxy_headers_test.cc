// SPDX-License-Identifier: MIT
// Header translation of the reverse proxy: SPDY request headers to an
// HTTP/1.1 request head, backend response heads to SPDY headers, and the
// push hints a response carries.
#include "handler.h"
#include "proxy_backend.h"
#include "proxy_handler.h"
#include "proxy_headers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using proxy::BodyFraming;
using proxy::FieldList;

// A library-style header array (names lower case, NULL-terminated).
class Nv {
 public:
  // The pointer loop runs only once strings_ is complete: growing the vector afterwards could move
  // the strings, and a short string keeps its characters inside the object, so the stored pointers
  // would dangle. For the same reason a copied Nv would still point into the strings of its
  // source. The closing nullptr is what ends the array for its reader.
  Nv(std::initializer_list<const char *> items) : strings_(items.begin(), items.end()) {
    for (std::string &s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  // The pointers are valid only as long as this Nv lives and strings_ is left alone.
  char **get() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char *> ptrs_;
};

// The peer address and scheme that the expected X-Forwarded-For and X-Forwarded-Proto lines are
// built from.
const proxy::ForwardedFor kClient{"192.0.2.7", "https"};

// A SPDY request as the server forwards it: the SPDY front end's reading of
// the header array, then the proxy handler's mapping (the same as for an
// HTTP/1.1 request).
std::optional<proxy::BackendRequest> from_spdy(char **nv, bool has_body, std::string *error) {
  qserver::Request req;
  // The header array does not tell whether a body follows, so the caller says so; the framing
  // chosen later depends on it.
  req.has_body = has_body;
  qserver::read_spdy_request_headers(nv, req);
  return qserver::backend_request(req, error);
}

// Gives the whole request head as text, ready for searching or comparing. A refused request is
// reported with its reason and yields an empty string; EXPECT is used because ASSERT cannot return
// from a function with a result. "backend:8080" is the authority that appears as Host when the
// request names none.
std::string head_for(Nv nv, bool has_body = false) {
  std::string error;
  auto req = from_spdy(nv.get(), has_body, &error);
  EXPECT_TRUE(req.has_value()) << error;
  if (!req) return {};
  return proxy::backend_request_head(*req, kClient, "backend:8080");
}

TEST(ProxyRequest, SpdyHeadersBecomeRequestLineHostAndForwardedHeaders) {
  std::string head = head_for({":host", "example.org", ":method", "GET", ":path", "/a/b?c=d",
                               ":scheme", "https", ":version", "HTTP/1.1", "accept", "*/*",
                               "user-agent", "t"});
  // Comparing the complete text also pins the order: Host first, then the client's own headers as
  // they came, then the forwarded ones. No framing header appears, since this GET has no body.
  EXPECT_EQ(head,
            "GET /a/b?c=d HTTP/1.1\r\n"
            "Host: example.org\r\n"
            "accept: */*\r\n"
            "user-agent: t\r\n"
            "X-Forwarded-For: 192.0.2.7\r\n"
            "X-Forwarded-Proto: https\r\n"
            "\r\n");
}

TEST(ProxyRequest, HopByHopHeadersAndTheOnesConnectionNamesAreRemoved) {
  std::string head = head_for({":method", "GET", ":path", "/", ":host", "h", "connection",
                               "close, x-secret", "keep-alive", "300", "proxy-connection", "x",
                               "te", "trailers", "trailer", "x-t", "transfer-encoding", "chunked",
                               "upgrade", "websocket", "x-secret", "1", "x-kept", "2"});
  // The search is case-sensitive and covers values too. Client names come through in lower case,
  // so a header that slipped past would be found; the colon in "te:" ties that short name to a
  // header line.
  for (const char *gone : {"connection", "keep-alive", "proxy-connection", "te:", "trailer",
                           "transfer-encoding", "upgrade", "x-secret"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in\n" << head;
  }
  // An ordinary header has to survive, or a translation that dropped everything would pass the
  // loop above.
  EXPECT_NE(head.find("x-kept: 2\r\n"), std::string::npos);
}

TEST(ProxyRequest, SeveralValuesStaySeveralLinesAndForwardedForIsExtended) {
  std::string head = head_for({":method", "GET", ":path", "/", ":host", "h", "cookie", "a=1",
                               "cookie", "b=2", "x-forwarded-for", "10.0.0.1",
                               "x-forwarded-proto", "http"});
  // Searching for both lines as one string proves that they stay adjacent, in order, and are not
  // joined into a single cookie line.
  EXPECT_NE(head.find("cookie: a=1\r\ncookie: b=2\r\n"), std::string::npos) << head;
  // The chain the client sent is kept, and the address from kClient goes at its end.
  EXPECT_NE(head.find("X-Forwarded-For: 10.0.0.1, 192.0.2.7\r\n"), std::string::npos) << head;
  // What this proxy saw replaces what the client claimed.
  EXPECT_EQ(head.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << head;
}

// The framing is decided by has_body first and by a declared length second: with a body, "12"
// gives Content-Length: 12 and no declaration gives chunked. Without a body even a declared 5 ends
// as Content-Length: 0.
TEST(ProxyRequest, BodyFramingFollowsTheStream) {
  struct Case {
    bool has_body;
    std::vector<const char *> extra;
    BodyFraming framing;
    const char *line;  // expected framing header, or "" for none
  } cases[] = {
      {false, {}, BodyFraming::kNone, ""},
      {true, {"content-length", "12"}, BodyFraming::kContentLength, "Content-Length: 12\r\n"},
      {true, {}, BodyFraming::kChunked, "Transfer-Encoding: chunked\r\n"},
      // The stream ended with its headers: no body, whatever was declared.
      {false, {"content-length", "5"}, BodyFraming::kNone, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> items = {":method", "PUT", ":path", "/u", ":host", "h"};
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    // The pointers are collected after the last insert into items, which could otherwise move the
    // strings they refer to.
    std::vector<char *> ptrs;
    for (std::string &s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    std::string error;
    auto req = from_spdy(ptrs.data(), c.has_body, &error);
    ASSERT_TRUE(req.has_value()) << error;
    EXPECT_EQ(req->framing, c.framing);
    std::string head = proxy::backend_request_head(*req, kClient, "b");
    if (*c.line != '\0') {
      EXPECT_NE(head.find(c.line), std::string::npos) << head;
    } else {
      // A PUT without a body says so, so the backend does not wait for one.
      EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
    }
    // The proxy writes its own framing header as "Content-Length", so a lower-case match would be
    // the client's line passed on as well, giving the backend two.
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  }
}

TEST(ProxyRequest, MissingHostUsesTheBackendAndAbsoluteUrlsBecomeOriginForm) {
  // The 48 characters reach just into the first forwarded header, enough to show that Host
  // directly follows the request line. The authority inside the URL, example.org:81, is dropped
  // and does not become the Host; the backend's own does.
  EXPECT_EQ(head_for({":method", "GET", ":path", "http://example.org:81/x/y?q"}).substr(0, 48),
            "GET /x/y?q HTTP/1.1\r\nHost: backend:8080\r\nX-Forwa");
  // A URL without any path asks for "/"; the 16 characters are exactly the request line with its
  // CRLF.
  EXPECT_EQ(head_for({":method", "GET", ":path", "https://example.org"}).substr(0, 16),
            "GET / HTTP/1.1\r\n");
  // A plain host header (SPDY/3 clients sometimes send one) stands in.
  EXPECT_NE(head_for({":method", "GET", ":path", "/", "host", "h2.example"})
                .find("Host: h2.example\r\n"),
            std::string::npos);
}

// A missing host is not among the refusals, since the backend's authority replaces it, but two
// hosts are. The values holding CR or LF matter because the HTTP/1.1 head is plain text:
// "1\r\nInjected: yes" written out as it stands would become a header line of its own.
TEST(ProxyRequest, RefusesWhatCannotBeForwardedSafely) {
  struct Case {
    std::vector<const char *> nv;
    const char *why;
  } cases[] = {
      {{":path", "/"}, "not one method, path and host"},
      {{":method", "GET"}, "not one method, path and host"},
      {{":method", "GET", ":method", "POST", ":path", "/"}, "not one method, path and host"},
      {{":method", "GET", ":path", "/a", ":path", "/b"}, "not one method, path and host"},
      {{":method", "GET", ":path", "a/b"}, "bad request target"},
      {{":method", "GET", ":path", "/a b"}, "bad request target"},
      {{":method", "GET", ":path", "ftp://h/x"}, "bad request target"},
      {{":method", "GET", ":path", "*"}, "bad request target"},
      {{":method", "GE T", ":path", "/"}, "bad method"},
      {{":method", "GET", ":path", "/", ":host", "h\r\nx: y"}, "bad host"},
      {{":method", "GET", ":path", "/", ":host", "a", ":host", "b"}, "not one method, path and host"},
      {{":method", "GET", ":path", "/", "x-a", "1\r\nInjected: yes"}, "bad header value"},
      {{":method", "GET", ":path", "/", "x-a\nb", "1"}, "bad header name"},
      {{":method", "POST", ":path", "/", "content-length", "12x"}, "bad content-length"},
      {{":method", "POST", ":path", "/", "content-length", "1", "content-length", "2"},
       "conflicting content-length"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> items(c.nv.begin(), c.nv.end());
    std::vector<char *> ptrs;
    for (std::string &s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    std::string error;
    EXPECT_FALSE(from_spdy(ptrs.data(), true, &error).has_value()) << c.why;
    // The exact reason is compared, so a request refused by some other check than the intended one
    // still fails the test.
    EXPECT_EQ(error, c.why);
  }
}

// Unlike the SPDY case, names keep the spelling they arrived with, so "Accept" stays "Accept",
// while "X-Hop" is still recognised as named by Connection and removed.
TEST(ProxyRequest, Http1FrontEndRequestsMapTheSameWay) {
  std::string error;
  FieldList h = {{"Host", "example.org"}, {"Connection", "keep-alive, X-Hop"},
                 {"X-Hop", "1"},           {"Transfer-Encoding", "chunked"},
                 {"Accept", "text/html"}};
  auto req = proxy::request_from_http1("POST", "/form", h, true, &error);
  ASSERT_TRUE(req.has_value()) << error;
  EXPECT_EQ(req->framing, BodyFraming::kChunked);
  // Transfer-Encoding stands last, after the forwarded headers: it is the proxy's own line,
  // written for the chunked framing, and the client's copy is gone.
  EXPECT_EQ(proxy::backend_request_head(*req, {"::1", "http"}, "b"),
            "POST /form HTTP/1.1\r\nHost: example.org\r\nAccept: text/html\r\n"
            "X-Forwarded-For: ::1\r\nX-Forwarded-Proto: http\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  FieldList twice = {{"Host", "a"}, {"Host", "b"}};
  EXPECT_FALSE(proxy::request_from_http1("GET", "/", twice, false, &error).has_value());
}

// Of the thirteen backend fields four remain. The hop-by-hop ones go, with X-Private because
// Connection names it, and so does X-Associated-Content. Names turn lower case, the spaces around
// "Accept-Encoding" are trimmed, and the two cookies stay separate entries in their order.
TEST(ProxyResponse, StatusLineAndHeadersBecomeSpdyHeaders) {
  proxy::BackendResponseHead head;
  head.status = 404;
  head.reason = "Not Found";
  head.http_minor = 0;
  head.headers = {{"Content-Type", "text/html"},
                  {"Set-Cookie", "a=1"},
                  {"Connection", "close, X-Private"},
                  {"X-Private", "p"},
                  {"Keep-Alive", "timeout=5"},
                  {"Transfer-Encoding", "chunked"},
                  {"Set-Cookie", "b=2"},
                  {"X-Associated-Content", "\"/a.css\""},
                  {"Trailer", "x"},
                  {"Upgrade", "h2c"},
                  {"Proxy-Connection", "x"},
                  {"TE", "x"},
                  {"Vary", " Accept-Encoding "}};
  // http_minor 0 is what makes the version HTTP/1.0 here.
  FieldList want = {{":status", "404 Not Found"}, {":version", "HTTP/1.0"},
                    {"content-type", "text/html"}, {"set-cookie", "a=1"},
                    {"set-cookie", "b=2"},          {"vary", "Accept-Encoding"}};
  EXPECT_EQ(proxy::spdy_response_headers(head), want);
  // A front end's head gets the same fields, moved out of the head (one
  // as the parser reports it: lower-case names, trimmed values).
  {
    // Works on a copy, because the fields are moved out and head is used again below.
    proxy::BackendResponseHead taken = head;
    for (auto &[name, value] : taken.headers) {
      for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      // Neither erase can go wrong on a blank value: the first finds npos and clears the string,
      // and the second then computes npos + 1, which wraps to 0.
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of(' ') + 1);
    }
    progs::HeaderList h;
    proxy::take_response_fields(taken, &h);
    FieldList got;
    // nv() is a flat array of name, value, name, value, ended by a null, hence the step of two.
    for (const char **nv = h.nv(); *nv != nullptr; nv += 2) got.emplace_back(nv[0], nv[1]);
    // The first two wanted entries, :status and :version, are skipped, as this path hands over
    // only the header fields.
    EXPECT_EQ(got, FieldList(want.begin() + 2, want.end()));
  }
  // With no reason from the backend a standard phrase is filled in for 502; 599 has none, so the
  // number stands alone without a trailing space.
  head.reason.clear();
  head.status = 502;
  EXPECT_EQ(proxy::spdy_response_headers(head)[0].second, "502 Bad Gateway");
  head.status = 599;
  EXPECT_EQ(proxy::spdy_response_headers(head)[0].second, "599");
}

// Paths come out in order of first appearance and only once, so the second /style.css adds
// nothing. "img/logo.png" is resolved against the page's directory /dir/, and a quoted rel list
// counts if preload is one of its words. Dropped are rel=stylesheet, nopush, other hosts (also
// when written as //host) and the http URL on an https page. In X-Associated-Content the quotes
// and the ":1" suffix are optional and do not reach the path.
TEST(ProxyPush, LinkPreloadAndAssociatedContentOnTheSameOriginOnly) {
  FieldList h = {
      {"Link", "</style.css>; rel=preload; as=style, <https://example.org/app.js>; rel=preload"},
      {"link", "</other.css>; rel=stylesheet, </np.css>; rel=preload; nopush"},
      {"Link", "<https://cdn.example.net/x.js>; rel=preload, <//cdn.example.net/y.js>; rel=preload"},
      {"Link", "<img/logo.png>; rel=\"preload prefetch\", </style.css>; rel=preload"},
      {"X-Associated-Content", "\"https://example.org/a1.js\":1, \"/a2.js\", /a3.js:2"},
      {"X-Associated-Content", "\"http://example.org/wrong-scheme.js\""},
  };
  std::vector<std::string> want = {"/style.css", "/app.js",     "/dir/img/logo.png",
                                   "/a1.js",     "/a2.js",      "/a3.js"};
  EXPECT_EQ(proxy::push_paths(h, "https", "example.org", "/dir/page.html?x=1"), want);
  // Nothing for a response that names only itself or nothing usable.
  FieldList self = {{"Link", "</dir/page.html?x=1>; rel=preload"}, {"Link", "garbage"},
                    {"Link", "<>; rel=preload"}, {"Link", "</a b>; rel=preload"}};
  EXPECT_TRUE(proxy::push_paths(self, "https", "example.org", "/dir/page.html?x=1").empty());
}

TEST(ProxyBackendUrl, AcceptsHttpHostPortOnly) {
  std::string error;
  auto t = proxy::parse_backend_url("http://127.0.0.1:8080", &error);
  ASSERT_TRUE(t.has_value()) << error;
  EXPECT_EQ(t->host, "127.0.0.1");
  EXPECT_EQ(t->port, 8080);
  EXPECT_EQ(t->authority, "127.0.0.1:8080");
  // A lone trailing slash is accepted, whereas "/path" and "/?q" below are refused. The brackets
  // are removed from host, but authority keeps them so that the address's colons stay apart from
  // the port's.
  t = proxy::parse_backend_url("http://[::1]:81/", &error);
  ASSERT_TRUE(t.has_value()) << error;
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->authority, "[::1]:81");
  t = proxy::parse_backend_url("http://app.internal", &error);
  ASSERT_TRUE(t.has_value()) << error;
  EXPECT_EQ(t->port, 80);
  for (const char *bad : {"https://h:1", "h:80", "http://h:1/path", "http://h:1/?q",
                          "http://u@h:1", "http://h:0", "", "http://"}) {
    EXPECT_FALSE(proxy::parse_backend_url(bad, &error).has_value()) << bad;
  }
}

// A null problem means the head may be passed on. The first row marks the border: tab and bytes
// from 0x80 up are allowed in a value, while 0x01, DEL, CR and NUL are not.
TEST(ProxyResponse, HeadsTheClientWouldRefuseAreNamed) {
  struct Case {
    std::string reason;
    proxy::FieldList headers;
    const char *problem;
  };
  const std::vector<Case> cases = {
      {"OK", {{"X-A", "tab\tand \x80\xff high bytes"}}, nullptr},
      {"", {}, nullptr},
      {std::string("O\x01K"), {}, "control-byte-in-reason"},
      {"OK\x7f", {}, "control-byte-in-reason"},
      {"OK", {{"X-A", "a\rb"}}, "control-byte-in-header"},
      {"OK", {{"X-A", std::string("a\0b", 3)}}, "control-byte-in-header"},
      {"OK", {{"X A", "1"}}, "bad-header-name"},
      {"OK", {{"", "1"}}, "bad-header-name"},
  };
  for (const Case &c : cases) {
    proxy::BackendResponseHead h;
    h.status = 200;
    h.reason = c.reason;
    h.headers = c.headers;
    const char *got = proxy::response_head_problem(h);
    // Both sides become strings so that the text is compared and not the pointers, with "ok"
    // standing for null, which std::string must not be built from.
    EXPECT_EQ(got == nullptr ? std::string("ok") : std::string(got),
              c.problem == nullptr ? std::string("ok") : std::string(c.problem))
        << c.reason;
  }
}

}  // namespace
