// Test seam of the TCP connect: the read of a new connection's status (getsockopt of
// SO_ERROR once the socket is writable) can be replaced, to produce the failure that a
// healthy socket never gives. Not part of the library's interface. Set it while no other
// thread connects.
#pragma once

#include <sys/socket.h>

namespace Vantle::socketStatusSeam {

using GetSockOptFunction = int (*)(int fd, int level, int name, void* value, socklen_t* length);

// Null restores the system call.
void setGetSockOpt(GetSockOptFunction function);

}  // namespace Vantle::socketStatusSeam
