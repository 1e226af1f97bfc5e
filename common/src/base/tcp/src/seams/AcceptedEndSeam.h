// Test seam of who took a TCP connection: the system's answer to the look-up of the socket
// at the other end (CoTcpTaker::findAcceptedEnd) can be changed, as another kernel or an
// unlucky instant would give it: one that tells root as the user of a socket no process
// holds yet, or one that misses a socket while it changes from its request to its full
// form. Not part of the library's interface. Set it while no other thread asks, and put
// it back (null) by a scope guard.
#pragma once

#include "CoTcpTaker.h"

namespace Vantle::acceptedEndSeam {

// Given the system's result (1 found, 0 none, -1 with errno) and what it found, returns the
// result to give in its place, changing `end` as it likes.
using Answer = int (*)(int found, CoTcpTaker::AcceptedEnd& end);

// Null gives the system's answer as it is.
void setAnswer(Answer answer);

}  // namespace Vantle::acceptedEndSeam
