// SPDX-License-Identifier: MIT
// Handlers the C++ wrapper must refuse at compile time.  Each case is
// compiled alone (-DCASE_name) and the compiler must fail with the
// wrapper's message; CASE_accepted is the control that must compile.  See
// tests/CMakeLists.txt.
#include <quilex/quilex.hpp>

#include <cstdint>
#include <span>

namespace {

#if defined(CASE_no_on_send)
// Nothing could ever be written.
struct Handler {
  void on_stream_close(quilex::SessionRef, int32_t, uint32_t) {}
};
#elif defined(CASE_on_send_returns_void)
struct Handler {
  void on_send(quilex::SessionRef, std::span<const uint8_t>) {}
};
#elif defined(CASE_missing_parameter)
// The status code is missing: the close callback would never run.
struct Handler {
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    return static_cast<ssize_t>(d.size());
  }
  void on_stream_close(quilex::SessionRef, int32_t) {}
};
#elif defined(CASE_wrong_parameter_type)
// A pointer where the frame comes by reference.
struct Handler {
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    return static_cast<ssize_t>(d.size());
  }
  void on_control_recv(quilex::SessionRef, int, quilex_frame *) {}
};
#elif defined(CASE_overloads_none_match)
// An overload set none of whose members fits.
struct Handler {
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    return static_cast<ssize_t>(d.size());
  }
  void on_request_recv(quilex::SessionRef) {}
  void on_request_recv(int32_t) {}
};
#elif defined(CASE_lambda_member_mismatch)
// A struct of lambdas whose data callback takes a string.
auto send = [](quilex::SessionRef, std::span<const uint8_t> d) -> ssize_t {
  return static_cast<ssize_t>(d.size());
};
auto chunk = [](quilex::SessionRef, const char *) {};
struct Handler {
  decltype(send) on_send = send;
  decltype(chunk) on_data_chunk_recv = chunk;
};
#elif defined(CASE_accepted)
// The control: what the wrapper must keep accepting.  A final class, an
// overload set with one fitting member, a member template, and members
// named unlike any callback.
struct Handler final {
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    return static_cast<ssize_t>(d.size());
  }
  void on_request_recv(quilex::SessionRef, int32_t) {}
  void on_request_recv(int32_t) {}
  template <typename Span>
  void on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t, Span) {}
  void on_closed(int) {}
  int send = 0;
};
#else
#error "define one CASE_ macro"
#endif

}  // namespace

int main() {
  Handler handler;
  quilex::Session session;
  return quilex::Session::client(&session, QUILEX_PROTO_SPDY3_1, handler);
}
