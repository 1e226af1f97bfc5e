// A plain TCP client for the benchmarks' baselines: it sends request lines that a tool
// sent (from the test server's request log) to the same server, one at a time, reading
// each reply line before the next, as the tool's client does.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantle::test {

// The line as it was received: the request log writes bytes below 0x20, 0x7f and the
// backslash as \xNN.
inline std::string unescapedLogLine(const std::string& logged) {
    std::string line;
    for (size_t i = 0; i < logged.size(); ++i) {
        if (logged[i] == '\\' && i + 3 < logged.size() && logged[i + 1] == 'x') {
            line += static_cast<char>(std::stoi(logged.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            line += logged[i];
        }
    }
    return line;
}

// Connects to the loopback port and exchanges the lines; the seconds of the whole
// exchange, the connect included, or a negative number on failure.
inline double plainReplay(int port, const std::vector<std::string>& lines) {
    using Clock = std::chrono::steady_clock;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Clock::time_point start = Clock::now();
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string pending;
    char buffer[65536];
    for (size_t i = 0; ok && i < lines.size(); ++i) {
        const std::string request = lines[i] + "\n";
        ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size());
        size_t end = std::string::npos;
        while (ok && (end = pending.find('\n')) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ok = n > 0;
            if (ok)
                pending.append(buffer, static_cast<size_t>(n));
        }
        if (ok)
            pending.erase(0, end + 1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return ok ? seconds : -1;
}

}  // namespace Vantle::test
