// SPDX-License-Identifier: MIT
// Responses quilex-server makes itself instead of a handler's content: a
// directory named without its slash (301), a failed precondition (412), a
// range past the end (416), a malformed request (400), a missing file (404), a method the server does
// not serve (405), a body too large (413), a head too large (431), an
// internal failure (500), a backend that refused or broke (502) or did not
// answer in time (504).
//
// Every one has the same form on every front end: the status line, a
// text/plain body that repeats it ("502 Bad Gateway\n"), content-type and
// content-length (and allow, for 405), then the fields every response of
// the server carries (server, date), which the front end adds.  HEAD gets
// the same head without the body.
//
// Handlers answer with local_exchange() when the whole request is answered
// locally, or hold a LocalBody when an exchange turns into a local response
// midway (a proxied request whose backend failed).  A front end that has no
// exchange to answer through (an HTTP/1.1 request head it could not parse)
// writes http1_local_response().
#ifndef QUILEX_SERVER_LOCAL_RESPONSE_H
#define QUILEX_SERVER_LOCAL_RESPONSE_H

#include "handler.h"
#include "progs_util.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qserver {

// "quilex/VERSION", the server field of every response.
const std::string &server_field();
// The current time as a date field ("Sat, 02 Jan 2027 08:30:00 GMT"),
// formatted once per second per thread.
const std::string &date_field();

// Adds server and date to a response head unless the handler set them (a
// reverse proxy passes on its backend's).  Every front end calls it.
void add_response_fields(progs::HeaderList &headers);

// The body of a local response, as a handler sends it.
class LocalBody {
 public:
  // Answers through r: status, the text body (none for HEAD), and allow
  // when given.
  void respond(Responder &r, int status, bool head_request, const char *allow = nullptr);
  // The same with fields of the status's own before the local ones
  // (location for 301, content-range for 416).
  void respond(Responder &r, int status, bool head_request, progs::HeaderList &fields);
  bool active() const { return status_ != 0; }
  int status() const { return status_; }
  // As Exchange::read_body.
  ssize_t read(std::span<uint8_t> buf, bool *eof);

 private:
  int status_ = 0;
  std::string body_;
  size_t off_ = 0;
};

// An exchange whose whole answer is a local response; a request body that
// comes with it is dropped as it arrives.  It answers when it is made.
std::unique_ptr<Exchange> local_exchange(Responder &r, int status, bool head_request,
                                         const char *allow = nullptr);

// A whole HTTP/1.1 local response that closes the connection after it.
std::string http1_local_response(int status);

}  // namespace qserver

#endif  // QUILEX_SERVER_LOCAL_RESPONSE_H
