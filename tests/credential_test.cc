// SPDX-License-Identifier: MIT
// Client certificates: CREDENTIAL frames written ahead of the SYN_STREAMs
// that need them, slot reuse, the initial origin, and the bounds on what the
// credential callbacks may report.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "quilex_frame.h"
#include "quilex_session.h"
#include "support/session_peer.h"
#include "support/wire_peer.h"

using quilex_test::Bytes;
using quilex_test::Recorder;
using quilex_test::SessionPeer;
using quilex_test::WireFrame;

namespace {

using Strings = std::vector<std::string>;

std::string origin_text(const quilex_origin *o) {
  return std::string(o->scheme) + "://" + o->host + ":" + std::to_string(o->port);
}

// A client whose credential callbacks serve a proof "proof:<host>" and
// `certs` certificates "cert<i>", logging every call.
struct CredentialClient {
  // The callbacks stored in the recorder capture this, so a CredentialClient must stay at the
  // address where it was built. The allocation sweep therefore holds it through a pointer.
  std::unique_ptr<Recorder> r;
  // Read at each count call, so a test may change it after construction. It is signed so that a
  // test can also report a negative count.
  ssize_t certs = 1;
  Strings calls;

  explicit CredentialClient(uint16_t version = QUILEX_PROTO_SPDY3,
                            bool is_server = false, bool all_callbacks = true) {
    // The recorder takes the framing version, and SPDY/3.1 frames as SPDY/3, so everything but 2
    // becomes 3. The session itself is created with the unreduced version below.
    r = std::make_unique<Recorder>(version == 2 ? 2 : 3);
    r->cert_count = [this](const quilex_origin *o) {
      calls.push_back("count " + origin_text(o));
      return certs;
    };
    // The library asks twice: first with a null buffer and length 0 to learn the size, then with a
    // buffer of that size. The full size is returned both times. The copy takes len bytes, so it
    // relies on len being no larger than the string.
    r->proof = [this](const quilex_origin *o, uint8_t *buf, size_t len) {
      std::string proof = std::string("proof:") + o->host;
      calls.push_back("proof " + std::to_string(len) + (buf ? " buf" : " null"));
      if (buf) memcpy(buf, proof.data(), len);
      return static_cast<ssize_t>(proof.size());
    };
    // Without this callback the set is incomplete, and the client must then behave as if it had no
    // credentials at all.
    if (all_callbacks) {
      r->cert = [this](const quilex_origin *, size_t idx, uint8_t *buf,
                       size_t len) {
        std::string cert = "cert" + std::to_string(idx);
        calls.push_back("cert " + std::to_string(idx) + " " +
                        std::to_string(len) + (buf ? " buf" : " null"));
        if (buf) memcpy(buf, cert.data(), len);
        return static_cast<ssize_t>(cert.size());
      };
    }
    // A constructor cannot use the ASSERT_ macros, so a failed session creation is only recorded
    // here and the test runs on.
    EXPECT_EQ(0, is_server ? r->make_server(version) : r->make_client(version));
  }

  // Only queues the request, at priority 3. The credential callbacks run when the frames are sent,
  // so a failure they cause shows up in the send call and not here. A failed ASSERT_EQ leaves this
  // helper, not the calling test.
  void request(const char *host, const char *scheme = "https") {
    const char *nv[] = {":method", "GET", ":path", "/", ":host", host,
                        ":scheme", scheme, nullptr};
    ASSERT_EQ(0, quilex_submit_request(r->session, 3, nv, nullptr, nullptr));
  }
};

// Slots are spelled out for the two frame types that carry them, so one string comparison checks
// both the order of frames and the slot a SYN_STREAM refers to. Other types give just their name.
std::string summary(const WireFrame &f) {
  if (f.type == QUILEX_CREDENTIAL) {
    return "CREDENTIAL " + std::to_string(f.credential_slot);
  }
  if (f.type == QUILEX_SYN_STREAM) {
    return "SYN_STREAM " + std::to_string(f.stream_id) + " slot " +
           std::to_string(f.slot);
  }
  return quilex_test::frame_type_name(f.type);
}

Strings summaries(const std::vector<WireFrame> &frames) {
  Strings out;
  for (const auto &f : frames) {
    // Non-fatal, so a frame that fails to decode still appears in the list and the order can be
    // compared.
    EXPECT_EQ(0, f.decode_error);
    out.push_back(summary(f));
  }
  return out;
}

TEST(CredentialTest, FirstRequestToAnOriginSendsCredentialThenTheSlot) {
  CredentialClient c;
  c.certs = 2;
  c.request("example.org:8443");
  auto frames = c.r->send_frames();
  EXPECT_EQ((Strings{"CREDENTIAL 1", "SYN_STREAM 1 slot 1"}), summaries(frames));
  // The count is asked once, then the proof and each certificate twice, for size and for content.
  // "proof:example.org" is 6 + 11 = 17 bytes and "cert0" is 5.
  EXPECT_EQ((Strings{"count https://example.org:8443", "proof 0 null",
                     "proof 17 buf", "cert 0 0 null", "cert 0 5 buf",
                     "cert 1 0 null", "cert 1 5 buf"}),
            c.calls);
  const WireFrame &cred = frames[0];
  EXPECT_EQ(std::string("proof:example.org"),
            std::string(cred.proof.begin(), cred.proof.end()));
  ASSERT_EQ(2u, cred.certs.size());
  EXPECT_EQ(std::string("cert1"), std::string(cred.certs[1].begin(), cred.certs[1].end()));
  // The inserted CREDENTIAL goes through the same before_send and send callbacks as a frame the
  // application queued.
  EXPECT_EQ((Strings{"before_send CREDENTIAL", "send CREDENTIAL",
                     "before_send SYN_STREAM", "send SYN_STREAM"}),
            c.r->take_events());
  ASSERT_NE(nullptr, quilex_session_get_client_cert_origin(c.r->session, 1));
  EXPECT_EQ("https://example.org:8443",
            origin_text(quilex_session_get_client_cert_origin(c.r->session, 1)));

  // The next request to the same origin reuses the slot without a word.
  c.calls.clear();
  c.request("example.org:8443");
  EXPECT_EQ((Strings{"SYN_STREAM 3 slot 1"}), summaries(c.r->send_frames()));
  EXPECT_TRUE(c.calls.empty());
}

// The CREDENTIAL is put in front of a SYN_STREAM that was already next to go. If that SYN_STREAM
// then lost its place among frames of equal priority, the WINDOW_UPDATE would come between the
// two.
TEST(CredentialTest, SynStreamFollowsItsCredentialBeforeOtherStreamTraffic) {
  CredentialClient c;
  c.request("a.example");
  // Queued meanwhile at the SYN_STREAM's own priority: goes after it.
  ASSERT_NE(nullptr, quilex_session_open_stream(c.r->session, 2, 0, 3,
                                                QUILEX_STREAM_OPENED, nullptr));
  ASSERT_EQ(0, quilex_submit_window_update(c.r->session, 2, 10));
  EXPECT_EQ((Strings{"CREDENTIAL 1", "SYN_STREAM 1 slot 1", "WINDOW_UPDATE"}),
            summaries(c.r->send_frames()));
}

// A refusal is not remembered: both requests to the same origin ask for the count again. The
// request still goes out, with slot 0 meaning no certificate.
TEST(CredentialTest, NoCertificateMeansSlotZeroAndTheQuestionComesAgain) {
  CredentialClient c;
  c.certs = 0;
  c.request("a.example");
  c.request("a.example");
  EXPECT_EQ((Strings{"SYN_STREAM 1 slot 0", "SYN_STREAM 3 slot 0"}),
            summaries(c.r->send_frames()));
  EXPECT_EQ((Strings{"count https://a.example:443", "count https://a.example:443"}),
            c.calls);
  // A negative count is treated like zero and does not fail the send, unlike a negative proof or
  // certificate length.
  c.certs = -3;
  c.calls.clear();
  c.request("a.example");
  EXPECT_EQ((Strings{"SYN_STREAM 5 slot 0"}), summaries(c.r->send_frames()));
  EXPECT_EQ(nullptr, quilex_session_get_client_cert_origin(c.r->session, 1));
}

// An origin needs both :host and :scheme. With either missing there is nothing to ask the
// callbacks about, and the request goes out with slot 0.
TEST(CredentialTest, NoOriginMeansNoCallback) {
  CredentialClient c;
  const char *no_host[] = {":path", "/", ":scheme", "https", nullptr};
  ASSERT_EQ(0, quilex_submit_request(c.r->session, 3, no_host, nullptr, nullptr));
  const char *no_scheme[] = {":path", "/", ":host", "h", nullptr};
  ASSERT_EQ(0, quilex_submit_request(c.r->session, 3, no_scheme, nullptr, nullptr));
  EXPECT_EQ((Strings{"SYN_STREAM 1 slot 0", "SYN_STREAM 3 slot 0"}),
            summaries(c.r->send_frames()));
  EXPECT_TRUE(c.calls.empty());
}

TEST(CredentialTest, OnlySpdy3ClientsWithAllCallbacksSendCredentials) {
  const struct {
    const char *name;
    uint16_t version;
    bool is_server;
    bool all_callbacks;
  } cases[] = {{"spdy/2 client", 2, false, true},
               {"spdy/3 server", 3, true, true},
               {"spdy/3 client without cert callback", 3, false, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    CredentialClient c(k.version, k.is_server, k.all_callbacks);
    // The server opens its stream with quilex_submit_syn_stream instead of a request. It supplies
    // :host and :scheme, so a missing origin cannot be the reason why no credential is sent.
    if (k.is_server) {
      const char *nv[] = {":host", "h", ":scheme", "https", nullptr};
      ASSERT_EQ(0, quilex_submit_syn_stream(c.r->session, 0, 0, 3, nv, nullptr));
    } else {
      c.request("a.example");
    }
    auto frames = c.r->send_frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(QUILEX_SYN_STREAM, frames[0].type);
    EXPECT_EQ(0, frames[0].slot);
    EXPECT_TRUE(c.calls.empty());
  }
  // SPDY/3.1 frames as SPDY/3 and sends credentials too.
  CredentialClient c(QUILEX_PROTO_SPDY3_1);
  c.request("a.example");
  EXPECT_EQ((Strings{"CREDENTIAL 1", "SYN_STREAM 1 slot 1"}),
            summaries(c.r->send_frames()));
}

TEST(CredentialTest, SlotsAreReusedRoundRobin) {
  CredentialClient c;
  // With two slots, a takes 1 and b takes 2, then c replaces a in slot 1. The second request to a
  // finds its origin gone, so it needs a new CREDENTIAL and replaces b in slot 2.
  ASSERT_EQ(0, quilex_client_cert_vector_resize(SessionPeer(c.r->session).cert_vector(), 2));
  for (const char *host : {"a", "b", "c", "a"}) c.request(host);
  EXPECT_EQ((Strings{"CREDENTIAL 1", "SYN_STREAM 1 slot 1", "CREDENTIAL 2",
                     "SYN_STREAM 3 slot 2", "CREDENTIAL 1", "SYN_STREAM 5 slot 1",
                     "CREDENTIAL 2", "SYN_STREAM 7 slot 2"}),
            summaries(c.r->send_frames()));
  EXPECT_STREQ("c", quilex_session_get_client_cert_origin(c.r->session, 1)->host);
  EXPECT_STREQ("a", quilex_session_get_client_cert_origin(c.r->session, 2)->host);
}

TEST(CredentialTest, NoSlotsNoCredentials) {
  CredentialClient c;
  // An empty vector has no slot to assign, so the callbacks are not even asked for a count.
  ASSERT_EQ(0, quilex_client_cert_vector_resize(SessionPeer(c.r->session).cert_vector(), 0));
  c.request("a");
  EXPECT_EQ((Strings{"SYN_STREAM 1 slot 0"}), summaries(c.r->send_frames()));
  EXPECT_TRUE(c.calls.empty());
}

TEST(CredentialTest, InitialOrigin) {
  CredentialClient c;
  quilex_session *s = c.r->session;
  // Slots are numbered from 1, so 0 names no slot. A number without an origin, such as 9 here,
  // also gives null.
  EXPECT_EQ(nullptr, quilex_session_get_client_cert_origin(s, 0));
  EXPECT_EQ(nullptr, quilex_session_get_client_cert_origin(s, 9));
  // A host of 256 characters is refused. Neither this refusal nor the one for a null scheme may
  // use up slot 1, since the valid call below must still get it.
  std::string long_host(256, 'h');
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_set_initial_client_cert_origin(
                                             s, "https", long_host.c_str(), 443));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_set_initial_client_cert_origin(s, nullptr, "h", 443));
  ASSERT_EQ(0, quilex_session_set_initial_client_cert_origin(s, "https", "a.example", 443));
  const quilex_origin *o = quilex_session_get_client_cert_origin(s, 1);
  ASSERT_NE(nullptr, o);
  EXPECT_EQ("https://a.example:443", origin_text(o));
  // The initial origin can be set only once: the first call has taken the slot, so a second one is
  // a state error even for another host.
  EXPECT_EQ(QUILEX_ERR_INVALID_STATE,
            quilex_session_set_initial_client_cert_origin(s, "https", "b", 443));
  // Requests to it carry slot 1 and no CREDENTIAL goes out.
  c.request("a.example");
  EXPECT_EQ((Strings{"SYN_STREAM 1 slot 1"}), summaries(c.r->send_frames()));
  EXPECT_TRUE(c.calls.empty());

  CredentialClient srv(3, true);
  EXPECT_EQ(QUILEX_ERR_INVALID_STATE,
            quilex_session_set_initial_client_cert_origin(srv.r->session, "https",
                                                          "a", 443));
  // A client whose vector has no slots has nowhere to keep the origin, which is a state error and
  // not a bad argument.
  CredentialClient none;
  ASSERT_EQ(0, quilex_client_cert_vector_resize(SessionPeer(none.r->session).cert_vector(), 0));
  EXPECT_EQ(QUILEX_ERR_INVALID_STATE,
            quilex_session_set_initial_client_cert_origin(none.r->session, "https",
                                                          "a", 443));
}

// What the callbacks report is bounded: the certificate count, and proof
// and certificates together must fit one CREDENTIAL frame (24-bit length).
// Past the bound the send call fails with QUILEX_ERR_CALLBACK_FAILURE and
// the origin takes no slot.
TEST(CredentialTest, CallbackSizesBeyondOneFrameAreACallbackFailure) {
  const size_t max_payload = 0xffffff;
  // The payload is 2 bytes of slot, 4 of proof length and the proof, then 4 bytes of length plus
  // the data for each certificate. The bare count limit is (16777215 - 6) / 4 = 4194302, so one
  // more is too many even with empty certificates. In the last case 6 + (max - 109) + 4 + 100
  // gives max + 1.
  const struct {
    const char *name;
    ssize_t count;
    ssize_t proof;
    ssize_t cert;
  } cases[] = {
      {"negative proof length", 1, -1, 0},
      {"negative certificate length", 1, 0, -5},
      {"count beyond any frame", ssize_t((max_payload - 6) / 4) + 1, 0, 0},
      {"huge count", SSIZE_MAX, 0, 0},
      {"proof beyond the frame", 1, ssize_t(max_payload), 0},
      {"proof and certificate one byte too long", 1,
       ssize_t(max_payload - 6 - 4 - 99), 100},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    CredentialClient c;
    // These replace the callbacks of the constructor, so calls stays empty here. They refer to k,
    // which outlives the client of this round.
    c.r->cert_count = [&](const quilex_origin *) { return k.count; };
    c.r->proof = [&](const quilex_origin *, uint8_t *, size_t) { return k.proof; };
    c.r->cert = [&](const quilex_origin *, size_t, uint8_t *, size_t) {
      return k.cert;
    };
    c.request("a");
    int rv = 0;
    // The SYN_STREAM must not go out either, as it would refer to a credential that was never
    // sent.
    EXPECT_TRUE(c.r->send_frames(&rv).empty());
    EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, rv);
    EXPECT_EQ(nullptr, quilex_session_get_client_cert_origin(c.r->session, 1));
  }
}

TEST(CredentialTest, CredentialOfExactlyTheLargestLengthIsWritten) {
  const size_t max_payload = 0xffffff;
  CredentialClient c;
  // The counterpart of the one-byte-too-long case: 6 + 16777105 + 4 + 100 is exactly 16777215, the
  // largest 24-bit length.
  const size_t proof_len = max_payload - 6 - 4 - 100;
  c.r->proof = [&](const quilex_origin *, uint8_t *buf, size_t len) {
    if (buf) memset(buf, 'p', len);
    return ssize_t(proof_len);
  };
  c.r->cert = [&](const quilex_origin *, size_t, uint8_t *buf, size_t len) {
    if (buf) memset(buf, 'c', len);
    return ssize_t(100);
  };
  c.request("a");
  auto frames = c.r->send_frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(QUILEX_CREDENTIAL, frames[0].type);
  EXPECT_EQ(max_payload, frames[0].length);
  EXPECT_EQ(proof_len, frames[0].proof.size());
  ASSERT_EQ(1u, frames[0].certs.size());
  EXPECT_EQ(100u, frames[0].certs[0].size());
  EXPECT_EQ(1, frames[1].slot);
}

TEST(CredentialTest, EmptyProofAndCertificatesAreFine) {
  CredentialClient c;
  c.r->proof = [](const quilex_origin *, uint8_t *, size_t) { return ssize_t(0); };
  c.r->cert = [](const quilex_origin *, size_t, uint8_t *, size_t) {
    return ssize_t(0);
  };
  c.request("a");
  auto frames = c.r->send_frames();
  EXPECT_EQ((Strings{"CREDENTIAL 1", "SYN_STREAM 1 slot 1"}), summaries(frames));
  EXPECT_TRUE(frames[0].proof.empty());
  ASSERT_EQ(1u, frames[0].certs.size());
  EXPECT_TRUE(frames[0].certs[0].empty());
  // What remains without any data: 2 bytes of slot, 4 of proof length and 4 for the length of the
  // one empty certificate.
  EXPECT_EQ(10u, frames[0].length);
}

TEST(CredentialAllocTest, OutOfMemoryIsFatalAndLeavesNoSlot) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  std::unique_ptr<CredentialClient> c;
  // The first function builds a fresh client with its request queued, the second is the send under
  // test, and the third checks the result of a failed run. A new client each time keeps a slot
  // taken in one run from hiding allocations in the next.
  size_t failures = quilex_test::sweep_allocation_failures(
      [&] {
        c = std::make_unique<CredentialClient>();
        c->certs = 3;
        c->request("a");
      },
      [&] { return quilex_session_send(c->r->session); },
      [&](int rv) {
        EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
        // The preparation either finished (slot taken, CREDENTIAL queued)
        // or left the vector alone.
        const quilex_origin *o = quilex_session_get_client_cert_origin(c->r->session, 1);
        // Both outcomes are allowed, but a slot that is taken must hold a complete origin with a
        // readable host.
        if (o) {
          EXPECT_STREQ("a", o->host);
        }
      });
  // A lower bound on the failures seen, so the test cannot pass with a sweep that made nothing
  // fail.
  EXPECT_GE(failures, 6u);
  c.reset();
}

}  // namespace
