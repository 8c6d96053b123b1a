// SPDX-License-Identifier: MIT
/*
 * quilex.hpp: a header-only C++20 wrapper over the C API in quilex.h.
 *
 * What it gives:
 *  - RAII owners: quilex::Session deletes its session, quilex::GzipDecoder
 *    its decoder.  Both are move-only.
 *  - Callbacks delivered to a handler object of any class: the wrapper looks
 *    for member functions with the names below and fills only the matching
 *    slots of the callbacks table; every other slot stays NULL, exactly as a
 *    C application leaving it unset.  No extern "C" trampolines to write.
 *  - Header arrays as spans of {name, value} std::string_view pairs, and a
 *    view that iterates the header arrays of received frames.
 *  - Data providers from any callable.
 *
 * What it does not do: it adds no behaviour of its own.  Every call is the
 * C call with the same arguments, results and error codes (negative
 * QUILEX_ERR_* values); nothing throws.  The handler's functions run inside
 * the library call that caused them, as the C callbacks do; an exception
 * escaping one of them cannot cross the C library and ends the program
 * (std::terminate), so handlers must not throw.
 *
 * Handler member functions (each receives a non-owning quilex::SessionRef
 * first, the arguments of the C callback in C++ form next, and never the
 * user_data, which is the handler itself).  on_send is required: a handler
 * without it does not compile.  The others are optional, but a member named
 * like one of them that cannot be called with its arguments (or, for the
 * ssize_t ones, whose result does not convert to ssize_t) does not compile
 * either, with a message giving the signature expected, so a typo in a
 * parameter type never leaves a callback silently unset:
 *
 *   ssize_t on_send(SessionRef, std::span<const uint8_t> data);
 *   ssize_t on_recv(SessionRef, std::span<uint8_t> buf);
 *   void on_control_recv(SessionRef, int type, quilex_frame &frame);
 *   void on_invalid_control_recv(SessionRef, int type, quilex_frame &frame,
 *                                uint32_t status_code);
 *   void on_data_chunk_recv(SessionRef, uint8_t flags, int32_t stream_id,
 *                           std::span<const uint8_t> data);
 *   void on_data_recv(SessionRef, uint8_t flags, int32_t stream_id,
 *                     int32_t length);
 *   void before_control_send(SessionRef, int type, quilex_frame &frame);
 *   void on_control_send(SessionRef, int type, quilex_frame &frame);
 *   void on_control_not_send(SessionRef, int type, quilex_frame &frame,
 *                            int error_code);
 *   void on_data_send(SessionRef, uint8_t flags, int32_t stream_id,
 *                     int32_t length);
 *   void on_stream_close(SessionRef, int32_t stream_id,
 *                        uint32_t status_code);
 *   void on_request_recv(SessionRef, int32_t stream_id);
 *   ssize_t get_credential_proof(SessionRef, const quilex_origin &origin,
 *                                std::span<uint8_t> proof);
 *   ssize_t get_credential_cert_count(SessionRef,
 *                                     const quilex_origin &origin);
 *   ssize_t get_credential_cert(SessionRef, const quilex_origin &origin,
 *                               size_t index, std::span<uint8_t> cert);
 *   void on_control_parse_error(SessionRef, int type,
 *                               std::span<const uint8_t> head,
 *                               std::span<const uint8_t> payload,
 *                               int error_code);
 *   void on_unknown_control_recv(SessionRef, std::span<const uint8_t> head,
 *                                std::span<const uint8_t> payload);
 *
 * A member may also be a callable data member of that name, so a handler
 * can be a small struct of lambdas:
 *
 *   template <class S, class C> struct Lambdas { S on_send; C on_stream_close; };
 *   template <class S, class C> Lambdas(S, C) -> Lambdas<S, C>;
 *   Lambdas handler{[&](quilex::SessionRef, std::span<const uint8_t> d)
 *                       -> ssize_t { ...; return d.size(); },
 *                   [&](quilex::SessionRef, int32_t id, uint32_t status) {}};
 *
 * The handler must outlive the session.  Spans and frames are valid during
 * the call only, as in C.
 *
 * A program that makes its sessions itself takes the same table from
 * quilex::callbacks_for<Handler, Base>(), where user_data points at Base, a
 * base class of the handler (a connection class whose subclasses handle
 * the callbacks).
 */
#ifndef QUILEX_HPP
#define QUILEX_HPP

#include <quilex/quilex.h>

#if __cplusplus < 202002L
#error "quilex.hpp needs C++20"
#endif

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

/** @brief The C++ wrapper (quilex.hpp): owners, handler callbacks, header
 * spans and data providers over the C API, adding no behaviour. */
namespace quilex {

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

/** @brief The message of an error code (quilex_strerror()). */
inline const char *error_message(int code) noexcept {
  return quilex_strerror(code);
}

/** @brief True for the codes after which a session can only be deleted. */
constexpr bool is_fatal(int code) noexcept { return code < QUILEX_ERR_FATAL; }

/* ------------------------------------------------------------------------ */
/* Headers                                                                  */
/* ------------------------------------------------------------------------ */

/** @brief One header field as a name/value pair of views. */
struct Header {
  std::string_view name;   /**< lower-case name */
  std::string_view value;  /**< value; several values of one name joined by NUL */
};

/** @brief Iterates a NULL-terminated name/value array of the library (the nv
 * of a received or queued frame) as Header pairs.  A null array is empty. */
class HeaderView {
 public:
  /** @brief A forward iterator over the pairs of the array. */
  class iterator {
   public:
    /** @name Iterator interface
     * The operations of a forward iterator; the end compares equal to any
     * iterator at the array's terminating NULL. */
    /** @{ */
    /** @brief Part of the forward iterator interface. */
    using value_type = Header;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(char *const *p) noexcept : p_(p) {}
    Header operator*() const noexcept { return Header{p_[0], p_[1]}; }
    iterator &operator++() noexcept {
      p_ += 2;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      p_ += 2;
      return old;
    }
    bool operator==(const iterator &other) const noexcept {
      return at_end() == other.at_end() && (at_end() || p_ == other.p_);
    }
    /** @} */

   private:
    bool at_end() const noexcept { return p_ == nullptr || *p_ == nullptr; }
    char *const *p_ = nullptr;
  };

  /** @brief A view of nv (not copied; it must outlive the view). */
  explicit HeaderView(char *const *nv) noexcept : nv_(nv) {}
  /** @brief The first pair. */
  iterator begin() const noexcept { return iterator(nv_); }
  /** @brief Past the last pair. */
  iterator end() const noexcept { return iterator(); }
  /** @brief Whether the array holds no pair. */
  bool empty() const noexcept { return nv_ == nullptr || nv_[0] == nullptr; }

 private:
  char *const *nv_;
};

namespace detail {

/*
 * Turns Header pairs into the NULL-terminated array of NUL-terminated
 * strings the C API takes.  Small header sets live in inline storage, so
 * the usual request costs no allocation beyond the library's own copy;
 * larger ones take one malloc block (failure: QUILEX_ERR_NO_MEMORY, never an
 * exception).  A name or value holding a NUL byte cannot be expressed in
 * the C array and is refused with QUILEX_ERR_INVALID_ARGUMENT rather than
 * silently cut short.
 */
class NvArray {
 public:
  NvArray() noexcept = default;
  ~NvArray() { std::free(heap_); }
  NvArray(const NvArray &) = delete;
  NvArray &operator=(const NvArray &) = delete;

  int build(std::span<const Header> headers) noexcept {
    size_t bytes = 0;
    for (const Header &h : headers) {
      if (h.name.find('\0') != std::string_view::npos ||
          h.value.find('\0') != std::string_view::npos) {
        return QUILEX_ERR_INVALID_ARGUMENT;
      }
      bytes += h.name.size() + h.value.size() + 2;
    }
    size_t nptrs = headers.size() * 2 + 1;
    const char **ptrs = inline_ptrs_;
    char *out = inline_bytes_;
    if (nptrs > kInlinePtrs || bytes > kInlineBytes) {
      if (headers.size() > (SIZE_MAX / 2 - 1) / sizeof(char *)) {
        return QUILEX_ERR_NO_MEMORY;
      }
      size_t ptr_bytes = nptrs * sizeof(char *);
      if (bytes > SIZE_MAX - ptr_bytes) {
        return QUILEX_ERR_NO_MEMORY;
      }
      heap_ = std::malloc(ptr_bytes + bytes);
      if (heap_ == nullptr) {
        return QUILEX_ERR_NO_MEMORY;
      }
      ptrs = static_cast<const char **>(heap_);
      out = static_cast<char *>(heap_) + ptr_bytes;
    }
    size_t i = 0;
    for (const Header &h : headers) {
      ptrs[i++] = out;
      out = copy(out, h.name);
      ptrs[i++] = out;
      out = copy(out, h.value);
    }
    ptrs[i] = nullptr;
    ptrs_ = ptrs;
    return 0;
  }

  const char **get() const noexcept { return ptrs_; }

 private:
  static constexpr size_t kInlinePtrs = 2 * 16 + 1;
  static constexpr size_t kInlineBytes = 1024;

  static char *copy(char *out, std::string_view s) noexcept {
    if (!s.empty()) {
      std::memcpy(out, s.data(), s.size());
    }
    out[s.size()] = '\0';
    return out + s.size() + 1;
  }

  const char **ptrs_ = nullptr;
  void *heap_ = nullptr;
  const char *inline_ptrs_[kInlinePtrs];
  char inline_bytes_[kInlineBytes];
};

}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Sessions                                                                 */
/* ------------------------------------------------------------------------ */

/** @brief A data provider made by make_data_provider() from a callable. */
using DataProvider = quilex_data_provider;

/**
 * A body the application writes itself, made by make_data_writer() from an
 * object with length() and write() members (quilex_data_writer).
 */
using DataWriter = quilex_data_writer;

/**
 * @brief A non-owning handle on a session: every session operation of the C
 * API.
 *
 * Handlers receive one; quilex::Session is one that also owns its session.
 * Each member calls the C function of the same name (quilex_session_NAME,
 * quilex_session_get_NAME or quilex_NAME) on this session with the same
 * arguments, and returns its result unchanged.
 */
class SessionRef {
 public:
  /** @brief A handle on no session. */
  SessionRef() noexcept = default;
  /** @brief A handle on session (not owned). */
  explicit SessionRef(quilex_session *session) noexcept : session_(session) {}

  /** @brief The C session. */
  quilex_session *get() const noexcept { return session_; }
  /** @brief Whether the handle names a session. */
  explicit operator bool() const noexcept { return session_ != nullptr; }

  /** @name Session calls
   * quilex_session_set_option() (an int option), quilex_session_send(),
   * quilex_session_recv(), quilex_session_mem_recv(),
   * quilex_session_resume_data(), quilex_session_want_read() and
   * quilex_session_want_write() (as bool), and the quilex_session_get_*
   * queries, on this session. */
  /** @{ */

  /** @brief The C call of the same name on this session (see the group). */
  int set_option(int optname, int value) const noexcept {
    return quilex_session_set_option(session_, optname, &value, sizeof(value));
  }
  int send() const noexcept { return quilex_session_send(session_); }
  int recv() const noexcept { return quilex_session_recv(session_); }
  ssize_t mem_recv(std::span<const uint8_t> in) const noexcept {
    return quilex_session_mem_recv(session_, in.data(), in.size());
  }
  int resume_data(int32_t stream_id) const noexcept {
    return quilex_session_resume_data(session_, stream_id);
  }
  bool want_read() const noexcept {
    return quilex_session_want_read(session_) != 0;
  }
  // Whether output is pending that the session still means to write; a
  // failing session's GOAWAY counts until it is out (quilex.h).
  bool want_write() const noexcept {
    return quilex_session_want_write(session_) != 0;
  }
  uint32_t next_unique_id() const noexcept {
    return quilex_session_get_next_unique_id(session_);
  }
  void *stream_user_data(int32_t stream_id) const noexcept {
    return quilex_session_get_stream_user_data(session_, stream_id);
  }
  int set_stream_user_data(int32_t stream_id, void *data) const noexcept {
    return quilex_session_set_stream_user_data(session_, stream_id, data);
  }
  size_t outbound_queue_size() const noexcept {
    return quilex_session_get_outbound_queue_size(session_);
  }
  uint8_t pri_lowest() const noexcept {
    return quilex_session_get_pri_lowest(session_);
  }
  int32_t recv_data_length() const noexcept {
    return quilex_session_get_recv_data_length(session_);
  }
  int32_t stream_recv_data_length(int32_t stream_id) const noexcept {
    return quilex_session_get_stream_recv_data_length(session_, stream_id);
  }
  int consume(int32_t stream_id, size_t size) const noexcept {
    return quilex_session_consume(session_, stream_id, size);
  }
  /* scheme and host must be NUL-terminated (they are copied). */
  int set_initial_client_cert_origin(const char *scheme, const char *host,
                                     uint16_t port) const noexcept {
    return quilex_session_set_initial_client_cert_origin(session_, scheme,
                                                         host, port);
  }
  const quilex_origin *client_cert_origin(size_t slot) const noexcept {
    return quilex_session_get_client_cert_origin(session_, slot);
  }
  /** @} */

  /** @name Submission
   * The quilex_submit_* calls, and quilex_session_fail_session(), on this
   * session.  Headers and providers are copied by the library; the callable
   * behind a provider must stay alive until its stream's DATA is done.
   * Headers come as Header pairs (turned into the C array on the stack, or
   * in one malloc block for large sets: one copy of the strings more than
   * the C API makes; a NUL inside a name or value is
   * QUILEX_ERR_INVALID_ARGUMENT), or as a ready C array, passed through. */
  /** @{ */
  /** @brief The C call of the same name on this session (see the group). */
  int submit_request(uint8_t pri, const char **nv,
                     const DataProvider *provider = nullptr,
                     void *stream_user_data = nullptr) const noexcept {
    return quilex_submit_request(session_, pri, nv, provider,
                                 stream_user_data);
  }
  int submit_syn_stream(uint8_t flags, int32_t assoc_stream_id, uint8_t pri,
                        const char **nv,
                        void *stream_user_data = nullptr) const noexcept {
    return quilex_submit_syn_stream(session_, flags, assoc_stream_id, pri, nv,
                                    stream_user_data);
  }
  int submit_response(int32_t stream_id, const char **nv,
                      const DataProvider *provider = nullptr) const noexcept {
    return quilex_submit_response(session_, stream_id, nv, provider);
  }
  int submit_syn_reply(uint8_t flags, int32_t stream_id,
                       const char **nv) const noexcept {
    return quilex_submit_syn_reply(session_, flags, stream_id, nv);
  }
  int submit_headers(uint8_t flags, int32_t stream_id,
                     const char **nv) const noexcept {
    return quilex_submit_headers(session_, flags, stream_id, nv);
  }
  int submit_request(uint8_t pri, std::span<const Header> headers,
                     const DataProvider *provider = nullptr,
                     void *stream_user_data = nullptr) const noexcept {
    detail::NvArray nv;
    int rv = nv.build(headers);
    if (rv != 0) return rv;
    return quilex_submit_request(session_, pri, nv.get(), provider,
                                 stream_user_data);
  }
  int submit_syn_stream(uint8_t flags, int32_t assoc_stream_id, uint8_t pri,
                        std::span<const Header> headers,
                        void *stream_user_data = nullptr) const noexcept {
    detail::NvArray nv;
    int rv = nv.build(headers);
    if (rv != 0) return rv;
    return quilex_submit_syn_stream(session_, flags, assoc_stream_id, pri,
                                    nv.get(), stream_user_data);
  }
  int submit_response(int32_t stream_id, std::span<const Header> headers,
                      const DataProvider *provider = nullptr) const noexcept {
    detail::NvArray nv;
    int rv = nv.build(headers);
    if (rv != 0) return rv;
    return quilex_submit_response(session_, stream_id, nv.get(), provider);
  }
  int submit_syn_reply(uint8_t flags, int32_t stream_id,
                       std::span<const Header> headers) const noexcept {
    detail::NvArray nv;
    int rv = nv.build(headers);
    if (rv != 0) return rv;
    return quilex_submit_syn_reply(session_, flags, stream_id, nv.get());
  }
  int submit_headers(uint8_t flags, int32_t stream_id,
                     std::span<const Header> headers) const noexcept {
    detail::NvArray nv;
    int rv = nv.build(headers);
    if (rv != 0) return rv;
    return quilex_submit_headers(session_, flags, stream_id, nv.get());
  }
  int submit_data(int32_t stream_id, uint8_t flags,
                  const DataProvider &provider) const noexcept {
    return quilex_submit_data(session_, stream_id, flags, &provider);
  }
  /**
   * Queues DATA whose payload the application writes itself
   * (quilex_submit_data_writer()); the object behind the writer must stay
   * alive until the stream's DATA is done.
   */
  int submit_data_writer(int32_t stream_id, uint8_t flags,
                         const DataWriter &writer) const noexcept {
    return quilex_submit_data_writer(session_, stream_id, flags, &writer);
  }
  int submit_rst_stream(int32_t stream_id, uint32_t status_code) const noexcept {
    return quilex_submit_rst_stream(session_, stream_id, status_code);
  }
  int submit_ping() const noexcept { return quilex_submit_ping(session_); }
  int submit_goaway(uint32_t status_code) const noexcept {
    return quilex_submit_goaway(session_, status_code);
  }
  int submit_settings(uint8_t flags,
                      std::span<const quilex_settings_entry> entries) const
      noexcept {
    return quilex_submit_settings(session_, flags, entries.data(),
                                  entries.size());
  }
  int submit_window_update(int32_t stream_id, int32_t delta) const noexcept {
    return quilex_submit_window_update(session_, stream_id, delta);
  }
  int fail_session(uint32_t status_code) const noexcept {
    return quilex_session_fail_session(session_, status_code);
  }
  /** @} */

 protected:
  quilex_session *session_ = nullptr;  /**< the session, or null */
};

namespace detail {

inline std::span<const uint8_t> bytes(const uint8_t *p, size_t n) noexcept {
  return p == nullptr ? std::span<const uint8_t>() : std::span(p, n);
}
inline std::span<uint8_t> bytes(uint8_t *p, size_t n) noexcept {
  return p == nullptr ? std::span<uint8_t>() : std::span(p, n);
}

/*
 * Whether a handler has a member of a given name, whatever its kind or
 * signature (function, overload set, template, callable data member).  A
 * class derived from both the handler and a probe holding a member of that
 * name finds the name ambiguous exactly when the handler has it too.  (A
 * final handler cannot be derived from; then only a name whose address can
 * be taken is seen.)  With this a member named like a callback but not
 * callable as one is reported instead of being silently left out.
 */
#define QUILEX_DETAIL_MEMBER_PROBE(name)                                     \
  struct probe_base_##name {                                                 \
    int name;                                                                \
  };                                                                         \
  template <typename H>                                                      \
  struct probe_##name : H, probe_base_##name {};                             \
  template <typename H>                                                      \
  constexpr bool has_member_##name() noexcept {                              \
    using C = std::remove_cv_t<H>;                                           \
    if constexpr (std::is_class_v<C> && !std::is_final_v<C>) {               \
      return !requires { &probe_##name<C>::name; };                          \
    } else {                                                                 \
      return requires { &C::name; };                                         \
    }                                                                        \
  }
QUILEX_DETAIL_MEMBER_PROBE(on_send)
QUILEX_DETAIL_MEMBER_PROBE(on_recv)
QUILEX_DETAIL_MEMBER_PROBE(on_control_recv)
QUILEX_DETAIL_MEMBER_PROBE(on_invalid_control_recv)
QUILEX_DETAIL_MEMBER_PROBE(on_data_chunk_recv)
QUILEX_DETAIL_MEMBER_PROBE(on_data_recv)
QUILEX_DETAIL_MEMBER_PROBE(before_control_send)
QUILEX_DETAIL_MEMBER_PROBE(on_control_send)
QUILEX_DETAIL_MEMBER_PROBE(on_control_not_send)
QUILEX_DETAIL_MEMBER_PROBE(on_data_send)
QUILEX_DETAIL_MEMBER_PROBE(on_stream_close)
QUILEX_DETAIL_MEMBER_PROBE(on_request_recv)
QUILEX_DETAIL_MEMBER_PROBE(get_credential_proof)
QUILEX_DETAIL_MEMBER_PROBE(get_credential_cert_count)
QUILEX_DETAIL_MEMBER_PROBE(get_credential_cert)
QUILEX_DETAIL_MEMBER_PROBE(on_control_parse_error)
QUILEX_DETAIL_MEMBER_PROBE(on_unknown_control_recv)
#undef QUILEX_DETAIL_MEMBER_PROBE

/* A handler member named like a callback that cannot be called as that
 * callback fails the build with the signature it should have. */
#define QUILEX_DETAIL_MISMATCH(name, signature)                              \
  static_assert(!has_member_##name<H>(),                                     \
                "quilex: handler member '" #name "' does not match the "     \
                "callback's signature: " signature)

/* The handler behind a session's user_data, which points at a Base (the
 * handler itself unless Base names one of its base classes). */
template <typename H, typename Base>
H *handler_of(void *user_data) noexcept {
  return static_cast<H *>(static_cast<Base *>(user_data));
}

/* The callbacks table for Handler: a slot is set exactly when Handler has
 * the member function for it.  Each entry is a plain function that casts
 * user_data back to the handler (through Base: see callbacks_for());
 * noexcept stops any exception at the C boundary. */
template <typename H, typename Base = H>
quilex_session_callbacks make_callbacks() noexcept {
  static_assert(std::is_same_v<H, Base> || std::is_base_of_v<Base, H>,
                "quilex: the handler must be Base or derive from it");
  using Span = std::span<const uint8_t>;
  using MSpan = std::span<uint8_t>;
  static_assert(has_member_on_send<H>(),
                "quilex: the handler has no on_send member; every session "
                "writes through ssize_t on_send(quilex::SessionRef, "
                "std::span<const uint8_t> data)");
  quilex_session_callbacks cb{};
  if constexpr (requires(H &h, SessionRef s, Span d) {
                  { h.on_send(s, d) } -> std::convertible_to<ssize_t>;
                }) {
    cb.send_callback = [](quilex_session *s, const uint8_t *data, size_t len,
                          int, void *ud) noexcept -> ssize_t {
      return handler_of<H, Base>(ud)->on_send(SessionRef(s), bytes(data, len));
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_send,
                           "ssize_t on_send(quilex::SessionRef, "
                           "std::span<const uint8_t> data)");
  }
  if constexpr (requires(H &h, SessionRef s, MSpan d) {
                  { h.on_recv(s, d) } -> std::convertible_to<ssize_t>;
                }) {
    cb.recv_callback = [](quilex_session *s, uint8_t *buf, size_t len, int,
                          void *ud) noexcept -> ssize_t {
      return handler_of<H, Base>(ud)->on_recv(SessionRef(s), bytes(buf, len));
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_recv,
                           "ssize_t on_recv(quilex::SessionRef, "
                           "std::span<uint8_t> buf)");
  }
  if constexpr (requires(H &h, SessionRef s, quilex_frame &f) {
                  h.on_control_recv(s, 0, f);
                }) {
    cb.on_control_recv_callback = [](quilex_session *s, int type,
                                     quilex_frame *f, void *ud) noexcept {
      handler_of<H, Base>(ud)->on_control_recv(SessionRef(s), type, *f);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_control_recv,
                           "void on_control_recv(quilex::SessionRef, "
                           "int type, quilex_frame &frame)");
  }
  if constexpr (requires(H &h, SessionRef s, quilex_frame &f) {
                  h.on_invalid_control_recv(s, 0, f, uint32_t{});
                }) {
    cb.on_invalid_control_recv_callback =
        [](quilex_session *s, int type, quilex_frame *f, uint32_t status,
           void *ud) noexcept {
          handler_of<H, Base>(ud)->on_invalid_control_recv(SessionRef(s), type,
                                                        *f, status);
        };
  } else {
    QUILEX_DETAIL_MISMATCH(on_invalid_control_recv,
                           "void on_invalid_control_recv(quilex::SessionRef, "
                           "int type, quilex_frame &frame, "
                           "uint32_t status_code)");
  }
  if constexpr (requires(H &h, SessionRef s, Span d) {
                  h.on_data_chunk_recv(s, uint8_t{}, int32_t{}, d);
                }) {
    cb.on_data_chunk_recv_callback =
        [](quilex_session *s, uint8_t flags, int32_t stream_id,
           const uint8_t *data, size_t len, void *ud) noexcept {
          handler_of<H, Base>(ud)->on_data_chunk_recv(SessionRef(s), flags,
                                                   stream_id, bytes(data, len));
        };
  } else {
    QUILEX_DETAIL_MISMATCH(on_data_chunk_recv,
                           "void on_data_chunk_recv(quilex::SessionRef, "
                           "uint8_t flags, int32_t stream_id, "
                           "std::span<const uint8_t> data)");
  }
  if constexpr (requires(H &h, SessionRef s) {
                  h.on_data_recv(s, uint8_t{}, int32_t{}, int32_t{});
                }) {
    cb.on_data_recv_callback = [](quilex_session *s, uint8_t flags,
                                  int32_t stream_id, int32_t length,
                                  void *ud) noexcept {
      handler_of<H, Base>(ud)->on_data_recv(SessionRef(s), flags, stream_id,
                                         length);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_data_recv,
                           "void on_data_recv(quilex::SessionRef, "
                           "uint8_t flags, int32_t stream_id, int32_t length)");
  }
  if constexpr (requires(H &h, SessionRef s, quilex_frame &f) {
                  h.before_control_send(s, 0, f);
                }) {
    cb.before_control_send_callback = [](quilex_session *s, int type,
                                         quilex_frame *f, void *ud) noexcept {
      handler_of<H, Base>(ud)->before_control_send(SessionRef(s), type, *f);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(before_control_send,
                           "void before_control_send(quilex::SessionRef, "
                           "int type, quilex_frame &frame)");
  }
  if constexpr (requires(H &h, SessionRef s, quilex_frame &f) {
                  h.on_control_send(s, 0, f);
                }) {
    cb.on_control_send_callback = [](quilex_session *s, int type,
                                     quilex_frame *f, void *ud) noexcept {
      handler_of<H, Base>(ud)->on_control_send(SessionRef(s), type, *f);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_control_send,
                           "void on_control_send(quilex::SessionRef, "
                           "int type, quilex_frame &frame)");
  }
  if constexpr (requires(H &h, SessionRef s, quilex_frame &f) {
                  h.on_control_not_send(s, 0, f, 0);
                }) {
    cb.on_control_not_send_callback = [](quilex_session *s, int type,
                                         quilex_frame *f, int error_code,
                                         void *ud) noexcept {
      handler_of<H, Base>(ud)->on_control_not_send(SessionRef(s), type, *f,
                                                error_code);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_control_not_send,
                           "void on_control_not_send(quilex::SessionRef, "
                           "int type, quilex_frame &frame, int error_code)");
  }
  if constexpr (requires(H &h, SessionRef s) {
                  h.on_data_send(s, uint8_t{}, int32_t{}, int32_t{});
                }) {
    cb.on_data_send_callback = [](quilex_session *s, uint8_t flags,
                                  int32_t stream_id, int32_t length,
                                  void *ud) noexcept {
      handler_of<H, Base>(ud)->on_data_send(SessionRef(s), flags, stream_id,
                                         length);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_data_send,
                           "void on_data_send(quilex::SessionRef, "
                           "uint8_t flags, int32_t stream_id, int32_t length)");
  }
  if constexpr (requires(H &h, SessionRef s) {
                  h.on_stream_close(s, int32_t{}, uint32_t{});
                }) {
    cb.on_stream_close_callback = [](quilex_session *s, int32_t stream_id,
                                     uint32_t status, void *ud) noexcept {
      handler_of<H, Base>(ud)->on_stream_close(SessionRef(s), stream_id, status);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_stream_close,
                           "void on_stream_close(quilex::SessionRef, "
                           "int32_t stream_id, uint32_t status_code)");
  }
  if constexpr (requires(H &h, SessionRef s) {
                  h.on_request_recv(s, int32_t{});
                }) {
    cb.on_request_recv_callback = [](quilex_session *s, int32_t stream_id,
                                     void *ud) noexcept {
      handler_of<H, Base>(ud)->on_request_recv(SessionRef(s), stream_id);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(on_request_recv,
                           "void on_request_recv(quilex::SessionRef, "
                           "int32_t stream_id)");
  }
  if constexpr (requires(H &h, SessionRef s, const quilex_origin &o,
                         MSpan d) {
                  { h.get_credential_proof(s, o, d) }
                      -> std::convertible_to<ssize_t>;
                }) {
    cb.get_credential_proof_callback =
        [](quilex_session *s, const quilex_origin *o, uint8_t *proof,
           size_t len, void *ud) noexcept -> ssize_t {
      return handler_of<H, Base>(ud)->get_credential_proof(SessionRef(s), *o,
                                                        bytes(proof, len));
    };
  } else {
    QUILEX_DETAIL_MISMATCH(get_credential_proof,
                           "ssize_t get_credential_proof(quilex::SessionRef, "
                           "const quilex_origin &origin, "
                           "std::span<uint8_t> proof)");
  }
  if constexpr (requires(H &h, SessionRef s, const quilex_origin &o) {
                  { h.get_credential_cert_count(s, o) }
                      -> std::convertible_to<ssize_t>;
                }) {
    cb.get_credential_cert_count_callback =
        [](quilex_session *s, const quilex_origin *o,
           void *ud) noexcept -> ssize_t {
      return handler_of<H, Base>(ud)->get_credential_cert_count(SessionRef(s),
                                                             *o);
    };
  } else {
    QUILEX_DETAIL_MISMATCH(get_credential_cert_count,
                           "ssize_t get_credential_cert_count(quilex::SessionRef, "
                           "const quilex_origin &origin)");
  }
  if constexpr (requires(H &h, SessionRef s, const quilex_origin &o,
                         MSpan d) {
                  { h.get_credential_cert(s, o, size_t{}, d) }
                      -> std::convertible_to<ssize_t>;
                }) {
    cb.get_credential_cert_callback =
        [](quilex_session *s, const quilex_origin *o, size_t index,
           uint8_t *cert, size_t len, void *ud) noexcept -> ssize_t {
      return handler_of<H, Base>(ud)->get_credential_cert(SessionRef(s), *o,
                                                       index, bytes(cert, len));
    };
  } else {
    QUILEX_DETAIL_MISMATCH(get_credential_cert,
                           "ssize_t get_credential_cert(quilex::SessionRef, "
                           "const quilex_origin &origin, size_t index, "
                           "std::span<uint8_t> cert)");
  }
  if constexpr (requires(H &h, SessionRef s, Span d) {
                  h.on_control_parse_error(s, 0, d, d, 0);
                }) {
    cb.on_control_parse_error_callback =
        [](quilex_session *s, int type, const uint8_t *head, size_t headlen,
           const uint8_t *payload, size_t payloadlen, int error_code,
           void *ud) noexcept {
          handler_of<H, Base>(ud)->on_control_parse_error(
              SessionRef(s), type, bytes(head, headlen),
              bytes(payload, payloadlen), error_code);
        };
  } else {
    QUILEX_DETAIL_MISMATCH(on_control_parse_error,
                           "void on_control_parse_error(quilex::SessionRef, "
                           "int type, std::span<const uint8_t> head, "
                           "std::span<const uint8_t> payload, int error_code)");
  }
  if constexpr (requires(H &h, SessionRef s, Span d) {
                  h.on_unknown_control_recv(s, d, d);
                }) {
    cb.on_unknown_control_recv_callback =
        [](quilex_session *s, const uint8_t *head, size_t headlen,
           const uint8_t *payload, size_t payloadlen, void *ud) noexcept {
          handler_of<H, Base>(ud)->on_unknown_control_recv(
              SessionRef(s), bytes(head, headlen), bytes(payload, payloadlen));
        };
  } else {
    QUILEX_DETAIL_MISMATCH(on_unknown_control_recv,
                           "void on_unknown_control_recv(quilex::SessionRef, "
                           "std::span<const uint8_t> head, "
                           "std::span<const uint8_t> payload)");
  }
  return cb;
}
#undef QUILEX_DETAIL_MISMATCH

}  // namespace detail

/**
 * @brief The callbacks table for a session whose user_data points at a base
 * class of its handler.
 *
 * Session::client() and Session::server() make the session themselves, with
 * the handler as its user_data.  A program whose own connection class makes
 * its sessions (with quilex_session_server_new_sized() or
 * quilex_session_client_new_sized(), passing itself as a @p Base pointer) while a
 * class derived from it handles the callbacks, takes the table from here:
 * each entry converts user_data back to @p Base, then down to @p Handler,
 * and calls the member of the callback's name exactly as Session does
 * (same members, same signatures, same compile-time checks; on_send is
 * required).
 *
 * @tparam Handler the class whose members receive the callbacks; it must be
 *         @p Base or derive from it (not virtually).
 * @tparam Base the class the session's user_data points at.
 * @return the table to pass to the C constructor, which copies it.
 */
template <typename Handler, typename Base = Handler>
quilex_session_callbacks callbacks_for() noexcept {
  return detail::make_callbacks<Handler, Base>();
}

/**
 * @brief Owns a session (move-only): deleted (quilex_session_del()) when the
 * Session goes out of scope or is assigned another.  Created empty, filled
 * by client() or server().
 */
class Session : public SessionRef {
 public:
  /** @brief An empty owner. */
  Session() noexcept = default;
  /** @brief Deletes the session held, if any. */
  ~Session() { quilex_session_del(session_); }
  /** @brief Takes other's session; other is left empty. */
  Session(Session &&other) noexcept
      : SessionRef(std::exchange(other.session_, nullptr)) {}
  /** @brief Deletes the session held and takes other's. */
  Session &operator=(Session &&other) noexcept {
    if (this != &other) {
      quilex_session_del(session_);
      session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  /** @brief Creates a client session for version (QUILEX_PROTO_*) whose
   * callbacks go to handler's members (see the file's description); the
   * handler is the session's user_data and must outlive it.
   * @return 0 with *out holding the session, or the C constructor's error
   *         with *out left as it was. */
  template <typename Handler>
  static int client(Session *out, uint16_t version,
                    Handler &handler) noexcept {
    return create(out, version, handler, quilex_session_client_new_sized);
  }
  /** @brief The same as client() for a server session. */
  template <typename Handler>
  static int server(Session *out, uint16_t version,
                    Handler &handler) noexcept {
    return create(out, version, handler, quilex_session_server_new_sized);
  }

  /** @brief Gives up ownership without deleting; the caller deletes the
   * session returned. */
  [[nodiscard]] quilex_session *release() noexcept {
    return std::exchange(session_, nullptr);
  }

 private:
  template <typename Handler, typename New>
  static int create(Session *out, uint16_t version, Handler &handler,
                    New construct) noexcept {
    // The C constructor copies the table.
    const quilex_session_callbacks callbacks =
        detail::make_callbacks<Handler>();
    quilex_session *session = nullptr;
    int rv = construct(&session, version, &callbacks, sizeof(callbacks),
                       static_cast<void *>(&handler));
    if (rv != 0) return rv;
    *out = Session();
    out->session_ = session;
    return 0;
  }
};

/**
 * @brief Makes a data provider from a callable f, invoked as
 * `ssize_t f(SessionRef session, int32_t stream_id, std::span<uint8_t> buf,
 * bool &eof)`.
 *
 * f has the C read callback's contract: it returns the bytes written into
 * buf (setting eof with the last ones), QUILEX_ERR_DEFERRED or
 * QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE.  The provider points at f, which
 * must stay alive (and in place) until the stream's DATA is done.
 */
template <typename F>
DataProvider make_data_provider(F &f) noexcept {
  static_assert(requires(F &g, SessionRef s, std::span<uint8_t> buf,
                         bool &eof) {
    { g(s, int32_t{}, buf, eof) } -> std::convertible_to<ssize_t>;
  }, "data provider: ssize_t f(SessionRef, int32_t, std::span<uint8_t>, "
     "bool &eof)");
  DataProvider provider{};
  provider.source.ptr = static_cast<void *>(&f);
  provider.read_callback = [](quilex_session *s, int32_t stream_id,
                              uint8_t *buf, size_t len, int *eof,
                              quilex_data_source *source,
                              void *) noexcept -> ssize_t {
    bool end = false;
    ssize_t n = (*static_cast<F *>(source->ptr))(
        SessionRef(s), stream_id, detail::bytes(buf, len), end);
    if (end) *eof = 1;
    return n;
  };
  return provider;
}

/**
 * Makes a writer for a body the application writes itself from an object w
 * with two members, called with the C callbacks' contracts
 * (quilex_data_length_callback, quilex_data_write_callback):
 *
 *   ssize_t w.length(SessionRef session, int32_t stream_id, size_t max,
 *                    bool &eof)
 *     how many payload bytes (at most max) the next DATA frame carries,
 *     setting eof with the last ones; or QUILEX_ERR_DEFERRED, or
 *     QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE.
 *   ssize_t w.write(SessionRef session, int32_t stream_id,
 *                   std::span<const uint8_t> head, size_t payload)
 *     writes the rest of the frame through the application's transport:
 *     the head bytes still unwritten (empty once the head is out), then
 *     payload more bytes of its own; returns the bytes written, or 0 or
 *     QUILEX_ERR_WOULD_BLOCK when nothing could be written.
 *
 * The writer points at w, which must stay alive (and in place) until the
 * stream's DATA is done.
 */
template <typename W>
DataWriter make_data_writer(W &w) noexcept {
  static_assert(requires(W &g, SessionRef s, size_t max, bool &eof) {
    { g.length(s, int32_t{}, max, eof) } -> std::convertible_to<ssize_t>;
  }, "data writer: ssize_t length(SessionRef, int32_t, size_t max, bool &eof)");
  static_assert(requires(W &g, SessionRef s, std::span<const uint8_t> head,
                         size_t payload) {
    { g.write(s, int32_t{}, head, payload) } -> std::convertible_to<ssize_t>;
  }, "data writer: ssize_t write(SessionRef, int32_t, "
     "std::span<const uint8_t> head, size_t payload)");
  DataWriter writer{};
  writer.source.ptr = static_cast<void *>(&w);
  writer.length_callback = [](quilex_session *s, int32_t stream_id,
                              size_t max, int *eof, quilex_data_source *source,
                              void *) noexcept -> ssize_t {
    bool end = false;
    ssize_t n = static_cast<W *>(source->ptr)->length(SessionRef(s), stream_id,
                                                      max, end);
    if (end) *eof = 1;
    return n;
  };
  writer.write_callback = [](quilex_session *s, int32_t stream_id,
                             const uint8_t *head, size_t head_length,
                             size_t payload, quilex_data_source *source,
                             void *) noexcept -> ssize_t {
    return static_cast<W *>(source->ptr)->write(
        SessionRef(s), stream_id, detail::bytes(head, head_length), payload);
  };
  return writer;
}

/* ------------------------------------------------------------------------ */
/* Gzip body decoder                                                        */
/* ------------------------------------------------------------------------ */

/** @brief Owns a quilex_gzip decoder (move-only).  Created empty; init()
 * makes the decoder. */
class GzipDecoder {
 public:
  /** @brief What one inflate() step did. */
  struct Result {
    int rv;          /**< 0 or QUILEX_ERR_GZIP */
    size_t written;  /**< bytes placed at the front of out */
    size_t consumed; /**< bytes of in used; offer the rest again */
  };

  /** @brief An empty owner. */
  GzipDecoder() noexcept = default;
  /** @brief Deletes the decoder held, if any. */
  ~GzipDecoder() { quilex_gzip_inflate_del(inflater_); }
  /** @brief Takes other's decoder; other is left empty. */
  GzipDecoder(GzipDecoder &&other) noexcept
      : inflater_(std::exchange(other.inflater_, nullptr)) {}
  /** @brief Deletes the decoder held and takes other's. */
  GzipDecoder &operator=(GzipDecoder &&other) noexcept {
    if (this != &other) {
      quilex_gzip_inflate_del(inflater_);
      inflater_ = std::exchange(other.inflater_, nullptr);
    }
    return *this;
  }
  GzipDecoder(const GzipDecoder &) = delete;
  GzipDecoder &operator=(const GzipDecoder &) = delete;

  /** @brief Creates a fresh decoder, replacing any held one.
   * @return 0, QUILEX_ERR_NO_MEMORY or QUILEX_ERR_GZIP (then the object is
   *         empty). */
  int init() noexcept {
    quilex_gzip_inflate_del(inflater_);
    inflater_ = nullptr;
    return quilex_gzip_inflate_new(&inflater_);
  }

  /** @brief One decoding step (quilex_gzip_inflate()) from in to out. */
  Result inflate(std::span<uint8_t> out,
                 std::span<const uint8_t> in) noexcept {
    size_t outlen = out.size();
    size_t inlen = in.size();
    int rv = quilex_gzip_inflate(inflater_, out.data(), &outlen, in.data(),
                                 &inlen);
    return Result{rv, outlen, inlen};
  }

  /** @brief True once the body is complete (quilex_gzip_inflate_finished()). */
  bool finished() const noexcept {
    return quilex_gzip_inflate_finished(inflater_) != 0;
  }

  /** @brief The C decoder, or null. */
  quilex_gzip *get() const noexcept { return inflater_; }
  /** @brief Whether a decoder is held. */
  explicit operator bool() const noexcept { return inflater_ != nullptr; }

 private:
  quilex_gzip *inflater_ = nullptr;
};

}  // namespace quilex

#endif /* QUILEX_HPP */
