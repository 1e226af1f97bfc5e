// The wait set of the I/O loop on macOS: a table of sockets with what each is waited for,
// handed to poll at every pass. It keeps epoll's rules, on which the loop relies: adding a
// socket twice or changing one that is not there fails, and a socket that was closed
// leaves the set by itself.
#include "rcAppContext.h"

#include <errno.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <vector>

namespace Vantle {

namespace {

struct Watched {
    short events;
    uint64_t key;
};

// The wait sets of the process by number (the number in _waitSet).
struct WaitSets {
    std::mutex mutex;
    int next = 1;
    std::map<int, std::map<int, Watched>> sets;
    // Where the next pass starts looking, so that no socket waits behind a full pass.
    std::map<int, size_t> rotation;
};

WaitSets& waitSets() {
    static WaitSets* sets = new WaitSets;
    return *sets;
}

}  // namespace

int rcAppContext::openWaitSet() {
    {
        WaitSets& all = waitSets();
        std::lock_guard<std::mutex> guard(all.mutex);
        _waitSet = all.next++;
        all.sets[_waitSet];
    }
    if (_cancelPipe[0] != -1)
        return changeWaitSet(Change::ADD, _cancelPipe[0], POLLIN, 0);
    return 0;
}

void rcAppContext::closeWaitSet() {
    if (_waitSet != -1) {
        WaitSets& all = waitSets();
        std::lock_guard<std::mutex> guard(all.mutex);
        all.sets.erase(_waitSet);
        all.rotation.erase(_waitSet);
    }
    _waitSet = -1;
}

int rcAppContext::changeWaitSet(Change change, int socket, short events, uint64_t key) {
    WaitSets& all = waitSets();
    std::lock_guard<std::mutex> guard(all.mutex);
    auto set = all.sets.find(_waitSet);
    if (set == all.sets.end())
        return EBADF;
    auto found = set->second.find(socket);
    switch (change) {
        case Change::ADD:
            if (found != set->second.end())
                return EEXIST;
            set->second[socket] = Watched{static_cast<short>(events & (POLLIN | POLLOUT)), key};
            return 0;
        case Change::MODIFY:
            if (found == set->second.end())
                return ENOENT;
            found->second = Watched{static_cast<short>(events & (POLLIN | POLLOUT)), key};
            return 0;
        case Change::REMOVE:
        default:
            if (found == set->second.end())
                return ENOENT;
            set->second.erase(found);
            return 0;
    }
}

int rcAppContext::waitForReady(int timeoutMs) {
    _ready.clear();
    std::vector<pollfd> fds;
    std::vector<uint64_t> keys;
    size_t start = 0;
    {
        WaitSets& all = waitSets();
        std::lock_guard<std::mutex> guard(all.mutex);
        auto set = all.sets.find(_waitSet);
        if (set == all.sets.end()) {
            errno = EBADF;
            return -1;
        }
        for (const auto& [socket, watched] : set->second) {
            fds.push_back({socket, watched.events, 0});
            keys.push_back(watched.key);
        }
        start = fds.empty() ? 0 : all.rotation[_waitSet]++ % fds.size();
    }
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    if (n <= 0)
        return n;
    std::vector<int> closed;
    for (size_t i = 0; i < fds.size(); ++i) {
        const pollfd& fd = fds[(start + i) % fds.size()];
        if (fd.revents == 0)
            continue;
        if (fd.revents & POLLNVAL) {
            // Closed: the kernel's wait set would have forgotten it.
            closed.push_back(fd.fd);
            continue;
        }
        if (_ready.size() < kMaxReadyPerWait) {
            const short events = fd.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP);
            _ready.push_back({keys[(start + i) % fds.size()], events});
        }
    }
    if (!closed.empty()) {
        WaitSets& all = waitSets();
        std::lock_guard<std::mutex> guard(all.mutex);
        auto set = all.sets.find(_waitSet);
        for (int socket : closed) {
            if (set != all.sets.end())
                set->second.erase(socket);
        }
    }
    return static_cast<int>(_ready.size());
}

}  // namespace Vantle
