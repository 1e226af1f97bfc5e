// The thread steps that macOS does not offer: a thread is not bound to a CPU, and the
// system thread keeps the name it has.
#include "CoThreadPthread.h"

namespace Vantle {

int CoThreadPthread::setCpuForThreadId(ThreadIdType, int) {
    return -1;
}

int CoThreadPthread::getCpuForThreadId(ThreadIdType) {
    return -1;
}

int CoThreadPthread::setCpuNoLock(int, bool) {
    return -1;
}

int CoThreadPthread::getCpuNoLock() {
    return -1;
}

void CoThreadPthread::nameSystemThread() {}

}  // namespace Vantle
