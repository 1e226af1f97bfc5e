// The wait set of the I/O loop on Linux: an epoll instance, level-triggered, so that a
// socket stays ready until its handler has taken what it offers, as with poll.
#include "rcAppContext.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace Vantle {

namespace {

uint32_t toEpoll(short events) {
    return ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
}

short fromEpoll(uint32_t events) {
    short out = 0;
    if (events & EPOLLIN)
        out |= POLLIN;
    if (events & EPOLLOUT)
        out |= POLLOUT;
    if (events & EPOLLERR)
        out |= POLLERR;
    if (events & EPOLLHUP)
        out |= POLLHUP;
    return out;
}

}  // namespace

int rcAppContext::openWaitSet() {
    _waitSet = ::epoll_create1(EPOLL_CLOEXEC);
    if (_waitSet < 0) {
        _waitSet = -1;
        return errno;
    }
    if (_cancelPipe[0] != -1)
        return changeWaitSet(Change::ADD, _cancelPipe[0], POLLIN, 0);
    return 0;
}

void rcAppContext::closeWaitSet() {
    if (_waitSet != -1)
        ::close(_waitSet);
    _waitSet = -1;
}

int rcAppContext::changeWaitSet(Change change, int socket, short events, uint64_t key) {
    epoll_event event{};
    event.events = toEpoll(events);
    event.data.u64 = key;
    const int op = change == Change::ADD      ? EPOLL_CTL_ADD
                   : change == Change::MODIFY ? EPOLL_CTL_MOD
                                              : EPOLL_CTL_DEL;
    return ::epoll_ctl(_waitSet, op, socket, &event) == 0 ? 0 : errno;
}

int rcAppContext::waitForReady(int timeoutMs) {
    epoll_event events[kMaxReadyPerWait];
    _ready.clear();
    if (_waitSet == -1) {
        errno = EBADF;
        return -1;
    }
    const int n =
        ::epoll_wait(_waitSet, events, static_cast<int>(sizeof events / sizeof *events), timeoutMs);
    for (int i = 0; i < n; ++i)
        _ready.push_back({events[i].data.u64, fromEpoll(events[i].events)});
    return n;
}

}  // namespace Vantle
