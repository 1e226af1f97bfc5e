/*
 * Implements the mutex on a heap-allocated pthread mutex whose type is settled once, in the
 * constructor.
 */
#include <cerrno>
#include <cstring>

#include "CoMsgBuilder.h"
#include "CoMutex.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

CoMutex::CoMutex(bool recursive) : _mutex(std::make_unique<pthread_mutex_t>()) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if (recursive)
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(_mutex.get(), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CoMutex::~CoMutex() {
    if (_mutex)
        pthread_mutex_destroy(_mutex.get());
}

void CoMutex::lock() {
    int status;
    do {
        // pthread calls return the error instead of setting errno, so the status itself is tested
        // and given to errnoText().
        status = pthread_mutex_lock(_mutex.get());
    } while (status == EINTR);
    if (status != 0) {
        CO_MSG_SHELL("Can't lock mutex: %s", StringUtil::errnoText(status).c_str());
        ZK_ASSERT(status == 0);
    }
}

bool CoMutex::tryLock() {
    // On a non-recursive mutex the owner itself gets false too, since the mutex is busy.
    return pthread_mutex_trylock(_mutex.get()) == 0;
}

void CoMutex::unlock() {
    int status = pthread_mutex_unlock(_mutex.get());
    ZK_ASSERT(status == 0);
}

}  // namespace Vantle
