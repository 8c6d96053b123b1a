// SPDX-License-Identifier: MIT
/**
 * @file quilex.h
 * @brief quilex: a SPDY/2, SPDY/3 and SPDY/3.1 protocol engine (C API).
 *
 * This is the header applications include.  It is plain C (C11 or later, or
 * C++) and declares the protocol constants, error codes, frame records, the
 * callbacks table and the session, submission, NPN and gzip functions.
 *
 * @par General contract
 *  - Every fallible function returns an int (or ssize_t): 0 or a non-negative
 *    count on success, a negative QUILEX_ERR_* code on failure.  Codes below
 *    #QUILEX_ERR_FATAL are fatal: after one, only quilex_session_del() may be
 *    called on the session.
 *  - The library never touches a socket.  Bytes leave through
 *    quilex_session_callbacks::send_callback and arrive through
 *    quilex_session_callbacks::recv_callback or quilex_session_mem_recv().
 *  - Callbacks run synchronously inside the library call that caused them and
 *    always get the session first and the session's user_data last.  Frame
 *    records handed to callbacks are valid during the call only.  A callback
 *    must not delete the session.
 *  - What the application passes to a submission call stays the
 *    application's: the call copies what it keeps.
 *
 * @par Threads
 * There are no threads, timers or locks inside.  A session, and everything it
 * calls back, runs on the thread that calls into it; one session must not be
 * used by two threads at once, and distinct sessions are independent.  The
 * functions that take no session (quilex_strerror(), the origin, NPN and
 * version functions, and the gzip decoder, one decoder per thread at a time)
 * may be called from any thread.
 *
 * @par The application's loop
 * While quilex_session_want_read() or quilex_session_want_write() is 1, call
 * quilex_session_recv() (or quilex_session_mem_recv()) when input is
 * available and quilex_session_send() when the transport can take output;
 * stop when both are 0 or a call returns a fatal error, then delete the
 * session.  A client that has what it came for stops too: a session with
 * nothing queued keeps wanting input as long as no GOAWAY was sent or
 * received, so "my last stream closed" (quilex_session_callbacks::on_stream_close_callback)
 * is the client's usual signal to stop.
 *
 * @par Headers on each version
 * Applications always write and read the SPDY/3 names of the special
 * headers, whatever the version: ":method", ":path", ":version", ":scheme",
 * ":host" in a request, ":status" and ":version" in a response.  A SPDY/2
 * session writes them on the wire as SPDY/2 names ("method", "url",
 * "version", "scheme", "host", "status") and turns received SPDY/2 names
 * back into SPDY/3 names before any callback sees them.
 *  - A request (SYN_STREAM) must carry ":method", ":path", ":version",
 *    ":scheme" and ":host" on SPDY/3 and SPDY/3.1; on SPDY/2 it must carry
 *    ":method", ":path" (sent as "url"), ":version" and ":scheme", and
 *    should carry ":host" (sent as "host", the SPDY/2 form of HTTP's Host).
 *  - A response (SYN_REPLY) must carry ":status" and ":version" on every
 *    version.  A pushed stream's SYN_STREAM carries ":scheme", ":host" and
 *    ":path" of the pushed resource (on SPDY/2, ":path" goes out as "url",
 *    which there holds the whole URL), and its ":status" and ":version"
 *    come in the same SYN_STREAM or in a HEADERS frame before its DATA.
 *  - The library neither requires nor adds any of them: a frame without
 *    them is sent as it is, and the peer decides.  Servers commonly answer
 *    a request without them with RST_STREAM PROTOCOL_ERROR (the SPDY/3
 *    draft asks them to), and a received reply without ":status" reaches
 *    on_control_recv_callback as it is, so the application must treat a
 *    missing or malformed status as a failure of that stream.  A SPDY/3
 *    client that sends client certificates also takes the request's origin
 *    from ":scheme" and ":host"; without both the request goes without a
 *    CREDENTIAL slot.
 *
 * @par Reading the response status
 * The status arrives in the SYN_REPLY (on_control_recv_callback with type
 * #QUILEX_SYN_REPLY, quilex_syn_reply::nv), or for a pushed stream in its
 * SYN_STREAM or a HEADERS frame, as the header ":status" on every version
 * (a SPDY/2 peer sends "status"; the session renames it).  Its value is a three-digit code,
 * usually followed by a space and a reason phrase ("200 OK", "404 Not
 * Found"); read the leading digits.  ":version" holds the HTTP version
 * ("HTTP/1.1").  Headers may also follow later in HEADERS frames
 * (#QUILEX_HEADERS), trailing headers among them.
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

/**
 * Error codes.  The numbers are fixed: applications return some of them from
 * callbacks and compare results against others.  quilex_strerror() gives the
 * text of each.  Codes below #QUILEX_ERR_FATAL are fatal.
 */
enum {
  /** An argument is out of range or names nothing (a bad header array,
   * option, settings entry or window delta, an unknown stream). */
  QUILEX_ERR_INVALID_ARGUMENT = -501,
  /** zlib failed to start, or to compress or decompress a header block. */
  QUILEX_ERR_ZLIB = -502,
  /** A session was asked for a version other than the QUILEX_PROTO_*
   * values. */
  QUILEX_ERR_UNSUPPORTED_VERSION = -503,
  /** Returned by the application's send and recv callbacks, never by the
   * library: the transport can take or give nothing now. */
  QUILEX_ERR_WOULD_BLOCK = -504,
  /** Has a message but is returned by no function of the library. */
  QUILEX_ERR_PROTOCOL = -505,
  /** A received frame's length or fields do not fit its type (reported to
   * on_control_parse_error_callback). */
  QUILEX_ERR_INVALID_FRAME = -506,
  /** Returned by the application's recv callback at the end of the input;
   * quilex_session_recv() passes it on. */
  QUILEX_ERR_EOF = -507,
  /** Returned by a data provider that has no data yet: its DATA item waits
   * until quilex_session_resume_data(). */
  QUILEX_ERR_DEFERRED = -508,
  /** No stream ID is left for a new stream (IDs passed 2^31-1). */
  QUILEX_ERR_NO_STREAM_ID = -509,
  /** A frame to be sent names a stream that is not open (never opened or
   * already closed). */
  QUILEX_ERR_STREAM_CLOSED = -510,
  /** A frame to be sent names a stream that is being reset. */
  QUILEX_ERR_STREAM_CLOSING = -511,
  /** A frame to be sent names a stream whose sending side is shut. */
  QUILEX_ERR_STREAM_SEND_CLOSED = -512,
  /** A SYN_REPLY was to be sent on a stream this endpoint opened. */
  QUILEX_ERR_INVALID_STREAM_ID = -513,
  /** A SYN_REPLY, HEADERS or DATA frame does not fit its stream's state
   * (a second SYN_REPLY, DATA before the SYN_REPLY, ...). */
  QUILEX_ERR_INVALID_STREAM_STATE = -514,
  /** DATA was to be sent on a stream that already holds a parked DATA
   * item. */
  QUILEX_ERR_DATA_ALREADY_DEFERRED = -515,
  /** A new stream was to be opened after a GOAWAY was sent or received. */
  QUILEX_ERR_SYN_STREAM_NOT_ALLOWED = -516,
  /** A second GOAWAY was to be sent. */
  QUILEX_ERR_GOAWAY_ALREADY_SENT = -517,
  /** A received header block is malformed (reset with PROTOCOL_ERROR). */
  QUILEX_ERR_INVALID_HEADER_BLOCK = -518,
  /** The session's state does not allow the call (consume without manual
   * consume mode, an initial certificate origin set too late or on a
   * server). */
  QUILEX_ERR_INVALID_STATE = -519,
  /** The gzip decoder could not start or met corrupt input, or was called
   * after the end of its stream. */
  QUILEX_ERR_GZIP = -520,
  /** Returned by a data provider to fail only its own stream: the stream is
   * reset with INTERNAL_ERROR and the session goes on. */
  QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE = -521,
  /** An outgoing header frame would not fit the 24-bit length field, or a
   * received control frame exceeds the receive limit
   * (#QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER). */
  QUILEX_ERR_FRAME_TOO_LARGE = -522,
  /** Not an error code: codes less than this one are fatal. */
  QUILEX_ERR_FATAL = -900,
  /** An allocation failed (fatal). */
  QUILEX_ERR_NO_MEMORY = -901,
  /** A callback returned a value outside its contract (fatal). */
  QUILEX_ERR_CALLBACK_FAILURE = -902
};

/**
 * The message of an error code.
 *
 * @param error_code a QUILEX_ERR_* code, or 0.
 * @return a static string, never to be freed: "Success" for 0, "Unknown
 *         error code" for a value that is not a code (including
 *         #QUILEX_ERR_FATAL).  Any thread.
 */
QUILEX_EXTERN const char *quilex_strerror(int error_code);

/* ------------------------------------------------------------------------ */
/* Protocol constants                                                       */
/* ------------------------------------------------------------------------ */

/** Protocol versions taken by the session constructors and returned by the
 * NPN functions. */
enum {
  QUILEX_PROTO_SPDY2 = 2,  /**< SPDY/2: framing version 2, no flow control. */
  QUILEX_PROTO_SPDY3 = 3,  /**< SPDY/3: framing version 3, stream windows. */
  /** SPDY/3.1: frames exactly like SPDY/3 (framing version 3) and adds a
   * connection window. */
  QUILEX_PROTO_SPDY3_1 = 4
};

/** Control frame types (the type field of a control frame head). */
typedef enum {
  QUILEX_SYN_STREAM = 1,    /**< opens a stream; a request or a push */
  QUILEX_SYN_REPLY = 2,     /**< answers a SYN_STREAM; the response headers */
  QUILEX_RST_STREAM = 3,    /**< ends a stream abnormally */
  QUILEX_SETTINGS = 4,      /**< announces connection parameters */
  QUILEX_NOOP = 5,          /**< SPDY/2 only; ignored on receipt, never sent */
  QUILEX_PING = 6,          /**< measures the round trip; answered by the peer */
  QUILEX_GOAWAY = 7,        /**< no new streams on this connection */
  QUILEX_HEADERS = 8,       /**< further headers of a stream */
  QUILEX_WINDOW_UPDATE = 9, /**< widens a send window (SPDY/3, SPDY/3.1) */
  QUILEX_CREDENTIAL = 10    /**< a client certificate for an origin (SPDY/3) */
} quilex_frame_type;

/** Flags of SYN_STREAM, SYN_REPLY, HEADERS and DATA frames. */
typedef enum {
  QUILEX_FLAG_NONE = 0,           /**< no flag */
  QUILEX_FLAG_FIN = 0x01,         /**< the sender's last frame on the stream */
  /** SYN_STREAM only: the receiver may not send on the stream (a push). */
  QUILEX_FLAG_UNIDIRECTIONAL = 0x02
} quilex_flag;

/** Flags of a SETTINGS frame. */
typedef enum {
  QUILEX_FLAG_SETTINGS_NONE = 0,  /**< no flag */
  /** The receiver forgets the values it persisted for this peer. */
  QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS = 0x01
} quilex_settings_flag;

/** Flags of one SETTINGS entry (quilex_settings_entry::flags). */
typedef enum {
  QUILEX_ID_FLAG_SETTINGS_NONE = 0,  /**< no flag */
  /** Sender to receiver: keep this value for later connections. */
  QUILEX_FLAG_SETTINGS_PERSIST_VALUE = 0x01,
  /** A value the receiver persisted and now sends back. */
  QUILEX_FLAG_SETTINGS_PERSISTED = 0x02
} quilex_settings_id_flag;

/** RST_STREAM status codes; 8 to 11 exist in SPDY/3 only.  They are also
 * the status_code of on_stream_close_callback. */
typedef enum {
  QUILEX_OK = 0,               /**< not a reset: the stream ended normally */
  QUILEX_PROTOCOL_ERROR = 1,   /**< the stream broke a protocol rule */
  QUILEX_INVALID_STREAM = 2,   /**< a frame for a stream that is not open */
  QUILEX_REFUSED_STREAM = 3,   /**< refused before any processing; may retry */
  QUILEX_UNSUPPORTED_VERSION = 4, /**< a framing version the receiver lacks */
  QUILEX_CANCEL = 5,           /**< the stream is no longer needed */
  QUILEX_INTERNAL_ERROR = 6,   /**< the sender could not go on with it */
  QUILEX_FLOW_CONTROL_ERROR = 7, /**< the peer broke flow control */
  QUILEX_STREAM_IN_USE = 8,    /**< a SYN_REPLY for a stream already answered */
  QUILEX_STREAM_ALREADY_CLOSED = 9, /**< data or headers after the stream's FIN */
  QUILEX_INVALID_CREDENTIALS = 10, /**< the CREDENTIAL does not fit the request */
  QUILEX_FRAME_TOO_LARGE = 11  /**< a frame too large for the receiver */
} quilex_status_code;

/** GOAWAY status codes (SPDY/3 only; a SPDY/2 GOAWAY carries no status). */
typedef enum {
  QUILEX_GOAWAY_OK = 0,             /**< a normal shutdown */
  QUILEX_GOAWAY_PROTOCOL_ERROR = 1, /**< the peer broke the protocol */
  QUILEX_GOAWAY_INTERNAL_ERROR = 2  /**< the sender failed internally */
} quilex_goaway_status_code;

/** SETTINGS identifiers (quilex_settings_entry::settings_id). */
typedef enum {
  QUILEX_SETTINGS_UPLOAD_BANDWIDTH = 1,    /**< expected upload rate, kbit/s */
  QUILEX_SETTINGS_DOWNLOAD_BANDWIDTH = 2,  /**< expected download rate, kbit/s */
  QUILEX_SETTINGS_ROUND_TRIP_TIME = 3,     /**< expected round trip, ms */
  /** The most streams the sender lets its peer open at once.  The session
   * holds its own new streams back at the peer's value and refuses the
   * peer's streams beyond its own announced value (REFUSED_STREAM). */
  QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS = 4,
  QUILEX_SETTINGS_CURRENT_CWND = 5,        /**< the sender's TCP window, packets */
  QUILEX_SETTINGS_DOWNLOAD_RETRANS_RATE = 6, /**< retransmission rate, percent */
  /** The initial send window of every stream, in bytes (SPDY/3, SPDY/3.1;
   * the default is 65536).  The session applies the peer's value to its
   * send windows and uses its own announced value as its receive window. */
  QUILEX_SETTINGS_INITIAL_WINDOW_SIZE = 7,
  /** The number of CREDENTIAL slots the server offers (SPDY/3). */
  QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE = 8,
  /** The highest identifier the library knows. */
  QUILEX_SETTINGS_MAX = 8
} quilex_settings_id;

/** Options of quilex_session_set_option().  Each takes an int. */
typedef enum {
  /** Nonzero: the session never sends WINDOW_UPDATE by itself; the
   * application acknowledges received DATA with
   * quilex_submit_window_update().  Zero (the default): the session sends
   * WINDOW_UPDATE once half a window is used. */
  QUILEX_OPT_MANUAL_WINDOW_UPDATE = 1,
  /** The largest control frame the session receives, 8192 to 16777215
   * bytes (the default; the largest the 24-bit length can express).  A
   * larger frame is skipped unread: a SYN_STREAM, SYN_REPLY or HEADERS has
   * its stream reset with FRAME_TOO_LARGE (on_invalid_control_recv_callback
   * with the frame's fixed fields and a NULL header array), any other frame
   * fails the session.  The limit also bounds a header block after
   * decompression. */
  QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER = 2,
  /** Nonzero: received DATA is acknowledged only as the application reports
   * it used with quilex_session_consume(), so a slow reader holds its
   * sender back through the windows instead of buffering.  Zero (the
   * default): acknowledged on receipt. */
  QUILEX_OPT_MANUAL_CONSUME = 3,
  /** How far, in bytes, the peer's DATA may go past a receive window
   * (SPDY/3 and SPDY/3.1) before it is refused: an int, 0 (strict) or more,
   * 16384 by default.  What the peer may send on a stream is the initial
   * window this endpoint announced plus every WINDOW_UPDATE delta it has
   * written for the stream; likewise for the SPDY/3.1 connection (65536 to
   * start with).  DATA beyond that by more than the slack resets its
   * stream with RST_STREAM FLOW_CONTROL_ERROR (the stream closes with that
   * status, and the data is not delivered) or, on the connection, fails
   * the session with GOAWAY PROTOCOL_ERROR.  Some deployed peers overrun a
   * window a little (by a few hundred bytes, or one DATA frame while
   * several streams wait on the connection window); the default lets them
   * be. */
  QUILEX_OPT_RECV_WINDOW_SLACK = 4,
  /** The most frames the peer may make this session queue at once: an
   * int, 1000 by default.  Answers to the peer's PINGs and the RST_STREAMs
   * the session sends in answer to the peer's stream errors are queued for
   * a peer that may never read them; one more than this many still
   * waiting fails the session as any other protocol error of the peer
   * does: GOAWAY PROTOCOL_ERROR goes out ahead of stream traffic, nothing
   * more is read, and the session closes once the GOAWAY is written.
   * Must be at least 1. */
  QUILEX_OPT_MAX_QUEUED_PEER_FRAMES = 5,
  /** Nonzero: for peers without flow control.  Some SPDY/3 stacks (the Go
   * stream library under container tooling among them) keep no windows:
   * they never send WINDOW_UPDATE and ignore ours.  With this option the
   * session treats the peer's stream and connection send windows as
   * unlimited, so DATA is never held back waiting for a WINDOW_UPDATE that
   * will not come, and it does not police the peer's use of the receive
   * windows either.  The application must then bound what it buffers
   * itself (for example by not reading its transport while the data it
   * holds is large).  Set it before the first DATA is submitted; zero
   * (the default) turns the windows back on. */
  QUILEX_OPT_UNLIMITED_PEER_WINDOW = 8,
  /** The largest DATA payload the send path writes in one frame: 1 to
   * 65536 bytes, 4096 by default.  Larger frames cost fewer calls per byte;
   * the frame buffer grows to the size once, when the first such frame is
   * packed.  Flow-control windows still bound every frame. */
  QUILEX_OPT_MAX_DATA_PAYLOAD = 6,
  /** Gathering of output: 0 (the default) hands every frame to
   * send_callback on its own.  A positive value lets one send_callback
   * call carry several frames, packed one after the other, up to about
   * that many bytes (the frame that crosses the limit still joins).  The
   * per-frame callbacks (on_control_send_callback, on_data_send_callback,
   * and on_stream_close_callback through a frame's effects) still run once
   * per frame and in frame order, each only after send_callback has taken
   * all of that frame's bytes.  A batch ends after any frame that opens,
   * shuts or closes a stream, or a GOAWAY, so every frame is chosen and
   * checked as without gathering; DATA is charged to the windows as it
   * joins the batch rather than as its bytes are taken.  Costs one copy of
   * every frame into the gather buffer, which grows to the largest batch
   * and is kept. */
  QUILEX_OPT_SEND_GATHER = 7
} quilex_opt;

/* ------------------------------------------------------------------------ */
/* Frame records                                                            */
/* ------------------------------------------------------------------------ */

/*
 * Header array ("nv"): a NULL-terminated array of NUL-terminated strings,
 * names and values alternating.  A header with several values appears as
 * several pairs with the same name; on the wire the library joins them into
 * one value separated by NUL bytes, and splits them again on receipt.  Arrays
 * the library hands out have lower-case names, sorted, with the values of
 * one name adjacent and in the order they were sent.  Names given to the
 * library must be non-empty printable ASCII (0x20 to 0x7e); they are
 * lower-cased and sorted in the library's copy.
 */

/** The fixed head of every control frame record. */
typedef struct {
  uint16_t version; /**< framing version, 2 or 3 */
  uint16_t type;    /**< a quilex_frame_type */
  uint8_t flags;    /**< quilex_flag or quilex_settings_flag bits */
  int32_t length;   /**< payload length (24 bits on the wire) */
} quilex_control_header;

/** SYN_STREAM: opens a stream (a request, or a push when
 * #QUILEX_FLAG_UNIDIRECTIONAL and assoc_stream_id are set). */
typedef struct {
  quilex_control_header hd; /**< the frame head */
  int32_t stream_id;        /**< the new stream (odd from a client) */
  int32_t assoc_stream_id;  /**< a push's request stream, else 0 */
  uint8_t pri;              /**< priority, 0 (highest) to 3 or 7 */
  uint8_t slot;             /**< CREDENTIAL slot, SPDY/3 only, else 0 */
  char **nv;                /**< header array, owned by the record */
} quilex_syn_stream;

/** SYN_REPLY: the response headers of a stream. */
typedef struct {
  quilex_control_header hd; /**< the frame head */
  int32_t stream_id;        /**< the stream answered */
  char **nv;                /**< header array, owned by the record */
} quilex_syn_reply;

/** HEADERS: further headers of a stream (trailers, for example). */
typedef struct {
  quilex_control_header hd; /**< the frame head */
  int32_t stream_id;        /**< the stream */
  char **nv;                /**< header array, owned by the record */
} quilex_headers;

/** RST_STREAM: ends a stream abnormally. */
typedef struct {
  quilex_control_header hd; /**< the frame head */
  int32_t stream_id;        /**< the stream reset */
  uint32_t status_code;     /**< a quilex_status_code */
} quilex_rst_stream;

/** One SETTINGS entry. */
typedef struct {
  int32_t settings_id; /**< a quilex_settings_id, 1 to #QUILEX_SETTINGS_MAX */
  uint8_t flags;       /**< quilex_settings_id_flag bits */
  uint32_t value;      /**< the value */
} quilex_settings_entry;

/** SETTINGS: connection parameters. */
typedef struct {
  quilex_control_header hd;  /**< the frame head */
  size_t niv;                /**< number of entries */
  quilex_settings_entry *iv; /**< the entries, owned by the record */
} quilex_settings;

/** PING: echoed by the receiver with the same ID. */
typedef struct {
  quilex_control_header hd; /**< the frame head */
  uint32_t unique_id;       /**< odd from a client, even from a server */
} quilex_ping;

/** GOAWAY: the sender takes no new streams. */
typedef struct {
  quilex_control_header hd;    /**< the frame head */
  int32_t last_good_stream_id; /**< the peer's last stream the sender acted on */
  uint32_t status_code; /**< a quilex_goaway_status_code; 0 in a SPDY/2 record */
} quilex_goaway;

/** WINDOW_UPDATE: widens a send window (SPDY/3; stream 0 is the connection
 * on SPDY/3.1). */
typedef struct {
  quilex_control_header hd;  /**< the frame head */
  int32_t stream_id;         /**< the stream, or 0 for the connection */
  int32_t delta_window_size; /**< bytes added, 1 to 2^31-1 */
} quilex_window_update;

/** A length-counted byte string. */
typedef struct {
  uint8_t *data; /**< the bytes */
  size_t length; /**< their number */
} quilex_blob;

/** CREDENTIAL: a client certificate chain for one slot (SPDY/3). */
typedef struct {
  quilex_control_header hd; /**< the frame head */
  uint16_t slot;            /**< the slot, 1 to the vector size */
  quilex_blob proof;        /**< the proof; bytes owned by the record */
  quilex_blob *certs;       /**< the certificates; array and bytes owned */
  size_t ncerts;            /**< number of certificates */
} quilex_credential;

/** The part all control frame records share. */
typedef struct {
  quilex_control_header hd; /**< the frame head */
} quilex_frame_common;

/** Any control frame record; common.hd.type says which member is valid. */
typedef union {
  quilex_frame_common common;          /**< every type */
  quilex_syn_stream syn_stream;        /**< #QUILEX_SYN_STREAM */
  quilex_syn_reply syn_reply;          /**< #QUILEX_SYN_REPLY */
  quilex_rst_stream rst_stream;        /**< #QUILEX_RST_STREAM */
  quilex_settings settings;            /**< #QUILEX_SETTINGS */
  quilex_ping ping;                    /**< #QUILEX_PING */
  quilex_goaway goaway;                /**< #QUILEX_GOAWAY */
  quilex_headers headers;              /**< #QUILEX_HEADERS */
  quilex_window_update window_update;  /**< #QUILEX_WINDOW_UPDATE */
  quilex_credential credential;        /**< #QUILEX_CREDENTIAL */
} quilex_frame;

/** A session: one SPDY connection seen from one endpoint.  Opaque; made by
 * quilex_session_client_new() or quilex_session_server_new(), freed by
 * quilex_session_del(). */
typedef struct quilex_session quilex_session;

/** One pointer-sized value of the application's; never interpreted. */
typedef union {
  int fd;    /**< a file descriptor, for example */
  void *ptr; /**< or any pointer */
} quilex_data_source;

/**
 * Produces DATA payload for a stream.
 *
 * Writes at most @p length bytes at @p buf and returns their number, setting
 * @p *eof nonzero with the last bytes (0 bytes with eof set ends the stream
 * with an empty DATA frame).  May instead return #QUILEX_ERR_DEFERRED
 * (nothing now: the item is parked until quilex_session_resume_data()) or
 * #QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE (the stream is reset with
 * INTERNAL_ERROR, the session goes on).  Any other negative value, or more
 * than @p length, makes quilex_session_send() fail with
 * #QUILEX_ERR_CALLBACK_FAILURE (fatal).
 *
 * Runs inside quilex_session_send().  @p length is at most 4096
 * (#QUILEX_OPT_MAX_DATA_PAYLOAD) and never
 * more than the stream's (and on SPDY/3.1 the connection's) send window.
 * @p source points at the library's copy of the provider, so changes
 * persist between calls for the same DATA item.  It may submit frames; it
 * must not delete the session.
 */
typedef ssize_t (*quilex_data_source_read_callback)(
    quilex_session *session, int32_t stream_id, uint8_t *buf, size_t length,
    int *eof, quilex_data_source *source, void *user_data);

/** The source of a DATA body: a value and the callback that reads from it.
 * Copied by the submission calls; a provider whose read_callback is NULL
 * counts as no body. */
typedef struct {
  quilex_data_source source;                      /**< the application's value */
  quilex_data_source_read_callback read_callback; /**< produces the payload */
} quilex_data_provider;

/**
 * Says how many payload bytes the next DATA frame of a body written by the
 * application (quilex_data_writer) carries.
 *
 * Returns a count from 0 to @p length, setting @p *eof nonzero when these
 * are the body's last bytes (0 bytes with eof set ends the stream with an
 * empty DATA frame).  Nothing is written yet: the frame goes out through
 * the writer's write_callback when its turn comes, right after this call
 * in the same quilex_session_send().  The other results are those of a
 * read callback (quilex_data_source_read_callback): #QUILEX_ERR_DEFERRED
 * parks the body until quilex_session_resume_data(),
 * #QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE resets the stream with
 * INTERNAL_ERROR, anything else negative or above @p length fails
 * quilex_session_send() with #QUILEX_ERR_CALLBACK_FAILURE (fatal).
 *
 * @p length is bounded as for a read callback: #QUILEX_OPT_MAX_DATA_PAYLOAD
 * (4096 by default) and the stream's and, on SPDY/3.1, the connection's send
 * window.  @p source points at the library's copy of the writer's source.
 */
typedef ssize_t (*quilex_data_length_callback)(quilex_session *session,
                                               int32_t stream_id, size_t length,
                                               int *eof,
                                               quilex_data_source *source,
                                               void *user_data);

/**
 * Writes a DATA frame of a body written by the application, through the
 * application's own transport, instead of the library's send_callback.
 *
 * The frame is the 8-byte DATA head the library made (stream ID, flags,
 * length) followed by the payload bytes the length callback announced,
 * which the application takes from its own buffer or file: writev() of the
 * head and its buffer, or the head and then sendfile(), for example.  Each
 * call offers the rest of the frame: the @p head_length head bytes not yet
 * written at @p head (0 once the head is out; @p head is then NULL), then
 * @p payload_length payload bytes not yet written.
 *
 * What it may return:
 *  - the number of bytes written, head bytes first, 1 to
 *    @p head_length + @p payload_length.  The session calls again at once
 *    with what is left, and when the frame is complete proceeds as if it
 *    had written the frame itself: the payload counts against the send
 *    windows as it goes, on_data_send_callback reports the frame, and FIN
 *    shuts the stream;
 *  - 0 or #QUILEX_ERR_WOULD_BLOCK when nothing can be written now:
 *    quilex_session_send() returns 0 and its next call offers the same rest
 *    again, before any other frame;
 *  - anything else fails quilex_session_send() with
 *    #QUILEX_ERR_CALLBACK_FAILURE (fatal).
 *
 * Frames the library writes itself and these frames share one byte stream:
 * the application must write them in the order the callbacks hand them
 * over.  With #QUILEX_OPT_SEND_GATHER the gathered frames ahead of this one
 * are handed to send_callback first.
 */
typedef ssize_t (*quilex_data_write_callback)(quilex_session *session,
                                              int32_t stream_id,
                                              const uint8_t *head,
                                              size_t head_length,
                                              size_t payload_length,
                                              quilex_data_source *source,
                                              void *user_data);

/**
 * A DATA body whose payload the application writes itself, so that the
 * library never copies it (quilex_submit_data_writer()).  Copied by the
 * submission call; both callbacks must be set.
 */
typedef struct {
  quilex_data_source source;                   /**< the application's value */
  quilex_data_length_callback length_callback; /**< sizes each frame */
  quilex_data_write_callback write_callback;   /**< writes each frame */
} quilex_data_writer;

/* ------------------------------------------------------------------------ */
/* Origins (client certificates, SPDY/3)                                    */
/* ------------------------------------------------------------------------ */

/** An origin: scheme, host and port, as a CREDENTIAL slot holds it. */
typedef struct {
  char scheme[256]; /**< NUL-terminated, at most 255 characters */
  char host[256];   /**< NUL-terminated, at most 255 characters */
  uint16_t port;    /**< the port */
} quilex_origin;

/**
 * Fills an origin.
 *
 * Copies @p scheme and @p host (NUL-terminated, at most 255 characters each;
 * neither may be NULL) and @p port into @p origin.
 * @return 0, or #QUILEX_ERR_INVALID_ARGUMENT with the origin untouched.
 */
QUILEX_EXTERN int quilex_origin_set(quilex_origin *origin, const char *scheme,
                                    const char *host, uint16_t port);
/** 1 when scheme, host (byte for byte) and port are equal, else 0. */
QUILEX_EXTERN int quilex_origin_equal(const quilex_origin *lhs,
                                      const quilex_origin *rhs);
/** The origin's scheme, a string inside the record. */
QUILEX_EXTERN const char *quilex_origin_get_scheme(const quilex_origin *origin);
/** The origin's host, a string inside the record. */
QUILEX_EXTERN const char *quilex_origin_get_host(const quilex_origin *origin);
/** The origin's port. */
QUILEX_EXTERN uint16_t quilex_origin_get_port(const quilex_origin *origin);

/* ------------------------------------------------------------------------ */
/* Callbacks                                                                */
/* ------------------------------------------------------------------------ */

/**
 * Writes bytes to the transport (slot send_callback).
 *
 * Called by quilex_session_send() with the rest of the frame being written
 * (or, with #QUILEX_OPT_SEND_GATHER, of a batch of frames); @p data is
 * valid during the call only, @p flags is 0.
 *
 * What it may return:
 *  - the number of bytes taken, 1 to @p length.  The session offers the
 *    rest at once, in the same quilex_session_send() call;
 *  - 0 or #QUILEX_ERR_WOULD_BLOCK when nothing can be taken now:
 *    quilex_session_send() then returns 0 and its next call goes on at the
 *    first byte not taken;
 *  - anything else (another negative value, or more than @p length) fails
 *    quilex_session_send() with #QUILEX_ERR_CALLBACK_FAILURE (fatal).
 */
typedef ssize_t (*quilex_send_callback)(quilex_session *session,
                                        const uint8_t *data, size_t length,
                                        int flags, void *user_data);
/**
 * Reads bytes from the transport (slot recv_callback).
 *
 * Called by quilex_session_recv() with a buffer of @p length (16384) bytes
 * and @p flags 0.  Returns the number of bytes read (1 to @p length), 0 or
 * #QUILEX_ERR_WOULD_BLOCK when nothing is available now (the call returns
 * 0), #QUILEX_ERR_EOF at the end of input (the call returns it).  Anything
 * else, or more than @p length, fails the call with
 * #QUILEX_ERR_CALLBACK_FAILURE.
 */
typedef ssize_t (*quilex_recv_callback)(quilex_session *session, uint8_t *buf,
                                        size_t length, int flags,
                                        void *user_data);
/**
 * A control frame was received and acted upon (slot on_control_recv_callback).
 *
 * Runs inside quilex_session_recv() or quilex_session_mem_recv() for every
 * accepted SYN_STREAM, SYN_REPLY, HEADERS, RST_STREAM, SETTINGS, PING,
 * GOAWAY, WINDOW_UPDATE and CREDENTIAL.  By then the session has done its
 * part: a SYN_STREAM's stream is open (so stream user data can be set), a
 * SETTINGS is applied, a peer's PING echo is queued.  @p type is the frame
 * type, @p frame the record, valid during the call only (its header array
 * carries SPDY/3 names on every version).
 */
typedef void (*quilex_on_control_recv_callback)(quilex_session *session,
                                                int type,
                                                quilex_frame *frame,
                                                void *user_data);
/**
 * A received control frame was refused (slot
 * on_invalid_control_recv_callback).
 *
 * @p status_code is the RST_STREAM status the session answers with
 * (already queued), or for a frame that fails the whole session
 * (a SYN_STREAM with a stream ID out of order, a WINDOW_UPDATE that
 * overflows a window) the reason, with a GOAWAY queued.  A header frame
 * refused for size (#QUILEX_FRAME_TOO_LARGE) comes with a NULL header
 * array.  Runs inside the receive calls; @p frame is valid during the call
 * only.
 */
typedef void (*quilex_on_invalid_control_recv_callback)(
    quilex_session *session, int type, quilex_frame *frame,
    uint32_t status_code, void *user_data);
/**
 * A piece of DATA payload arrived (slot on_data_chunk_recv_callback).
 *
 * A frame's payload may come in several pieces, as the input was split; the
 * pieces of one stream come in order.  @p data points into the caller's
 * input and is valid during the call only.  @p flags are the frame's (FIN
 * with every piece of the last frame).  DATA for a stream that is not open,
 * or that was reset, is skipped without this call.  Runs inside the
 * receive calls.  In manual consume mode, report the bytes used with
 * quilex_session_consume().
 */
typedef void (*quilex_on_data_chunk_recv_callback)(quilex_session *session,
                                                   uint8_t flags,
                                                   int32_t stream_id,
                                                   const uint8_t *data,
                                                   size_t len, void *user_data);
/**
 * A DATA frame of @p length payload bytes was completely received (slot
 * on_data_recv_callback), after its last piece went to
 * on_data_chunk_recv_callback.  With #QUILEX_FLAG_FIN in @p flags it is the
 * stream's last; the stream then shuts for reading, which may close it
 * (on_stream_close_callback) right after this call.
 */
typedef void (*quilex_on_data_recv_callback)(quilex_session *session,
                                             uint8_t flags, int32_t stream_id,
                                             int32_t length, void *user_data);
/**
 * A control frame has been packed and its first byte is about to be written
 * (slot before_control_send_callback).
 *
 * The send-side notifications run inside quilex_session_send().  @p frame is
 * the library's record, valid during the call only; header arrays in it
 * carry SPDY/3 names (":host", ":path", ...) on every version, although a
 * SPDY/2 session writes SPDY/2 names.  They may submit frames, which join
 * the queues.
 *
 * A SYN_STREAM has its stream ID by now and its stream is already open, so
 * stream user data can be read or set: this is where a client learns the
 * ID of a request it submitted.
 */
typedef void (*quilex_before_control_send_callback)(quilex_session *session,
                                                    int type,
                                                    quilex_frame *frame,
                                                    void *user_data);
/**
 * A control frame has been completely written (slot
 * on_control_send_callback).
 *
 * It runs before the frame acts on its stream: a SYN_STREAM's stream
 * becomes OPENING, FIN shuts the stream for sending and an RST_STREAM closes
 * its stream (on_stream_close_callback) right after the call.  A GOAWAY
 * written here stops new streams both ways.
 */
typedef void (*quilex_on_control_send_callback)(quilex_session *session,
                                                int type,
                                                quilex_frame *frame,
                                                void *user_data);
/**
 * A queued control frame was dropped instead of sent (slot
 * on_control_not_send_callback).
 *
 * @p error_code is the non-fatal reason: #QUILEX_ERR_STREAM_CLOSED,
 * #QUILEX_ERR_STREAM_CLOSING, #QUILEX_ERR_STREAM_SEND_CLOSED,
 * #QUILEX_ERR_INVALID_STREAM_ID, #QUILEX_ERR_INVALID_STREAM_STATE,
 * #QUILEX_ERR_SYN_STREAM_NOT_ALLOWED, #QUILEX_ERR_NO_STREAM_ID,
 * #QUILEX_ERR_GOAWAY_ALREADY_SENT, #QUILEX_ERR_FRAME_TOO_LARGE, ...  A
 * dropped SYN_STREAM never got a stream.  WINDOW_UPDATE frames are dropped
 * without this call.  Runs inside quilex_session_send(), which goes on.
 */
typedef void (*quilex_on_control_not_send_callback)(quilex_session *session,
                                                    int type,
                                                    quilex_frame *frame,
                                                    int error_code,
                                                    void *user_data);
/**
 * A DATA frame of @p length payload bytes has been completely written (slot
 * on_data_send_callback); @p flags holds #QUILEX_FLAG_FIN on the frame that
 * ended the stream, else 0.  Runs inside quilex_session_send().
 */
typedef void (*quilex_on_data_send_callback)(quilex_session *session,
                                             uint8_t flags, int32_t stream_id,
                                             int32_t length, void *user_data);
/**
 * A stream is about to be removed (slot on_stream_close_callback).
 *
 * @p status_code is #QUILEX_OK when both sides finished it normally, else
 * the RST_STREAM status that ended it (sent or received; the streams pushed
 * for a reset request close with #QUILEX_CANCEL).  The stream is still
 * findable during the call, so its stream user data can be read and freed.
 * Runs inside the send or receive call that ended the stream; not called by
 * quilex_session_del().
 *
 * When a GOAWAY arrives, every stream this endpoint opened with an ID above
 * the GOAWAY's last-good-stream-ID is closed at once with status
 * #QUILEX_REFUSED_STREAM, after on_control_recv_callback has reported the
 * GOAWAY, in ascending stream ID order: the peer never processed those
 * requests, so they may be retried on a new connection.  Streams at or
 * below the last-good ID stay open and finish normally.
 */
typedef void (*quilex_on_stream_close_callback)(quilex_session *session,
                                                int32_t stream_id,
                                                uint32_t status_code,
                                                void *user_data);
/**
 * The peer has finished sending on a stream it opened (slot
 * on_request_recv_callback): a server's cue that a request, headers and
 * body, is complete and can be answered with quilex_submit_response().
 * Fired by the FIN of the SYN_STREAM, of a HEADERS frame or of the last
 * DATA frame; runs inside the receive calls.
 */
typedef void (*quilex_on_request_recv_callback)(quilex_session *session,
                                                int32_t stream_id,
                                                void *user_data);
/**
 * Client certificates: the proof for an origin (slot
 * get_credential_proof_callback).
 *
 * Used by a SPDY/3 client with all three certificate callbacks set.  Before
 * the first SYN_STREAM to an origin that no CREDENTIAL slot holds yet, the
 * session asks for the number of certificates (0 or less: none, and the
 * request goes without; the question comes again for the next request), then
 * for the proof and for each certificate in index order.  Proof and
 * certificates are asked for twice: first with a NULL buffer and length 0,
 * returning the length; then with a buffer of exactly that length to fill.
 * @p origin is valid during the call only.  A negative length, or counts and
 * lengths that together cannot fit one CREDENTIAL frame (24-bit length),
 * fail quilex_session_send() with #QUILEX_ERR_CALLBACK_FAILURE; the origin
 * then takes no slot.  Runs inside quilex_session_send().
 */
typedef ssize_t (*quilex_get_credential_proof_callback)(quilex_session *session,
                                               const quilex_origin *origin,
                                               uint8_t *proof, size_t prooflen,
                                               void *user_data);
/** Client certificates: the number of certificates for an origin (slot
 * get_credential_cert_count_callback); see
 * quilex_get_credential_proof_callback. */
typedef ssize_t (*quilex_get_credential_cert_count_callback)(quilex_session *session,
                                                const quilex_origin *origin,
                                                void *user_data);
/** Client certificates: certificate @p idx for an origin, asked for twice
 * like the proof (slot get_credential_cert_callback); see
 * quilex_get_credential_proof_callback. */
typedef ssize_t (*quilex_get_credential_cert_callback)(quilex_session *session,
                                              const quilex_origin *origin,
                                              size_t idx, uint8_t *cert,
                                              size_t certlen, void *user_data);
/**
 * A received control frame could not be parsed (slot
 * on_control_parse_error_callback).
 *
 * @p head is its 8-byte head; @p payload holds the part of the payload the
 * session kept (the fixed fields for a header frame).  @p error_code says
 * why: #QUILEX_ERR_INVALID_FRAME, #QUILEX_ERR_ZLIB,
 * #QUILEX_ERR_UNSUPPORTED_VERSION, #QUILEX_ERR_FRAME_TOO_LARGE, ...  The
 * session then fails with GOAWAY PROTOCOL_ERROR.  Runs inside the receive
 * calls; the bytes are valid during the call only.
 */
typedef void (*quilex_on_control_parse_error_callback)(
    quilex_session *session, int type, const uint8_t *head,
    size_t headlen, const uint8_t *payload, size_t payloadlen, int error_code,
    void *user_data);
/**
 * A control frame of a type SPDY does not define was received and skipped
 * (slot on_unknown_control_recv_callback).  @p head is its 8-byte head and
 * @p payload its payload; valid during the call only.
 */
typedef void (*quilex_on_unknown_control_recv_callback)(quilex_session *session,
                                                     const uint8_t *head,
                                                     size_t headlen,
                                                     const uint8_t *payload,
                                                     size_t payloadlen,
                                                     void *user_data);

/**
 * The application's callbacks.
 *
 * The table is copied at session creation; later changes to it have no
 * effect.  send_callback is required (creating a session without it fails
 * with #QUILEX_ERR_INVALID_ARGUMENT); recv_callback is called by
 * quilex_session_recv() without a check; every other slot may be NULL and
 * is then skipped.  Zero-fill the table and set what you need.
 *
 * The table grows only at its end: a later version of the library may add
 * slots after on_unknown_control_recv_callback, never between or in place
 * of the slots below.  quilex_session_client_new_sized() and
 * quilex_session_server_new_sized() take the table's size as the
 * application was compiled with it (sizeof(quilex_session_callbacks)), so a
 * program built against an older header hands over a shorter table and the
 * slots it does not know are NULL, and a program built against a newer
 * header is refused (#QUILEX_ERR_INVALID_ARGUMENT) only if it sets a slot
 * this library does not know.  quilex_session_client_new() and
 * quilex_session_server_new() read the 17 slots of the first table,
 * send_callback to on_unknown_control_recv_callback, whatever the header
 * says: programs built before the table could grow keep working.
 */
typedef struct {
  quilex_send_callback send_callback; /**< writes to the transport */
  quilex_recv_callback recv_callback; /**< reads from the transport */
  quilex_on_control_recv_callback on_control_recv_callback; /**< a control frame arrived */
  quilex_on_invalid_control_recv_callback on_invalid_control_recv_callback; /**< a control frame was refused */
  quilex_on_data_chunk_recv_callback on_data_chunk_recv_callback; /**< DATA payload arrived */
  quilex_on_data_recv_callback on_data_recv_callback; /**< a DATA frame is complete */
  quilex_before_control_send_callback before_control_send_callback; /**< a control frame is about to go */
  quilex_on_control_send_callback on_control_send_callback; /**< a control frame went */
  quilex_on_control_not_send_callback on_control_not_send_callback; /**< a control frame was dropped */
  quilex_on_data_send_callback on_data_send_callback; /**< a DATA frame went */
  quilex_on_stream_close_callback on_stream_close_callback; /**< a stream closed */
  quilex_on_request_recv_callback on_request_recv_callback; /**< the peer finished a stream it opened */
  quilex_get_credential_proof_callback get_credential_proof_callback; /**< client certificate proof */
  quilex_get_credential_cert_count_callback get_credential_cert_count_callback; /**< client certificate count */
  quilex_get_credential_cert_callback get_credential_cert_callback; /**< one client certificate */
  quilex_on_control_parse_error_callback on_control_parse_error_callback; /**< a control frame did not parse */
  quilex_on_unknown_control_recv_callback on_unknown_control_recv_callback; /**< an unknown control frame */
} quilex_session_callbacks;

/* ------------------------------------------------------------------------ */
/* Sessions                                                                 */
/* ------------------------------------------------------------------------ */

/**
 * Creates a client session.
 *
 * @param session_ptr receives the new session, which the caller owns.
 * @param version #QUILEX_PROTO_SPDY2, #QUILEX_PROTO_SPDY3 or
 *        #QUILEX_PROTO_SPDY3_1.
 * @param callbacks the callbacks table, copied; its send_callback must be
 *        set.
 * @param user_data passed as the last argument of every callback; never
 *        interpreted or freed.
 * @return 0 with *session_ptr set; #QUILEX_ERR_INVALID_ARGUMENT (a null
 *         argument or no send_callback), #QUILEX_ERR_UNSUPPORTED_VERSION,
 *         #QUILEX_ERR_NO_MEMORY or #QUILEX_ERR_ZLIB otherwise, with nothing
 *         left allocated and *session_ptr not to be used.
 *
 * A client opens odd-numbered streams; its first PING ID is 1.  No callback
 * runs.
 */
QUILEX_EXTERN int quilex_session_client_new(
    quilex_session **session_ptr, uint16_t version,
    const quilex_session_callbacks *callbacks, void *user_data);
/** Creates a server session: the same arguments and results as
 * quilex_session_client_new().  A server opens even-numbered (pushed)
 * streams; its first PING ID is 2. */
QUILEX_EXTERN int quilex_session_server_new(
    quilex_session **session_ptr, uint16_t version,
    const quilex_session_callbacks *callbacks, void *user_data);
/**
 * Creates a client session from a callbacks table of @p callbacks_size
 * bytes: pass sizeof(quilex_session_callbacks).  Otherwise the same as
 * quilex_session_client_new(), which reads only the table's first 17
 * slots; use this one to reach any slot added after them.
 *
 * Slots past @p callbacks_size are NULL.  Bytes past the slots this
 * library knows (a table from a newer header) must be zero.
 *
 * @return as quilex_session_client_new(), and
 *         #QUILEX_ERR_INVALID_ARGUMENT for a size smaller than the first
 *         table's 17 slots or for a slot set that this library does not
 *         know.
 */
QUILEX_EXTERN int quilex_session_client_new_sized(
    quilex_session **session_ptr, uint16_t version,
    const quilex_session_callbacks *callbacks, size_t callbacks_size,
    void *user_data);
/** Creates a server session from a callbacks table of @p callbacks_size
 * bytes: the same arguments and results as
 * quilex_session_client_new_sized(), the roles as
 * quilex_session_server_new(). */
QUILEX_EXTERN int quilex_session_server_new_sized(
    quilex_session **session_ptr, uint16_t version,
    const quilex_session_callbacks *callbacks, size_t callbacks_size,
    void *user_data);
/** Frees the session and all it holds (streams, queued frames, parked
 * DATA) without calling any callback; stream user data is the
 * application's to free.  NULL is accepted. */
QUILEX_EXTERN void quilex_session_del(quilex_session *session);
/**
 * Sets an option.
 *
 * @param session the session.
 * @param optname a quilex_opt.
 * @param optval points at an int.
 * @param optlen must be sizeof(int).
 * @return 0, or #QUILEX_ERR_INVALID_ARGUMENT (unknown option, wrong length,
 *         a value out of the option's range) with nothing changed.
 *
 * Options may be set at any time; they govern the receive path from the
 * next frame on.  No callback runs.
 */
QUILEX_EXTERN int quilex_session_set_option(quilex_session *session,
                                            int optname, const void *optval,
                                            size_t optlen);

/**
 * Writes every frame that may be sent now through send_callback.
 *
 * Frames leave by priority, then in the order they were queued: frames of
 * a stream take its priority; the session's own frames go ahead of all
 * streams: PING, CREDENTIAL, then SETTINGS, GOAWAY, the connection's
 * WINDOW_UPDATE and the RST_STREAMs that answer the peer's errors.
 * SYN_STREAMs go only while fewer of this endpoint's streams are open than
 * the peer's MAX_CONCURRENT_STREAMS; DATA goes in frames of at most 4096
 * payload bytes (#QUILEX_OPT_MAX_DATA_PAYLOAD) within the flow-control
 * windows, each DATA item yielding after every frame to waiting items of
 * equal or higher priority.
 *
 * @return 0 when nothing more may be sent now or the transport would block;
 *         a fatal error (#QUILEX_ERR_NO_MEMORY, #QUILEX_ERR_CALLBACK_FAILURE),
 *         after which the session must be deleted.  A control frame that
 *         can no longer be sent is dropped and reported through
 *         on_control_not_send_callback, DATA for a stream that can no
 *         longer send is dropped silently, and the call goes on.
 *
 * May fire: send_callback, the data providers' read callbacks,
 * before_control_send_callback, on_control_send_callback,
 * on_control_not_send_callback, on_data_send_callback,
 * on_stream_close_callback and the credential callbacks.
 */
QUILEX_EXTERN int quilex_session_send(quilex_session *session);
/**
 * Reads through recv_callback and processes what arrives, until the
 * callback has nothing more.
 *
 * @return 0, #QUILEX_ERR_EOF (passed on from the callback), or a fatal
 *         error.  Protocol errors of the peer are not errors of the call:
 *         they are answered with RST_STREAM or GOAWAY, queued for the next
 *         quilex_session_send().
 *
 * Once the session is failing (quilex_session_fail_session(), or a
 * protocol error of the peer that fails it), input is read and discarded:
 * no callback fires for anything after the frame that failed it, in the
 * same call or later ones.
 *
 * May fire: recv_callback and every receive-side callback
 * (on_control_recv_callback, on_invalid_control_recv_callback,
 * on_data_chunk_recv_callback, on_data_recv_callback,
 * on_stream_close_callback, on_request_recv_callback,
 * on_control_parse_error_callback, on_unknown_control_recv_callback).
 */
QUILEX_EXTERN int quilex_session_recv(quilex_session *session);
/**
 * Processes @p inlen bytes of input, as quilex_session_recv() does with what
 * its callback reads.  Input may be split anywhere: a partial frame is kept
 * for the next call.
 *
 * @return @p inlen, or a fatal error.  @p in is read during the call only
 *         (DATA payload reaches on_data_chunk_recv_callback as pointers into
 *         it, without a copy).  Once the session is failing, the rest of
 *         the input and all later input are discarded, still counted in the
 *         result.
 *
 * May fire the receive-side callbacks listed at quilex_session_recv().
 */
QUILEX_EXTERN ssize_t quilex_session_mem_recv(quilex_session *session,
                                              const uint8_t *in, size_t inlen);
/**
 * Puts a DATA item parked by #QUILEX_ERR_DEFERRED back into the queue, in
 * the place it had; its provider is asked again at the next
 * quilex_session_send().
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT when the stream is not open or
 *         holds no such item (DATA waiting for a flow-control window comes
 *         back by itself); #QUILEX_ERR_NO_MEMORY.  No callback runs.
 */
QUILEX_EXTERN int quilex_session_resume_data(quilex_session *session,
                                             int32_t stream_id);

/**
 * 1 when the session still wants input, else 0.
 *
 * Before any GOAWAY it is always 1.  Once a GOAWAY was sent or received it
 * is 1 only while streams are open, and once the session failed (its GOAWAY
 * written) it is 0.
 */
QUILEX_EXTERN int quilex_session_want_read(quilex_session *session);
/**
 * 1 when the session has output it may write now, else 0.
 *
 * Output is pending when a frame is half written, a frame is queued, or a
 * SYN_STREAM is queued and the peer's stream limit allows it; parked DATA
 * does not count.  After a GOAWAY was sent or received it is 1 only while
 * streams are open (or a queued SYN_STREAM is still to be reported as not
 * sent).  A failing session (quilex_session_fail_session(), or a protocol
 * error of the peer) is 1 while output is pending, open streams or not, so
 * that an application that sends only while this is 1 still writes the
 * session's GOAWAY; once the GOAWAY is written it is 0.
 */
QUILEX_EXTERN int quilex_session_want_write(quilex_session *session);

/** Hands out the next PING ID (1, 3, 5, ... on a client; 2, 4, ... on a
 * server; starting again after 2^31-1).  quilex_submit_ping() takes its ID
 * from here. */
QUILEX_EXTERN uint32_t quilex_session_get_next_unique_id(
    quilex_session *session);
/** The stream user data of an open stream (given to quilex_submit_request()
 * or quilex_submit_syn_stream(), or set later), or NULL when no stream with
 * that ID is open. */
QUILEX_EXTERN void *quilex_session_get_stream_user_data(
    quilex_session *session, int32_t stream_id);
/** Sets the stream user data of an open stream: 0, or
 * #QUILEX_ERR_INVALID_ARGUMENT when no stream with that ID is open.  The
 * session never frees it. */
QUILEX_EXTERN int quilex_session_set_stream_user_data(quilex_session *session,
                                                      int32_t stream_id,
                                                      void *stream_user_data);
/** The number of frames queued and not yet being written (DATA items
 * included, parked ones not). */
QUILEX_EXTERN size_t quilex_session_get_outbound_queue_size(
    quilex_session *session);
/** The lowest priority (the largest number) of the session's version: 3 on
 * SPDY/2, 7 on SPDY/3 and SPDY/3.1. */
QUILEX_EXTERN uint8_t quilex_session_get_pri_lowest(quilex_session *session);

/**
 * Connection-level DATA bytes received and not yet acknowledged with a
 * WINDOW_UPDATE (SPDY/3.1); 0 on a session without a connection window.
 */
QUILEX_EXTERN int32_t quilex_session_get_recv_data_length(
    quilex_session *session);
/**
 * A stream's DATA bytes received and not yet acknowledged with a
 * WINDOW_UPDATE; 0 on SPDY/2 (no flow control), -1 when no stream with that
 * ID is open.
 */
QUILEX_EXTERN int32_t quilex_session_get_stream_recv_data_length(
    quilex_session *session, int32_t stream_id);
/**
 * Reports DATA as used, in manual consume mode
 * (#QUILEX_OPT_MANUAL_CONSUME).
 *
 * Tells the session that @p size bytes of @p stream_id's DATA have been
 * used; once half a window's worth is reported, a WINDOW_UPDATE is queued
 * for the stream and (SPDY/3.1) the connection.  A stream closed meanwhile
 * still counts for the connection.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT for stream 0 or a size above
 *         2^31-1; #QUILEX_ERR_INVALID_STATE when manual consume mode is
 *         off; a fatal error.  No callback runs.
 */
QUILEX_EXTERN int quilex_session_consume(quilex_session *session,
                                         int32_t stream_id, size_t size);

/**
 * Records the origin of the certificate a SPDY/3 client presented in its
 * TLS handshake, which occupies CREDENTIAL slot 1: requests to it need no
 * CREDENTIAL frame.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT for a NULL or over-long (over 255
 *         characters) scheme or host; #QUILEX_ERR_INVALID_STATE on a server,
 *         on a session without certificate slots, or once a slot is filled;
 *         #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_session_set_initial_client_cert_origin(
    quilex_session *session, const char *scheme, const char *host,
    uint16_t port);
/** The origin held in CREDENTIAL slot @p slot (1-based), or NULL for an
 * empty or out-of-range slot.  Valid until the slot changes. */
QUILEX_EXTERN const quilex_origin *quilex_session_get_client_cert_origin(
    quilex_session *session, size_t slot);

/* ------------------------------------------------------------------------ */
/* Submission                                                               */
/* ------------------------------------------------------------------------ */

/*
 * Each submission function queues a frame and returns 0, or a negative
 * error with nothing queued.  Header arrays and providers are copied.
 * Nothing is written until quilex_session_send(); the stream is checked
 * then, and a frame that turns out not to be sendable is dropped and
 * reported (on_control_not_send_callback).  So 0 means queued, not sent.
 * Submission functions run no callback and may be called from inside
 * callbacks.
 */

/**
 * Queues a request: a SYN_STREAM with @p nv, followed by DATA from
 * @p data_prd.
 *
 * @param session the session.
 * @param pri priority, 0 (highest) to quilex_session_get_pri_lowest(); a
 *        larger value is lowered to the lowest, never refused.
 * @param nv the request headers (see the file's notes on the headers each
 *        version needs), copied.
 * @param data_prd the body, copied; NULL (or no read_callback) for none,
 *        and the SYN_STREAM then carries FIN.
 * @param stream_user_data becomes the stream's user data once it opens.
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT for a NULL or invalid header
 *         array; #QUILEX_ERR_NO_MEMORY.
 *
 * The stream ID is assigned when the SYN_STREAM is written: read it in
 * before_control_send_callback (frame->syn_stream.stream_id).  The stream
 * waits in the queue while the peer's stream limit is reached.
 */
QUILEX_EXTERN int quilex_submit_request(quilex_session *session, uint8_t pri,
                                        const char **nv,
                                        const quilex_data_provider *data_prd,
                                        void *stream_user_data);
/**
 * Queues a bare SYN_STREAM.
 *
 * @param session the session.
 * @param flags #QUILEX_FLAG_FIN and #QUILEX_FLAG_UNIDIRECTIONAL are kept,
 *        other bits dropped.
 * @param assoc_stream_id on a server, the request a push belongs to (with
 *        #QUILEX_FLAG_UNIDIRECTIONAL); a client's is turned into 0.
 * @param pri priority; out-of-range values are lowered to the lowest.
 * @param nv the headers, copied.
 * @param stream_user_data becomes the stream's user data once it opens.
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT (header array);
 *         #QUILEX_ERR_NO_MEMORY.  When the SYN_STREAM comes up and the
 *         associated stream is no longer open, it is dropped with
 *         #QUILEX_ERR_STREAM_CLOSED.
 */
QUILEX_EXTERN int quilex_submit_syn_stream(quilex_session *session,
                                           uint8_t flags,
                                           int32_t assoc_stream_id,
                                           uint8_t pri, const char **nv,
                                           void *stream_user_data);
/**
 * Queues a response on the peer's stream @p stream_id: a SYN_REPLY with
 * @p nv (":status" and ":version" at least), followed by DATA from
 * @p data_prd (copied; NULL, or no read_callback, for none, and the
 * SYN_REPLY then carries FIN).
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT (header array);
 *         #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_response(quilex_session *session,
                                         int32_t stream_id, const char **nv,
                                         const quilex_data_provider *data_prd);
/**
 * Queues a bare SYN_REPLY on the peer's stream @p stream_id; @p flags may
 * hold #QUILEX_FLAG_FIN (other bits dropped).
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT (header array);
 *         #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_syn_reply(quilex_session *session,
                                          uint8_t flags, int32_t stream_id,
                                          const char **nv);
/**
 * Queues a HEADERS frame with further headers of @p stream_id (trailers,
 * for example); @p flags may hold #QUILEX_FLAG_FIN to end the stream.  On
 * the peer's stream it must follow this endpoint's SYN_REPLY.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT (header array);
 *         #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_headers(quilex_session *session, uint8_t flags,
                                        int32_t stream_id, const char **nv);
/**
 * Queues DATA for @p stream_id from @p data_prd.
 *
 * @p data_prd is copied and its read_callback must be set; the stream ends
 * when @p flags has #QUILEX_FLAG_FIN and the provider reports the end.  The
 * stream is checked when the DATA comes up.  Keep one DATA item per stream
 * at a time: items of equal priority take turns frame by frame, so two items
 * for one stream would interleave their bytes, and an item that comes up
 * while another is parked on its stream is dropped.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT for a NULL provider or one
 *         without read_callback; #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_data(quilex_session *session,
                                     int32_t stream_id, uint8_t flags,
                                     const quilex_data_provider *data_prd);
/**
 * Queues DATA for @p stream_id whose payload the application writes itself
 * (quilex_data_writer): for each frame the library asks the length
 * callback how many bytes go, makes the 8-byte head and hands it to the
 * write callback, which writes head and payload through the application's
 * transport.  Scheduling, flow control, the callbacks and the stream's
 * state proceed as for quilex_submit_data(): the body takes its turns with
 * other streams frame by frame, and the stream ends when @p flags has
 * #QUILEX_FLAG_FIN and the length callback reports the end.  The same rule
 * of one DATA item per stream at a time holds.
 *
 * A response with such a body is a SYN_REPLY without FIN
 * (quilex_submit_syn_reply()) followed by this call.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT for a NULL writer or one without
 *         both callbacks; #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_data_writer(quilex_session *session,
                                            int32_t stream_id, uint8_t flags,
                                            const quilex_data_writer *writer);
/**
 * Queues RST_STREAM for @p stream_id with a quilex_status_code
 * (#QUILEX_CANCEL to abandon a request).
 *
 * An open stream stops sending and receiving at once (it is CLOSING) and
 * closes when the frame is written.  Neither argument is checked.
 * @return 0 or #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_rst_stream(quilex_session *session,
                                           int32_t stream_id,
                                           uint32_t status_code);
/** Queues a PING with the next ID (quilex_session_get_next_unique_id());
 * the peer's echo arrives through on_control_recv_callback.  0 or
 * #QUILEX_ERR_NO_MEMORY. */
QUILEX_EXTERN int quilex_submit_ping(quilex_session *session);
/**
 * Queues GOAWAY with a quilex_goaway_status_code (sent on SPDY/3 and 3.1
 * only) and the highest stream ID the peer opened.  It leaves ahead of all
 * stream traffic.  Once it is written no new stream opens either way;
 * streams already open go on.  A second one is dropped with
 * #QUILEX_ERR_GOAWAY_ALREADY_SENT.
 * @return 0 or #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_goaway(quilex_session *session,
                                       uint32_t status_code);
/**
 * Queues SETTINGS with @p niv entries from @p iv (copied, sorted by ID) and
 * frame flags @p flags.
 *
 * Every ID must lie from 1 to #QUILEX_SETTINGS_MAX and appear once; values
 * and entry flags are not checked; 0 entries are accepted.  The values are
 * in force on this side at once, before the frame is written: the session
 * refuses peer streams beyond the MAX_CONCURRENT_STREAMS announced and
 * takes INITIAL_WINDOW_SIZE as its receive window.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT (an entry, or NULL @p iv with
 *         entries); #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_submit_settings(quilex_session *session,
                                         uint8_t flags,
                                         const quilex_settings_entry *iv,
                                         size_t niv);
/**
 * Queues WINDOW_UPDATE for @p stream_id (0: the connection, SPDY/3.1) that
 * widens the peer's send window by @p delta_window_size, and takes the
 * bytes off the session's unacknowledged count.  This is how an application
 * in #QUILEX_OPT_MANUAL_WINDOW_UPDATE mode acknowledges received DATA.
 *
 * @return 0; #QUILEX_ERR_INVALID_ARGUMENT for a delta of 0 or less;
 *         #QUILEX_ERR_STREAM_CLOSED when the stream is not open;
 *         #QUILEX_ERR_NO_MEMORY.  A frame that cannot go when it comes up
 *         (stream gone, or stream 0 without a connection window) is
 *         dropped silently.
 */
QUILEX_EXTERN int quilex_submit_window_update(quilex_session *session,
                                              int32_t stream_id,
                                              int32_t delta_window_size);
/**
 * Fails the session: queues GOAWAY with @p status_code and marks the
 * session to stop once it is written.  quilex_session_want_read() returns
 * 0 at once when no stream is open; quilex_session_want_write() stays 1
 * until the GOAWAY (and whatever is queued ahead of it) is written, and
 * both return 0 after that.  The mark is set even when queueing fails.
 * From then on the receive calls discard their input, and the GOAWAY
 * leaves ahead of all stream traffic.  The session calls this itself, with
 * #QUILEX_GOAWAY_PROTOCOL_ERROR, when the peer breaks the protocol.
 * @return 0 or #QUILEX_ERR_NO_MEMORY.
 */
QUILEX_EXTERN int quilex_session_fail_session(quilex_session *session,
                                              uint32_t status_code);

/* ------------------------------------------------------------------------ */
/* NPN                                                                      */
/* ------------------------------------------------------------------------ */

/** A protocol identifier of TLS NPN / ALPN and its version. */
typedef struct {
  const unsigned char *proto; /**< the identifier, e.g. "spdy/3.1" (NUL-terminated too) */
  uint8_t len;                /**< its length in bytes */
  uint16_t version;           /**< the QUILEX_PROTO_* value */
} quilex_npn_proto;

/** The supported protocols in order of preference ("spdy/3.1", "spdy/3",
 * "spdy/2"); *len_ptr is set to 3.  A static table, not to be changed or
 * freed.  Any thread. */
QUILEX_EXTERN const quilex_npn_proto *quilex_npn_get_proto_list(
    size_t *len_ptr);
/**
 * Chooses from a server's protocol list, for a TLS client's NPN hook.
 *
 * @p in is the list in wire format (each identifier behind its length byte),
 * @p inlen its length.  The library's preference decides, not the list's
 * order: spdy/3.1 over spdy/3 over spdy/2, then "http/1.1".
 *
 * @return 4, 3 or 2 for a SPDY version, 0 for "http/1.1", with *out pointing
 *         at the chosen identifier inside @p in (not NUL-terminated) and
 *         *outlen holding its length; -1 when nothing acceptable was
 *         offered, with *out and *outlen untouched.  Any thread.
 */
QUILEX_EXTERN int quilex_select_next_protocol(unsigned char **out,
                                              unsigned char *outlen,
                                              const unsigned char *in,
                                              unsigned int inlen);
/** The version of a negotiated identifier: 4, 3 or 2 for exactly
 * "spdy/3.1", "spdy/3", "spdy/2" (compared by length and bytes); 0 for
 * anything else, NULL included.  Any thread. */
QUILEX_EXTERN uint16_t quilex_npn_get_version(const unsigned char *proto,
                                              size_t protolen);

/* ------------------------------------------------------------------------ */
/* Gzip body decoder                                                        */
/* ------------------------------------------------------------------------ */

/** A streaming decoder for "gzip" and "deflate" (zlib-wrapped) coded bodies,
 * independent of any session: feed it DATA payload as it arrives.  Raw
 * deflate without a header is not accepted.  Opaque; one thread at a time
 * per decoder. */
typedef struct quilex_gzip quilex_gzip;

/** Creates a decoder: 0 with *inflater_ptr set to a new decoder the caller
 * owns; #QUILEX_ERR_NO_MEMORY or #QUILEX_ERR_GZIP (zlib could not start)
 * with *inflater_ptr set to NULL. */
QUILEX_EXTERN int quilex_gzip_inflate_new(quilex_gzip **inflater_ptr);
/** Releases the decoder.  NULL is accepted. */
QUILEX_EXTERN void quilex_gzip_inflate_del(quilex_gzip *inflater);
/**
 * One decoding step.
 *
 * On entry *outlen_ptr is the room at @p out and *inlen_ptr the input
 * length; on return they hold the bytes written and consumed (also on
 * failure).  Unconsumed input must be offered again; output zlib could not
 * place for lack of room comes with the next call, with or without new
 * input.
 *
 * @return 0, or #QUILEX_ERR_GZIP for corrupt input (the decoder is then of
 *         no further use) and for every call after the stream's end, which
 *         consumes and writes nothing (both lengths become 0).
 */
QUILEX_EXTERN int quilex_gzip_inflate(quilex_gzip *inflater, uint8_t *out,
                                      size_t *outlen_ptr, const uint8_t *in,
                                      size_t *inlen_ptr);
/** 1 once the compressed stream has ended (the body is complete and further
 * quilex_gzip_inflate() calls fail), else 0.  Lets a caller that drains
 * pending output tell the end of the body from an error. */
QUILEX_EXTERN int quilex_gzip_inflate_finished(const quilex_gzip *inflater);

/** The name of a control frame type ("SYN_STREAM", "WINDOW_UPDATE", ...), for
 * traces and logs: a static string, or NULL for a type SPDY does not define.
 * Any thread. */
QUILEX_EXTERN const char *quilex_frame_type_name(int type);

/** The library's version at run time, "MAJOR.MINOR.PATCH" (compare with
 * #QUILEX_VERSION, the version compiled against).  Any thread. */
QUILEX_EXTERN const char *quilex_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILEX_H */
