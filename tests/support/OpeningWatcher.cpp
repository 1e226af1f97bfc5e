/*
 * Runs an inotify loop in a child process as another user, which tries to open what is created in
 * a directory and counts its successes. A thread sits in LocalUser::run() until that child ends,
 * while the constructor waits on a pipe for its first letter. finish() creates a marker file,
 * which makes the child print its counts; they come back through _result, which is read only after
 * the join.
 */
#include "OpeningWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace Vantle::test {

namespace {

const char* const kDone = ".opening-watcher-done";

// In the child, as the user: watches, tells `ready`, opens what appears; writes what it
// saw once kDone appears.
int watchAndOpen(const std::string& directory, int ready) {
    const int events = ::inotify_init1(IN_CLOEXEC);
    if (events < 0 || ::inotify_add_watch(events, directory.c_str(), IN_CREATE) < 0) {
        std::perror("inotify");
        return 2;
    }
    // Told only after the watch is set, so a file made once the constructor has returned is not
    // missed.
    if (::write(ready, "r", 1) != 1)
        return 2;
    int made = 0;
    int opened = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(events, buffer, sizeof buffer);
        if (got <= 0) {
            std::perror("reading inotify events");
            return 2;
        }
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Records vary in length with the name. Moving on before the checks lets `continue` go
            // to the next one.
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                std::fputs("inotify queue overflow: files went unseen\n", stderr);
                return 2;
            }
            if (event->len == 0)
                continue;
            const std::string name = event->name;
            // Events come in order, so what was made before the marker has been counted by now.
            if (name == kDone) {
                std::printf("made %d opened %d\n", made, opened);
                return 0;
            }
            ++made;
            const int fd = ::open((directory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            }
        }
    }
}

}  // namespace

OpeningWatcher::OpeningWatcher(const LocalUser& user, const std::string& directory)
    : _directory(directory) {
    if (::pipe2(_ready, O_CLOEXEC) != 0) {
        _error = std::strerror(errno);
        // Keeps finish() from making the marker and closing descriptors that were never opened.
        _finished = true;
        return;
    }
    const int ready = _ready[1];
    // `user` is held by reference and must live until finish() has joined the thread.
    _thread = std::thread([this, &user, directory, ready] {
        _result = user.run([&] { return watchAndOpen(directory, ready); }, 120000);
        // Whatever became of it, the wait below ends.
        (void)!::write(ready, "x", 1);
    });
    pollfd wait{_ready[0], POLLIN, 0};
    char told = 0;
    _watching = ::poll(&wait, 1, 30000) == 1 && ::read(_ready[0], &told, 1) == 1 && told == 'r';
    if (!_watching)
        _error = "the watcher did not start";
}

OpeningWatcher::~OpeningWatcher() {
    finish();
}

OpeningWatcher::Seen OpeningWatcher::finish() {
    Seen seen;
    if (_finished)
        return seen;
    _finished = true;
    const int done =
        ::open((_directory + "/" + kDone).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (done >= 0)
        ::close(done);
    if (_thread.joinable())
        _thread.join();
    ::close(_ready[0]);
    ::close(_ready[1]);
    _error = _result.err;
    // A fresh Seen keeps a half-read line from setting one count alone.
    if (_result.exitCode() != 0 ||
        std::sscanf(_result.out.c_str(), "made %d opened %d", &seen.made, &seen.opened) != 2)
        return Seen();
    return seen;
}

}  // namespace Vantle::test
