/*
 * Implements the counting lock on an unnamed semaphore shared by the threads of one process, whose
 * value is the lock's count.
 */
#include <cerrno>
#include <cstring>

#include "CoLock.h"
#include "CoMsgBuilder.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

// Every failure of the semaphore calls is fatal: the reason goes straight to standard
// output, then the assertion stops the program.

CoLock::CoLock(unsigned initialCount) {
    if (sem_init(&_semaphore, 0, initialCount) != 0) {
        CO_MSG_SHELL("Can't create semaphore: %s", StringUtil::errnoText(errno).c_str());
        ZK_ASSERT(!"sem_init");
    }
}

CoLock::~CoLock() {
    sem_destroy(&_semaphore);
}

void CoLock::get() {
    // A signal handler that interrupts the wait makes sem_wait fail with EINTR and no unit taken,
    // so the wait starts again.
    while (sem_wait(&_semaphore) != 0) {
        if (errno != EINTR) {
            CO_MSG_SHELL("Can't lock semaphore: %s", StringUtil::errnoText(errno).c_str());
            ZK_ASSERT(!"sem_wait");
        }
    }
}

bool CoLock::tryGet() {
    // A count of 0 is not told apart from other failures: each gives false with nothing taken.
    return sem_trywait(&_semaphore) == 0;
}

void CoLock::release() {
    if (sem_post(&_semaphore) != 0) {
        CO_MSG_SHELL("Can't release semaphore: %s", StringUtil::errnoText(errno).c_str());
        ZK_ASSERT(!"sem_post");
    }
}

int CoLock::valueSnapshot() const {
    int value = 0;
    if (sem_getvalue(&_semaphore, &value) != 0) {
        CO_MSG_SHELL("Can't get semaphore value: %s", StringUtil::errnoText(errno).c_str());
        ZK_ASSERT(!"sem_getvalue");
    }
    return value;
}

}  // namespace Vantle
