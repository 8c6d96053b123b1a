// SPDX-License-Identifier: MIT
/*
 * quilex: a SPDY/2, SPDY/3 and SPDY/3.1 protocol engine.
 *
 * This is the header applications include.  It is plain C (C11 or later, or
 * C++) and declares the protocol constants, error codes, frame records, the
 * callbacks table and the session, submission, NPN and gzip functions.
 *
 * General contract:
 *  - Every fallible function returns an int (or ssize_t): 0 or a non-negative
 *    count on success, a negative QUILEX_ERR_* code on failure.  Codes below
 *    QUILEX_ERR_FATAL are fatal: after one, only quilex_session_del() may be
 *    called on the session.
 *  - The library never touches a socket.  Bytes leave through send_callback
 *    and arrive through recv_callback or quilex_session_mem_recv().
 *  - Callbacks run synchronously inside the library call that caused them and
 *    always get the session first and the session's user_data last.  Frame
 *    records handed to callbacks are valid during the call only.  A callback
 *    must not delete the session.
 *  - A session is used from one thread at a time; sessions are independent.
 *  - What the application passes to a submission call stays the
 *    application's: the call copies what it keeps.
 */
#ifndef QUILEX_H
#define QUILEX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h> /* ssize_t */

#include <quilex/quilex_export.h>
#include <quilex/quilex_version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Error codes                                                              */
/* ------------------------------------------------------------------------ */

enum {
  QUILEX_ERR_INVALID_ARGUMENT = -501,
  QUILEX_ERR_ZLIB = -502,
  QUILEX_ERR_UNSUPPORTED_VERSION = -503,
  /* Returned by the application's send/recv callbacks, never by the library. */
  QUILEX_ERR_WOULD_BLOCK = -504,
  QUILEX_ERR_PROTOCOL = -505,
  QUILEX_ERR_INVALID_FRAME = -506,
  QUILEX_ERR_EOF = -507,
  /* Returned by a data provider that has no data yet. */
  QUILEX_ERR_DEFERRED = -508,
  QUILEX_ERR_NO_STREAM_ID = -509,
  QUILEX_ERR_STREAM_CLOSED = -510,
  QUILEX_ERR_STREAM_CLOSING = -511,
  QUILEX_ERR_STREAM_SEND_CLOSED = -512,
  QUILEX_ERR_INVALID_STREAM_ID = -513,
  QUILEX_ERR_INVALID_STREAM_STATE = -514,
  QUILEX_ERR_DATA_ALREADY_DEFERRED = -515,
  QUILEX_ERR_SYN_STREAM_NOT_ALLOWED = -516,
  QUILEX_ERR_GOAWAY_ALREADY_SENT = -517,
  QUILEX_ERR_INVALID_HEADER_BLOCK = -518,
  QUILEX_ERR_INVALID_STATE = -519,
  QUILEX_ERR_GZIP = -520,
  /* Returned by a data provider to fail only its own stream. */
  QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE = -521,
  QUILEX_ERR_FRAME_TOO_LARGE = -522,
  /* Codes less than this one are fatal.  -900 itself is not an error code. */
  QUILEX_ERR_FATAL = -900,
  QUILEX_ERR_NO_MEMORY = -901,
  QUILEX_ERR_CALLBACK_FAILURE = -902
};

/* The message of an error code: a static string, never to be freed.  0 gives
 * "Success", an unknown value "Unknown error code". */
QUILEX_EXTERN const char *quilex_strerror(int error_code);

/* ------------------------------------------------------------------------ */
/* Protocol constants                                                       */
/* ------------------------------------------------------------------------ */

/* Protocol versions taken by the session constructors.  SPDY/3.1 frames
 * exactly like SPDY/3 (framing version 3) and adds a connection window. */
enum {
  QUILEX_PROTO_SPDY2 = 2,
  QUILEX_PROTO_SPDY3 = 3,
  QUILEX_PROTO_SPDY3_1 = 4
};

typedef enum {
  QUILEX_SYN_STREAM = 1,
  QUILEX_SYN_REPLY = 2,
  QUILEX_RST_STREAM = 3,
  QUILEX_SETTINGS = 4,
  QUILEX_NOOP = 5,
  QUILEX_PING = 6,
  QUILEX_GOAWAY = 7,
  QUILEX_HEADERS = 8,
  QUILEX_WINDOW_UPDATE = 9,
  QUILEX_CREDENTIAL = 10
} quilex_frame_type;

typedef enum {
  QUILEX_FLAG_NONE = 0,
  QUILEX_FLAG_FIN = 0x01,
  QUILEX_FLAG_UNIDIRECTIONAL = 0x02
} quilex_flag;

typedef enum {
  QUILEX_FLAG_SETTINGS_NONE = 0,
  QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS = 0x01
} quilex_settings_flag;

typedef enum {
  QUILEX_ID_FLAG_SETTINGS_NONE = 0,
  QUILEX_FLAG_SETTINGS_PERSIST_VALUE = 0x01,
  QUILEX_FLAG_SETTINGS_PERSISTED = 0x02
} quilex_settings_id_flag;

/* RST_STREAM status codes; 8 to 11 exist in SPDY/3 only. */
typedef enum {
  QUILEX_OK = 0,
  QUILEX_PROTOCOL_ERROR = 1,
  QUILEX_INVALID_STREAM = 2,
  QUILEX_REFUSED_STREAM = 3,
  QUILEX_UNSUPPORTED_VERSION = 4,
  QUILEX_CANCEL = 5,
  QUILEX_INTERNAL_ERROR = 6,
  QUILEX_FLOW_CONTROL_ERROR = 7,
  QUILEX_STREAM_IN_USE = 8,
  QUILEX_STREAM_ALREADY_CLOSED = 9,
  QUILEX_INVALID_CREDENTIALS = 10,
  QUILEX_FRAME_TOO_LARGE = 11
} quilex_status_code;

/* GOAWAY status codes (SPDY/3 only; a SPDY/2 GOAWAY carries no status). */
typedef enum {
  QUILEX_GOAWAY_OK = 0,
  QUILEX_GOAWAY_PROTOCOL_ERROR = 1,
  QUILEX_GOAWAY_INTERNAL_ERROR = 2
} quilex_goaway_status_code;

typedef enum {
  QUILEX_SETTINGS_UPLOAD_BANDWIDTH = 1,
  QUILEX_SETTINGS_DOWNLOAD_BANDWIDTH = 2,
  QUILEX_SETTINGS_ROUND_TRIP_TIME = 3,
  QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS = 4,
  QUILEX_SETTINGS_CURRENT_CWND = 5,
  QUILEX_SETTINGS_DOWNLOAD_RETRANS_RATE = 6,
  QUILEX_SETTINGS_INITIAL_WINDOW_SIZE = 7,
  QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE = 8,
  /* The highest identifier the library knows. */
  QUILEX_SETTINGS_MAX = 8
} quilex_settings_id;

/* Options of quilex_session_set_option(). */
typedef enum {
  QUILEX_OPT_MANUAL_WINDOW_UPDATE = 1,
  QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER = 2,
  QUILEX_OPT_MANUAL_CONSUME = 3,
  /* Nonzero: for peers without flow control.  Some SPDY/3 stacks (the Go
   * stream library under container tooling among them) keep no windows:
   * they never send WINDOW_UPDATE and ignore ours.  With this option the
   * session treats the peer's stream and connection send windows as
   * unlimited, so DATA is never held back waiting for a WINDOW_UPDATE that
   * will not come, and it does not police the peer's use of the receive
   * windows either.  The application must then bound what it buffers
   * itself (for example by not reading its transport while the data it
   * holds is large).  Set it before the first DATA is submitted; zero
   * turns the windows back on. */
  QUILEX_OPT_UNLIMITED_PEER_WINDOW = 5
} quilex_opt;

/* ------------------------------------------------------------------------ */
/* Frame records                                                            */
/* ------------------------------------------------------------------------ */

/* Header array ("nv"): a NULL-terminated array of NUL-terminated strings,
 * names and values alternating.  A header with several values appears as
 * several pairs with the same name; on the wire the library joins them into
 * one value separated by NUL bytes, and splits them again on receipt.  Arrays
 * the library hands out have lower-case names, sorted, with the values of
 * one name adjacent and in the order they were sent. */

typedef struct {
  uint16_t version; /* framing version, 2 or 3 */
  uint16_t type;    /* quilex_frame_type */
  uint8_t flags;
  int32_t length; /* payload length (24 bits on the wire) */
} quilex_control_header;

typedef struct {
  quilex_control_header hd;
  int32_t stream_id;
  int32_t assoc_stream_id;
  uint8_t pri;
  uint8_t slot; /* CREDENTIAL slot, SPDY/3 only */
  char **nv;    /* owned by the record */
} quilex_syn_stream;

typedef struct {
  quilex_control_header hd;
  int32_t stream_id;
  char **nv;
} quilex_syn_reply;

typedef struct {
  quilex_control_header hd;
  int32_t stream_id;
  char **nv;
} quilex_headers;

typedef struct {
  quilex_control_header hd;
  int32_t stream_id;
  uint32_t status_code;
} quilex_rst_stream;

typedef struct {
  int32_t settings_id;
  uint8_t flags;
  uint32_t value;
} quilex_settings_entry;

typedef struct {
  quilex_control_header hd;
  size_t niv;
  quilex_settings_entry *iv; /* owned */
} quilex_settings;

typedef struct {
  quilex_control_header hd;
  uint32_t unique_id;
} quilex_ping;

typedef struct {
  quilex_control_header hd;
  int32_t last_good_stream_id;
  uint32_t status_code; /* SPDY/3 only, 0 in a SPDY/2 record */
} quilex_goaway;

typedef struct {
  quilex_control_header hd;
  int32_t stream_id;
  int32_t delta_window_size;
} quilex_window_update;

typedef struct {
  uint8_t *data;
  size_t length;
} quilex_blob;

typedef struct {
  quilex_control_header hd;
  uint16_t slot;
  quilex_blob proof;   /* bytes owned */
  quilex_blob *certs;  /* array and bytes owned */
  size_t ncerts;
} quilex_credential;

typedef struct {
  quilex_control_header hd;
} quilex_frame_common;

typedef union {
  quilex_frame_common common;
  quilex_syn_stream syn_stream;
  quilex_syn_reply syn_reply;
  quilex_rst_stream rst_stream;
  quilex_settings settings;
  quilex_ping ping;
  quilex_goaway goaway;
  quilex_headers headers;
  quilex_window_update window_update;
  quilex_credential credential;
} quilex_frame;

typedef struct quilex_session quilex_session;

/* One pointer-sized value of the application's; never interpreted. */
typedef union {
  int fd;
  void *ptr;
} quilex_data_source;

/*
 * Produces DATA payload for stream_id: writes at most length bytes at buf and
 * returns their number, setting *eof nonzero with the last bytes.  May return
 * QUILEX_ERR_DEFERRED (nothing now; resume with quilex_session_resume_data)
 * or QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE (reset only this stream).  Any
 * other negative value, or more than length, is a fatal callback failure.
 * source points at the library's copy of the provider, so changes persist
 * between calls for the same DATA item.
 */
typedef ssize_t (*quilex_data_source_read_callback)(
    quilex_session *session, int32_t stream_id, uint8_t *buf, size_t length,
    int *eof, quilex_data_source *source, void *user_data);

typedef struct {
  quilex_data_source source;
  quilex_data_source_read_callback read_callback;
} quilex_data_provider;

/* An outgoing DATA item. */
typedef struct {
  quilex_data_provider provider;
  int32_t stream_id;
  uint8_t flags; /* QUILEX_FLAG_FIN or 0: whether the last frame ends the stream */
  uint8_t eof;   /* set by the send path when the provider reported the end */
} quilex_data;

/* ------------------------------------------------------------------------ */
/* Origins (client certificates, SPDY/3)                                    */
/* ------------------------------------------------------------------------ */

typedef struct {
  char scheme[256];
  char host[256];
  uint16_t port;
} quilex_origin;

/* Copies scheme and host (at most 255 characters each) and the port.  0, or
 * QUILEX_ERR_INVALID_ARGUMENT with the origin untouched. */
QUILEX_EXTERN int quilex_origin_set(quilex_origin *origin, const char *scheme,
                                    const char *host, uint16_t port);
/* 1 when scheme, host (byte for byte) and port are equal, else 0. */
QUILEX_EXTERN int quilex_origin_equal(const quilex_origin *lhs,
                                      const quilex_origin *rhs);
QUILEX_EXTERN const char *quilex_origin_get_scheme(const quilex_origin *origin);
QUILEX_EXTERN const char *quilex_origin_get_host(const quilex_origin *origin);
QUILEX_EXTERN uint16_t quilex_origin_get_port(const quilex_origin *origin);

/* ------------------------------------------------------------------------ */
/* Callbacks                                                                */
/* ------------------------------------------------------------------------ */

/* Writes up to length bytes to the transport; returns the number taken
 * (0..length; 0 makes the session offer the rest again at once), or
 * QUILEX_ERR_WOULD_BLOCK when nothing can be taken now: quilex_session_send
 * then returns 0 and its next call goes on at the first byte not taken.  Any
 * other negative value, or more than length, fails quilex_session_send with
 * QUILEX_ERR_CALLBACK_FAILURE.  data is valid during the call only; flags
 * is 0. */
typedef ssize_t (*quilex_send_callback)(quilex_session *session,
                                        const uint8_t *data, size_t length,
                                        int flags, void *user_data);
/* Reads up to length bytes; returns 1..length, 0 or QUILEX_ERR_WOULD_BLOCK
 * when nothing is available, QUILEX_ERR_EOF at the end of input. */
typedef ssize_t (*quilex_recv_callback)(quilex_session *session, uint8_t *buf,
                                        size_t length, int flags,
                                        void *user_data);
typedef void (*quilex_on_control_recv_callback)(quilex_session *session,
                                                int type,
                                                quilex_frame *frame,
                                                void *user_data);
typedef void (*quilex_on_invalid_control_recv_callback)(
    quilex_session *session, int type, quilex_frame *frame,
    uint32_t status_code, void *user_data);
/* data points into the caller's input; valid during the call only. */
typedef void (*quilex_on_data_chunk_recv_callback)(quilex_session *session,
                                                   uint8_t flags,
                                                   int32_t stream_id,
                                                   const uint8_t *data,
                                                   size_t len, void *user_data);
typedef void (*quilex_on_data_recv_callback)(quilex_session *session,
                                             uint8_t flags, int32_t stream_id,
                                             int32_t length, void *user_data);
/*
 * The send-side notifications below run inside quilex_session_send.  frame
 * is the library's record, valid during the call only; header arrays in it
 * carry SPDY/3 names (":host", ":path", ...) on every version, although a
 * SPDY/2 session writes SPDY/2 names.  They may submit frames, which join
 * the queues.
 *
 * before_control_send_callback: a control frame has been packed and its
 * first byte is about to be written.  A SYN_STREAM has its stream ID by now
 * and its stream is already open, so stream user data can be read or set.
 */
typedef void (*quilex_before_control_send_callback)(quilex_session *session,
                                                    int type,
                                                    quilex_frame *frame,
                                                    void *user_data);
/* A control frame has been completely written.  It runs before the frame
 * acts on its stream: a SYN_STREAM's stream becomes OPENING, FIN shuts the
 * stream for sending and an RST_STREAM closes its stream right after the
 * call. */
typedef void (*quilex_on_control_send_callback)(quilex_session *session,
                                                int type,
                                                quilex_frame *frame,
                                                void *user_data);
/* A queued control frame was dropped: error_code is the non-fatal reason
 * (QUILEX_ERR_STREAM_CLOSED, QUILEX_ERR_SYN_STREAM_NOT_ALLOWED,
 * QUILEX_ERR_FRAME_TOO_LARGE, ...).  WINDOW_UPDATE frames are dropped
 * without it. */
typedef void (*quilex_on_control_not_send_callback)(quilex_session *session,
                                                    int type,
                                                    quilex_frame *frame,
                                                    int error_code,
                                                    void *user_data);
/* A DATA frame of length payload bytes has been completely written; flags
 * holds QUILEX_FLAG_FIN on the frame that ended the stream, else 0. */
typedef void (*quilex_on_data_send_callback)(quilex_session *session,
                                             uint8_t flags, int32_t stream_id,
                                             int32_t length, void *user_data);
/* The stream is about to be removed; it is still findable during the call. */
typedef void (*quilex_on_stream_close_callback)(quilex_session *session,
                                                int32_t stream_id,
                                                uint32_t status_code,
                                                void *user_data);
typedef void (*quilex_on_request_recv_callback)(quilex_session *session,
                                                int32_t stream_id,
                                                void *user_data);
/*
 * Client certificates (a SPDY/3 client with all three set).  Before the
 * first SYN_STREAM to an origin that no CREDENTIAL slot holds yet, the
 * session asks for the number of certificates (0 or less: none, and the
 * request goes without; the question comes again for the next request), then
 * for the proof and for each certificate in index order.  Proof and
 * certificates are asked for twice: first with a NULL buffer and length 0,
 * returning the length; then with a buffer of exactly that length to fill.
 * origin is valid during the call only.  A negative length, or counts and
 * lengths that together cannot fit one CREDENTIAL frame (24-bit length),
 * fail quilex_session_send with QUILEX_ERR_CALLBACK_FAILURE; the origin then
 * takes no slot.
 */
typedef ssize_t (*quilex_get_credential_proof_callback)(quilex_session *session,
                                               const quilex_origin *origin,
                                               uint8_t *proof, size_t prooflen,
                                               void *user_data);
typedef ssize_t (*quilex_get_credential_cert_count_callback)(quilex_session *session,
                                                const quilex_origin *origin,
                                                void *user_data);
typedef ssize_t (*quilex_get_credential_cert_callback)(quilex_session *session,
                                              const quilex_origin *origin,
                                              size_t idx, uint8_t *cert,
                                              size_t certlen, void *user_data);
typedef void (*quilex_on_control_parse_error_callback)(
    quilex_session *session, int type, const uint8_t *head,
    size_t headlen, const uint8_t *payload, size_t payloadlen, int error_code,
    void *user_data);
typedef void (*quilex_on_unknown_control_recv_callback)(quilex_session *session,
                                                     const uint8_t *head,
                                                     size_t headlen,
                                                     const uint8_t *payload,
                                                     size_t payloadlen,
                                                     void *user_data);

/* The table is copied at session creation.  send_callback (for
 * quilex_session_send) and recv_callback (for quilex_session_recv) are called
 * without a check; every other slot may be NULL and is then skipped. */
typedef struct {
  quilex_send_callback send_callback;
  quilex_recv_callback recv_callback;
  quilex_on_control_recv_callback on_control_recv_callback;
  quilex_on_invalid_control_recv_callback on_invalid_control_recv_callback;
  quilex_on_data_chunk_recv_callback on_data_chunk_recv_callback;
  quilex_on_data_recv_callback on_data_recv_callback;
  quilex_before_control_send_callback before_control_send_callback;
  quilex_on_control_send_callback on_control_send_callback;
  quilex_on_control_not_send_callback on_control_not_send_callback;
  quilex_on_data_send_callback on_data_send_callback;
  quilex_on_stream_close_callback on_stream_close_callback;
  quilex_on_request_recv_callback on_request_recv_callback;
  quilex_get_credential_proof_callback get_credential_proof_callback;
  quilex_get_credential_cert_count_callback get_credential_cert_count_callback;
  quilex_get_credential_cert_callback get_credential_cert_callback;
  quilex_on_control_parse_error_callback on_control_parse_error_callback;
  quilex_on_unknown_control_recv_callback on_unknown_control_recv_callback;
} quilex_session_callbacks;

/* ------------------------------------------------------------------------ */
/* Sessions                                                                 */
/* ------------------------------------------------------------------------ */

/* Create a client (or server) session for protocol version 2, 3 or 4
 * (QUILEX_PROTO_*).  0 with *session_ptr set; QUILEX_ERR_UNSUPPORTED_VERSION,
 * QUILEX_ERR_NO_MEMORY or QUILEX_ERR_ZLIB otherwise (nothing is left
 * allocated).  The callbacks table is copied. */
QUILEX_EXTERN int quilex_session_client_new(
    quilex_session **session_ptr, uint16_t version,
    const quilex_session_callbacks *callbacks, void *user_data);
QUILEX_EXTERN int quilex_session_server_new(
    quilex_session **session_ptr, uint16_t version,
    const quilex_session_callbacks *callbacks, void *user_data);
/* Frees the session and all it holds without calling callbacks.  NULL is
 * accepted. */
QUILEX_EXTERN void quilex_session_del(quilex_session *session);
/* Sets an option (quilex_opt); value points at an int and optlen must be
 * sizeof(int).  0 or QUILEX_ERR_INVALID_ARGUMENT. */
QUILEX_EXTERN int quilex_session_set_option(quilex_session *session,
                                            int optname, const void *optval,
                                            size_t optlen);

/* Writes every frame that may be sent now through send_callback: frames by
 * priority, SYN_STREAMs only while fewer streams are open than the peer
 * allows, DATA in frames of at most 4096 payload bytes within the flow-control
 * windows.  Returns 0 when nothing more may be sent now or the transport
 * would block, or a fatal error (QUILEX_ERR_NO_MEMORY,
 * QUILEX_ERR_CALLBACK_FAILURE), after which the session must be deleted.  A
 * control frame that can no longer be sent is dropped and reported through
 * on_control_not_send_callback, DATA for a stream that can no longer send is
 * dropped silently, and the call goes on. */
QUILEX_EXTERN int quilex_session_send(quilex_session *session);
/* Reads through recv_callback and processes what arrives until it has
 * nothing more.  0, QUILEX_ERR_EOF, or a fatal error. */
QUILEX_EXTERN int quilex_session_recv(quilex_session *session);
/* Processes inlen bytes of input.  Returns inlen or a fatal error.  in is
 * read during the call only. */
QUILEX_EXTERN ssize_t quilex_session_mem_recv(quilex_session *session,
                                              const uint8_t *in, size_t inlen);
/* Puts a DATA item parked by QUILEX_ERR_DEFERRED back into the queue, in
 * the place it had.  0; QUILEX_ERR_INVALID_ARGUMENT when the stream is not
 * open or holds no such item (DATA waiting for a flow-control window comes
 * back by itself); QUILEX_ERR_NO_MEMORY. */
QUILEX_EXTERN int quilex_session_resume_data(quilex_session *session,
                                             int32_t stream_id);

/* 1 when the session still wants input / has output to write, else 0. */
QUILEX_EXTERN int quilex_session_want_read(quilex_session *session);
QUILEX_EXTERN int quilex_session_want_write(quilex_session *session);

QUILEX_EXTERN uint32_t quilex_session_get_next_unique_id(
    quilex_session *session);
QUILEX_EXTERN void *quilex_session_get_stream_user_data(
    quilex_session *session, int32_t stream_id);
QUILEX_EXTERN int quilex_session_set_stream_user_data(quilex_session *session,
                                                      int32_t stream_id,
                                                      void *stream_user_data);
QUILEX_EXTERN size_t quilex_session_get_outbound_queue_size(
    quilex_session *session);
QUILEX_EXTERN uint8_t quilex_session_get_pri_lowest(quilex_session *session);

/* Receive flow control. */
QUILEX_EXTERN int32_t quilex_session_get_recv_data_length(
    quilex_session *session);
QUILEX_EXTERN int32_t quilex_session_get_stream_recv_data_length(
    quilex_session *session, int32_t stream_id);
/* In manual-consume mode, tells the session that size bytes of stream_id's
 * DATA have been used, so window updates may be sent for them. */
QUILEX_EXTERN int quilex_session_consume(quilex_session *session,
                                         int32_t stream_id, size_t size);

/* Client certificates (SPDY/3). */
QUILEX_EXTERN int quilex_session_set_initial_client_cert_origin(
    quilex_session *session, const char *scheme, const char *host,
    uint16_t port);
QUILEX_EXTERN const quilex_origin *quilex_session_get_client_cert_origin(
    quilex_session *session, size_t slot);

/* ------------------------------------------------------------------------ */
/* Submission                                                               */
/* ------------------------------------------------------------------------ */

/* Each queues a frame and returns 0, or a negative error with nothing
 * queued.  Header arrays and providers are copied. */
QUILEX_EXTERN int quilex_submit_request(quilex_session *session, uint8_t pri,
                                        const char **nv,
                                        const quilex_data_provider *data_prd,
                                        void *stream_user_data);
QUILEX_EXTERN int quilex_submit_syn_stream(quilex_session *session,
                                           uint8_t flags,
                                           int32_t assoc_stream_id,
                                           uint8_t pri, const char **nv,
                                           void *stream_user_data);
QUILEX_EXTERN int quilex_submit_response(quilex_session *session,
                                         int32_t stream_id, const char **nv,
                                         const quilex_data_provider *data_prd);
QUILEX_EXTERN int quilex_submit_syn_reply(quilex_session *session,
                                          uint8_t flags, int32_t stream_id,
                                          const char **nv);
QUILEX_EXTERN int quilex_submit_headers(quilex_session *session, uint8_t flags,
                                        int32_t stream_id, const char **nv);
/* Queues DATA for stream_id from data_prd (copied; read_callback must be
 * set), ending the stream when flags has QUILEX_FLAG_FIN and the provider
 * reports the end.  The stream is checked when the DATA comes up.  Keep one
 * DATA item per stream at a time: items of equal priority take turns frame
 * by frame, so two items for one stream would interleave their bytes, and
 * an item that comes up while another is parked on its stream is dropped. */
QUILEX_EXTERN int quilex_submit_data(quilex_session *session,
                                     int32_t stream_id, uint8_t flags,
                                     const quilex_data_provider *data_prd);
QUILEX_EXTERN int quilex_submit_rst_stream(quilex_session *session,
                                           int32_t stream_id,
                                           uint32_t status_code);
QUILEX_EXTERN int quilex_submit_ping(quilex_session *session);
QUILEX_EXTERN int quilex_submit_goaway(quilex_session *session,
                                       uint32_t status_code);
QUILEX_EXTERN int quilex_submit_settings(quilex_session *session,
                                         uint8_t flags,
                                         const quilex_settings_entry *iv,
                                         size_t niv);
QUILEX_EXTERN int quilex_submit_window_update(quilex_session *session,
                                              int32_t stream_id,
                                              int32_t delta_window_size);
/* Queues GOAWAY and marks the session to stop once it is written. */
QUILEX_EXTERN int quilex_session_fail_session(quilex_session *session,
                                              uint32_t status_code);

/* ------------------------------------------------------------------------ */
/* NPN                                                                      */
/* ------------------------------------------------------------------------ */

typedef struct {
  const unsigned char *proto;
  uint8_t len;
  uint16_t version;
} quilex_npn_proto;

/* The supported protocols in order of preference; *len_ptr is set to 3. */
QUILEX_EXTERN const quilex_npn_proto *quilex_npn_get_proto_list(
    size_t *len_ptr);
/* Chooses from a server's NPN list: 4, 3 or 2 for a SPDY version, 0 for
 * "http/1.1", -1 when nothing acceptable was offered. */
QUILEX_EXTERN int quilex_select_next_protocol(unsigned char **out,
                                              unsigned char *outlen,
                                              const unsigned char *in,
                                              unsigned int inlen);
/* 4, 3 or 2 for exactly "spdy/3.1", "spdy/3", "spdy/2"; else 0. */
QUILEX_EXTERN uint16_t quilex_npn_get_version(const unsigned char *proto,
                                              size_t protolen);

/* ------------------------------------------------------------------------ */
/* Gzip body decoder                                                        */
/* ------------------------------------------------------------------------ */

/* A streaming decoder for "gzip" and "deflate" (zlib-wrapped) coded bodies,
 * independent of any session: feed it DATA payload as it arrives.  Raw
 * deflate without a header is not accepted. */
typedef struct quilex_gzip quilex_gzip;

/* 0 with *inflater_ptr set to a new decoder the caller owns;
 * QUILEX_ERR_NO_MEMORY or QUILEX_ERR_GZIP (zlib could not start) with
 * *inflater_ptr set to NULL. */
QUILEX_EXTERN int quilex_gzip_inflate_new(quilex_gzip **inflater_ptr);
/* Releases the decoder.  NULL is accepted. */
QUILEX_EXTERN void quilex_gzip_inflate_del(quilex_gzip *inflater);
/* One decoding step.  On entry *outlen_ptr is the room at out and *inlen_ptr
 * the input length; on return they hold the bytes written and consumed
 * (also on failure).  Unconsumed input must be offered again; output zlib
 * could not place for lack of room comes with the next call, with or
 * without new input.  0, or QUILEX_ERR_GZIP for corrupt input (the decoder
 * is then of no further use) and for every call after the stream's end,
 * which consumes and writes nothing (both lengths become 0). */
QUILEX_EXTERN int quilex_gzip_inflate(quilex_gzip *inflater, uint8_t *out,
                                      size_t *outlen_ptr, const uint8_t *in,
                                      size_t *inlen_ptr);
/* 1 once the compressed stream has ended (the body is complete and further
 * quilex_gzip_inflate calls fail), else 0.  Lets a caller that drains
 * pending output tell the end of the body from an error. */
QUILEX_EXTERN int quilex_gzip_inflate_finished(const quilex_gzip *inflater);

/* The name of a control frame type ("SYN_STREAM", "WINDOW_UPDATE", ...), for
 * traces and logs; NULL for a type SPDY does not define. */
QUILEX_EXTERN const char *quilex_frame_type_name(int type);

/* Runtime version of the library, "MAJOR.MINOR.PATCH". */
QUILEX_EXTERN const char *quilex_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILEX_H */
