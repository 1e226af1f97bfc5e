#include "rcAppContext.h"
#include "StringUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "CoIoDescriptor.h"
#include "CoMsgBuilder.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

std::string ioErrorText() {
    char text[256];
    CoIoDescriptor::getIoError(CoIoDescriptor::IO_SYSTEM, text, sizeof(text));
    return text;
}

int64_t realtimeUs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

rcAppContext::rcAppContext() {
    if (::pipe(_cancelPipe) != 0) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", StringUtil::errnoText(errno).c_str());
        _cancelPipe[0] = _cancelPipe[1] = -1;
        return;
    }
    for (int fd : _cancelPipe) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            CO_MSG_WARN("Could not set 'close on exec' flag on pipe file descriptor: %s",
                        StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not set 'close on exec' flag");
        }
    }
    const int readEnd = _cancelPipe[0];
    const int flags = ::fcntl(readEnd, F_GETFL);
    if (flags < 0) {
        CO_MSG_WARN("Could not get fl flag on pipe file descriptor %d: %s", readEnd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not get fl flag on pipe");
    } else if (::fcntl(readEnd, F_SETFL, flags | O_NONBLOCK) < 0) {
        CO_MSG_WARN("Could not set non-blocking flag on pipe file descriptor %d: %s", readEnd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not set non-blocking flag");
    }
}

rcAppContext::~rcAppContext() {
    for (int fd : _cancelPipe) {
        if (fd != -1) {
            ::close(fd);
        }
    }
}

void rcAppContext::registerIOHandler(CoIoHandler* io) {
    ZK_HARD_ASSERT(io != nullptr);
    if (!isRegistered(io)) {
        _handlers.push_back(io);
    }
}

void rcAppContext::unregisterIOHandler(CoIoHandler* io) {
    remove(io);
}

bool rcAppContext::isRegistered(const CoIoHandler* io) const {
    return std::find(_handlers.begin(), _handlers.end(), io) != _handlers.end();
}

void rcAppContext::remove(CoIoHandler* io) {
    const auto it = std::find(_handlers.begin(), _handlers.end(), io);
    if (it != _handlers.end()) {
        _handlers.erase(it);
    }
}

void rcAppContext::cancel() const {
    if (_cancelPipe[1] == -1) {
        return;
    }
    const char star = '*';
    ssize_t n;
    do {
        n = ::write(_cancelPipe[1], &star, 1);
    } while (n < 0 && errno == EINTR);
}

void rcAppContext::drainCancelPipe() const {
    char byte;
    while (::read(_cancelPipe[0], &byte, 1) > 0) {
    }
}

int rcAppContext::callIOHandlers(unsigned int timeoutInSeconds) {
    ZK_TSY_ASSERT(timeoutInSeconds != 0);
    timeval timeout{static_cast<time_t>(std::min<unsigned>(timeoutInSeconds, kMaxTimeoutSec)), 0};
    return callIOHandlers(&timeout);
}

int rcAppContext::wait(timeval* timeout, int forcedTimeoutMs) {
    const nfds_t count = _waitSet.size();
    if (timeout == nullptr) {
        CO_MSG_DEBUG("Waiting for IO handlers (no-timeout)");
        const int rc = ::poll(_waitSet.data(), count, forcedTimeoutMs);
        if (rc < 0) {
            const int error = errno;
            if (error == EINTR) {
                CO_MSG_DEBUG("IO handler error: %s", ioErrorText().c_str());
            } else {
                CO_MSG_ERROR("IO handler error: %s", ioErrorText().c_str());
            }
        }
        return rc;
    }
    if (timeout->tv_sec > kMaxTimeoutSec) {
        timeout->tv_sec = kMaxTimeoutSec;
        timeout->tv_usec = 0;
    }
    ZK_TSY_ASSERT(timeout->tv_usec < 1000000);
    ZK_TSY_ASSERT(timeout->tv_usec >= 0);
    ZK_TSY_ASSERT(timeout->tv_sec >= 0);
    CO_MSG_DEBUG("Waiting for IO handlers (%ld.%09ld sec)", static_cast<long>(timeout->tv_sec),
                 static_cast<long>(timeout->tv_usec) * 1000);
    const int64_t end =
        realtimeUs() + static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    int ms = forcedTimeoutMs >= 0
                 ? forcedTimeoutMs
                 : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    for (;;) {
        const int rc = ::poll(_waitSet.data(), count, ms);
        if (rc == 0) {
            CO_MSG_DEBUG("IO handlers timed out");
            return 0;
        }
        if (rc > 0) {
            return rc;
        }
        if (errno != EINTR) {
            CO_MSG_ERROR("IO handler error: %s", ioErrorText().c_str());
            return rc;
        }
        const int64_t left = end - realtimeUs();
        if (left < 0) {
            timeout->tv_sec = 0;
            timeout->tv_usec = 0;
            CO_MSG_DEBUG("IO handlers timed out");
            return 0;
        }
        timeout->tv_sec = static_cast<time_t>(left / 1000000);
        timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
        if (forcedTimeoutMs < 0) {
            ms = static_cast<int>(std::min<int64_t>(left / 1000, INT_MAX));
        }
    }
}

int rcAppContext::callIOHandlers(timeval* timeout) {
    _waitSet.clear();
    _waitOwners.clear();
    _dispatch = _handlers;
    // Bytes a line read left in a descriptor are ready now, whatever the socket says.
    bool buffered = false;
    for (CoIoHandler* io : _dispatch) {
        if (!isRegistered(io)) {
            continue;  // an earlier handleError took it out
        }
        CoIoDescriptor* descriptor = io->descriptor();
        if (descriptor == nullptr || descriptor->getId() == CoIoDescriptor::INVALID_ID) {
            io->handleError();
            remove(io);
            continue;
        }
        const int interest = io->getInterest();
        if (interest == 0) {
            continue;
        }
        short events = 0;
        if (interest & CoIoHandler::INTEREST_READ) {
            events |= POLLIN;
            buffered = buffered || descriptor->bufferedInput() != 0;
        }
        if (interest & CoIoHandler::INTEREST_WRITE) {
            events |= POLLOUT;
        }
        _waitSet.push_back({descriptor->getId(), events, 0});
        _waitOwners.push_back(io);
    }
    const size_t handlerEntries = _waitSet.size();
    _waitSet.push_back({_cancelPipe[0], POLLIN, 0});

    int ready = wait(timeout, buffered ? 0 : -1);
    if (ready < 0) {
        return ready;
    }
    if (_waitSet.back().revents & (POLLIN | POLLHUP)) {
        drainCancelPipe();
    }
    for (size_t i = 0; i < handlerEntries; ++i) {
        const CoIoDescriptor* descriptor = _waitOwners[i]->descriptor();
        if ((_waitSet[i].events & POLLIN) && descriptor != nullptr &&
            descriptor->bufferedInput() != 0 && _waitSet[i].revents == 0) {
            _waitSet[i].revents = POLLIN;
            ++ready;
        }
    }
    if (ready == 0) {
        return 0;
    }

    _dispatch = _handlers;
    for (CoIoHandler* io : _dispatch) {
        if (!isRegistered(io)) {
            continue;
        }
        CoIoDescriptor* descriptor = io->descriptor();
        if (descriptor == nullptr || descriptor->getId() == CoIoDescriptor::INVALID_ID) {
            io->handleError();
            remove(io);
            continue;
        }
        if (handlerEntries == 0) {
            continue;
        }
        const auto owner = std::find(_waitOwners.begin(), _waitOwners.end(), io);
        if (owner == _waitOwners.end()) {
            continue;
        }
        const short revents = _waitSet[static_cast<size_t>(owner - _waitOwners.begin())].revents;
        bool handled = false;
        if (revents & (POLLIN | POLLHUP)) {
            handled = true;
            if (!io->handleRead()) {
                remove(io);
                continue;
            }
            // The handler may have left the loop, and its owner deleted it.
            if (!isRegistered(io)) {
                continue;
            }
        }
        if (revents & POLLOUT) {
            handled = true;
            if (!io->handleWrite()) {
                remove(io);
                continue;
            }
            if (!isRegistered(io)) {
                continue;
            }
        }
        descriptor = io->descriptor();
        if (revents & POLLERR) {
            if (descriptor != nullptr && descriptor->getId() != CoIoDescriptor::INVALID_ID) {
                descriptor->setPendingSocketError();
            }
            io->handleError();
            remove(io);
        } else if (!handled && (revents & POLLNVAL)) {
            if (descriptor != nullptr) {
                descriptor->setLastErrorText(StringUtil::errnoText(EBADF));
            }
            io->handleError();
            remove(io);
        }
    }
    return ready;
}

}  // namespace Vantle
