// Helpers of the data-protocol fuzz targets: a data connection attached to a local socket
// that holds a reply and then ends, and the check that a connection is never left out of
// step: it either still yields exactly the bytes behind the reply, or it is gone.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoException.h"
#include "FuzzSupport.h"
#include "connection/VantleDaemonInfoMgr.h"
#include "connection/VantleRawDataClientConnection.h"

namespace Vantle::fuzz {

// No daemon to connect to: a connection that was dropped cannot come back.
class NoDaemon : public VantleDaemonInfoMgr {
public:
    static constexpr const char* kGone = "no daemon to reconnect to";
    void invalidate() override {}
    const VantleDaemonInfo* getDaemonInfo() override { return nullptr; }
    const char* lastError() const override { return kGone; }
};

// A data connection whose socket holds `reply`, then the end of the stream.
class Replying {
public:
    explicit Replying(const std::string& reply) {
        int fds[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        const int room = static_cast<int>(reply.size()) + 4096;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        for (std::size_t done = 0; done < reply.size();) {
            const ssize_t n = ::write(fds[1], reply.data() + done, reply.size() - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
        _peer = fds[1];
        connection.attach(fds[0]);
        connection.setStallTimeoutMs(1000);
    }
    ~Replying() { ::close(_peer); }
    Replying(const Replying&) = delete;
    Replying& operator=(const Replying&) = delete;

    // True when the connection was dropped; otherwise checks that it yields exactly
    // `rest` and then ends.
    bool droppedOrYields(const std::string& rest) {
        std::string got(rest.size(), '\0');
        try {
            connection.read(got.data(), got.size());
        } catch (const CoException& e) {
            FUZZ_CHECK(std::string(e.what()) == NoDaemon::kGone);
            return true;
        }
        FUZZ_CHECK(got == rest);
        char more;
        try {
            connection.read(&more, 1);
        } catch (const CoException& e) {
            FUZZ_CHECK(std::string(e.what()) == "Connection closed" ||
                       (rest.empty() && std::string(e.what()) == NoDaemon::kGone));
            return false;
        }
        FUZZ_CHECK(!"bytes beyond the reply");
        return false;
    }

    NoDaemon daemon;
    VantleRawDataClientConnection connection{daemon};

private:
    int _peer = -1;
};

// The reference reader of a NUL-terminated text of at most `max` characters: its length,
// or npos when no NUL comes within max + 1 bytes of `bytes` from `at`.
inline std::size_t textLength(const std::string& bytes, std::size_t at, std::size_t max) {
    for (std::size_t i = 0; i <= max && at + i < bytes.size(); ++i) {
        if (bytes[at + i] == '\0')
            return i;
    }
    return std::string::npos;
}

// The reference reading of a size text: decimal digits only, at least one, with a value
// within the signed 64-bit range.
inline bool sizeValue(const std::string& text, std::size_t& value) {
    if (text.empty())
        return false;
    unsigned long long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (number > (9223372036854775807ull - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    value = static_cast<std::size_t>(number);
    return true;
}

}  // namespace Vantle::fuzz
