// SPDX-License-Identifier: MIT
// Listening sockets handed over by systemd (socket activation): the
// LISTEN_PID and LISTEN_FDS variables say that descriptors 3, 4, ... are
// sockets systemd bound and listens on for this process.  Keeping the
// socket in systemd across restarts means that connections arriving while
// the server restarts wait in its queue instead of being refused.
#ifndef QUILEX_SERVER_SOCKET_ACTIVATION_H
#define QUILEX_SERVER_SOCKET_ACTIVATION_H

#include <string>

namespace qserver {

// The listening socket systemd passed, -1 when it passed none (the
// variables are absent or meant for another process), or -2 with *error
// set when what it passed is not one listening stream socket.  Clears the
// variables either way, as systemd asks.
int inherited_listener(std::string *error);

}  // namespace qserver

#endif  // QUILEX_SERVER_SOCKET_ACTIVATION_H
