// Who took a TCP connection is not told on macOS: its system keeps no list of sockets with
// their users that a process may read, so every look-up fails with ENOSYS and a caller
// that must know does without.
#include <cerrno>

#include "CoTcpTaker.h"
#include "seams/AcceptedEndSeam.h"

namespace Vantle {

int CoTcpTaker::findAcceptedEnd(int, AcceptedEnd&) {
    errno = ENOSYS;
    return -1;
}

bool CoTcpTaker::findListeners(int, std::vector<Listener>& out) {
    out.clear();
    errno = ENOSYS;
    return false;
}

bool CoTcpTaker::findHolders(const std::vector<unsigned long long>&, Holders& out) {
    out = Holders{};
    errno = ENOSYS;
    return false;
}

int CoTcpTaker::processHolds(pid_t, const std::vector<unsigned long long>&) {
    return -1;
}

bool CoTcpTaker::isStillEstablished(int) {
    return true;
}

// Nothing is found here, so nothing is answered otherwise.
void acceptedEndSeam::setAnswer(Answer) {}

}  // namespace Vantle
