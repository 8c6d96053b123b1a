// SPDX-License-Identifier: MIT
// quilex-kube-stream's caller checks on their own: token files, the
// Authorization header, and port lists.  Client certificates need a TLS
// handshake; the end-to-end tests cover them with kubectl.
#include "kube_auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Exercises kube::Access through its public calls: a table of tokens is loaded from a file, header
// text is handed to authenticate, and the returned Caller is compared field by field and in its
// logged form. TokenFile puts the table on disk under a unique name and removes it when it goes
// out of scope, so it has to stay alive until load_tokens has read it. The first argument of
// authenticate is null throughout, which leaves the header alone to decide. Port lists are tested
// on Access objects that hold no tokens.
class TokenFile {
 public:
  explicit TokenFile(const std::string &text) {
    // This must be a writable array and not a pointer to a literal, because mkstemp replaces the
    // six X characters in place with the name it chose.
    char tmpl[] = "/tmp/quilex-kube-tokens-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    // Only the unique name is needed from here on, since the stream below opens the file again by
    // its path.
    if (fd >= 0) close(fd);
    path_ = tmpl;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before a test loads it.
    std::ofstream(path_) << text;
  }
  ~TokenFile() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST(KubeAuth, TokenFiles) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"t1,alice\n", true},
      {"t1,alice", true},                               // no final newline
      {"# comment\n\n  t1 , alice \r\nt2,bob,1001,\"devs,ops\"\n", true},
      {"\"t1\",\"alice\"\n", true},                      // quoted fields
      {"", false},                                      // no token
      {"# only a comment\n", false},
      {"t1\n", false},                                  // no user
      {"t1,\n", false},
      {",alice\n", false},                              // no token
      {"t 1,alice\n", false},                           // a space inside
      {"t\x01,alice\n", false},                         // a control character
      {"t1,alice\nt1,bob\n", false},                    // the same token twice
  };
  for (const Case &c : cases) {
    TokenFile f(c.text);
    // A new Access for each row, so that tokens loaded by an earlier row cannot make
    // checks_callers true for a file that failed.
    kube::Access a;
    EXPECT_EQ(a.load_tokens(f.path()), c.ok) << c.text;
    // A file that fails leaves nothing loaded.
    EXPECT_EQ(a.checks_callers(), c.ok) << c.text;
  }
  kube::Access a;
  EXPECT_FALSE(a.load_tokens("/nonexistent/quilex-tokens"));
}

TEST(KubeAuth, AuthorizationHeader) {
  TokenFile f("# token,user\nsecret-1,alice\nsecret-2,bob,1001\n");
  kube::Access a;
  ASSERT_TRUE(a.load_tokens(f.path()));
  // The comment line in the file is not counted as a token.
  ASSERT_EQ(a.token_count(), 2u);
  struct Case {
    // Lets the table tell a missing header from an empty one; both must be refused with "no
    // credentials".
    std::optional<std::string> header;
    // Set when the request carried more than one Authorization header. It outweighs a valid token:
    // "Bearer secret-1" is refused when this is true.
    bool several;
    const char *user;  // nullptr: refused
    const char *reason;
  } cases[] = {
      {"Bearer secret-1", false, "alice", ""},
      {"Bearer secret-2", false, "bob", ""},
      {"bearer secret-2", false, "bob", ""},           // the scheme in any case
      {"BEARER   secret-1  ", false, "alice", ""},     // spaces around the token
      {"Bearer secret-1", true, nullptr, "more than one Authorization header"},
      {"Bearer secret-3", false, nullptr, "unknown bearer token"},
      {"Bearer secret-", false, nullptr, "unknown bearer token"},   // a prefix
      {"Bearer secret-10", false, nullptr, "unknown bearer token"}, // longer
      {"Bearer secret-1 x", false, nullptr, "unknown bearer token"},
      {"Bearer", false, nullptr, "an Authorization header other than \"Bearer TOKEN\""},
      {"Bearer ", false, nullptr, "an Authorization header other than \"Bearer TOKEN\""},
      {"Basic YWxpY2U6", false, nullptr, "an Authorization header other than \"Bearer TOKEN\""},
      {"secret-1", false, nullptr, "an Authorization header other than \"Bearer TOKEN\""},
      {"", false, nullptr, "no credentials"},
      {std::nullopt, false, nullptr, "no credentials"},
  };
  for (const Case &c : cases) {
    // The view points into the string held by the table row, which outlives the call to
    // authenticate.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    kube::Caller who = a.authenticate(nullptr, h, c.several);
    const std::string label = c.header.value_or("(none)");
    EXPECT_EQ(who.ok, c.user != nullptr) << label;
    if (c.user != nullptr) {
      EXPECT_EQ(who.user, c.user) << label;
      EXPECT_EQ(who.describe(), std::string(" (user \"") + c.user + "\", bearer token)");
    } else {
      EXPECT_EQ(who.reason, c.reason) << label;
      EXPECT_EQ(who.describe(), std::string(" (refused: ") + c.reason + ")");
    }
  }
}

TEST(KubeAuth, LoggedNamesStayOnTheirLine) {
  // The name holds a double quote and the control characters 0x01 and 0x7f. The file still loads,
  // although a control character in the token itself makes loading fail in the TokenFiles table.
  TokenFile f("t2,b\"o\x01\x7f\n");
  kube::Access a;
  ASSERT_TRUE(a.load_tokens(f.path()));
  kube::Caller who = a.authenticate(nullptr, std::string_view("Bearer t2"), false);
  ASSERT_TRUE(who.ok);
  EXPECT_EQ(who.user, "b\"o\x01\x7f");
  // Only the logged form is altered: the quote and both control characters each become a question
  // mark, while who.user keeps the original bytes.
  EXPECT_EQ(who.describe(), " (user \"b?o??\", bearer token)");
}

TEST(KubeAuth, NothingCheckedWithoutTokensOrCertificates) {
  kube::Access a;
  EXPECT_FALSE(a.checks_callers());
  for (const char *h : {"", "Bearer x", "Basic y"}) {
    kube::Caller who = a.authenticate(nullptr, std::string_view(h), false);
    EXPECT_TRUE(who.ok);
    EXPECT_EQ(who.describe(), "");
  }
  // Certificates trusted, no token file: a token has nothing to match.
  a.trust_client_certificates();
  // The same header that was accepted above is now refused, because trusting certificates turns
  // caller checks on.
  kube::Caller who = a.authenticate(nullptr, std::string_view("Bearer x"), false);
  EXPECT_FALSE(who.ok);
  EXPECT_EQ(who.reason, "a bearer token, and no --token-file to check it against");
}

TEST(KubeAuth, PortLists) {
  struct Case {
    const char *list;
    bool ok;
    // Probes on and just outside the limits: 8000-8099 includes both ends, so 8000 and 8099 pass
    // while 7999 and 8100 do not.
    std::vector<int> allowed, refused;
  } cases[] = {
      {"8080", true, {8080}, {8079, 8081, 80}},
      {"80,443", true, {80, 443}, {81, 442}},
      {"8000-8099,9090", true, {8000, 8050, 8099, 9090}, {7999, 8100, 9091}},
      {"1-65535", true, {1, 65535}, {}},
      {"80-80", true, {80}, {79, 81}},
      {"", false, {}, {}},
      {"0", false, {}, {}},
      {"65536", false, {}, {}},
      {"80-", false, {}, {}},
      {"-80", false, {}, {}},
      {"90-80", false, {}, {}},
      {"80,", false, {}, {}},
      {",80", false, {}, {}},
      {"80 ,81", false, {}, {}},
      {"http", false, {}, {}},
      {"123456", false, {}, {}},
  };
  for (const Case &c : cases) {
    kube::Access a;
    EXPECT_TRUE(a.port_allowed(22)) << "every port without a list";
    EXPECT_EQ(a.set_allowed_ports(c.list), c.ok) << c.list;
    // A rejected list must not take effect in part: "80," fails as a whole and does not leave a
    // restriction to port 80 behind.
    EXPECT_EQ(a.restricts_ports(), c.ok) << c.list;
    for (int p : c.allowed) EXPECT_TRUE(a.port_allowed(p)) << c.list << " " << p;
    for (int p : c.refused) EXPECT_FALSE(a.port_allowed(p)) << c.list << " " << p;
  }
}

}  // namespace
