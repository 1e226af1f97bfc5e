#include "TestNameServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace Vantle::test {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;
// A query is short: a name of at most 255 bytes and a few fields.
constexpr std::size_t kMaxMessage = 512;

// The caller checks that at + 1 is inside. The casts keep a byte above 0x7f from being
// sign-extended where char is signed: 0x01 0x2c gives 300.
uint16_t read16(const std::string& bytes, std::size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                 static_cast<unsigned char>(bytes[at + 1]));
}

void append16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// The question of a query: its name in dotted form, its type, and where it ends; false
// for what is no query of one question.
bool question(const std::string& query, std::string& name, uint16_t& type, std::size_t& end) {
    // The header takes 12 bytes; the top bit of byte 2 marks a reply, and bytes 4 and 5 hold the
    // number of questions.
    if (query.size() < 12 || (static_cast<unsigned char>(query[2]) & 0x80) != 0 ||
        read16(query, 4) != 1)
        return false;
    std::size_t at = 12;
    name.clear();
    while (at < query.size()) {
        const std::size_t length = static_cast<unsigned char>(query[at]);
        if (length == 0)
            break;
        // A label has at most 63 bytes; a larger length byte would be a compression pointer, which
        // is not followed here.
        if (length > 63 || at + 1 + length > query.size())
            return false;
        if (!name.empty())
            name += '.';
        name.append(query, at + 1, length);
        at += 1 + length;
    }
    // The closing zero, the type and the class take 5 bytes. For "ab.c" the labels fill bytes 12
    // to 16, the zero is at 17, the type at 18 and end is 22. A name that ran out without its zero
    // fails here too.
    if (at + 5 > query.size())
        return false;
    type = read16(query, at + 1);
    end = at + 5;
    // DNS names ignore case but the maps compare exactly, so names passed to answer() and
    // lookUps() must be in lower case.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
}

// The stream closes on return, so the text is in the file before the caller mounts it.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

TestNameServer::TestNameServer() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::pipe2(_stop, O_CLOEXEC) != 0) {
        // The text is taken before close(), which may change errno. No thread starts on this path,
        // so the destructor has none to join.
        _error = std::string("cannot serve names on 127.0.0.1:53: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    _fd = fd;
    _thread = std::thread([this] { serve(); });
}

TestNameServer::~TestNameServer() {
    // The byte in the pipe wakes serve() from a poll that may have no time-out. The join comes
    // before the descriptors are closed because the thread still uses them.
    if (_thread.joinable()) {
        const char byte = 0;
        if (::write(_stop[1], &byte, 1) == 1)
            _thread.join();
        else
            _thread.detach();
    }
    for (int fd : {_fd, _stop[0], _stop[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Replaces what was set for the name and starts again at its first address; the look-up count goes
// on. An empty list makes the server stay silent for that name.
void TestNameServer::answer(const std::string& name, const std::vector<std::string>& addresses,
                            int delayMs) {
    std::lock_guard<std::mutex> guard(_mutex);
    _answers[name] = addresses;
    _answered[name] = 0;
    _delays[name] = delayMs;
}

int TestNameServer::lookUps(const std::string& name) const {
    std::lock_guard<std::mutex> guard(_mutex);
    auto found = _lookUps.find(name);
    return found != _lookUps.end() ? found->second : 0;
}

void TestNameServer::serve() {
    // The replies that wait for their time, the next one first; the queries that come
    // meanwhile are answered all the same.
    std::vector<Due> due;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        while (!due.empty() && due.front().at <= now) {
            const Due& next = due.front();
            ::sendto(_fd, next.reply.data(), next.reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
            due.erase(due.begin());
        }
        // Without a waiting reply, poll sleeps until a query or the stop byte comes. The wait is
        // rounded up: 0.4 ms cut down to 0 would make the loop spin until the reply is due.
        int waitMs = -1;
        if (!due.empty())
            waitMs = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(due.front().at - now).count());
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stopping goes before a waiting query, and replies still in the queue are dropped.
        if (fds[1].revents != 0)
            return;
        if (ready == 0 || fds[0].revents == 0)
            continue;
        char buffer[kMaxMessage];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            continue;
        int delayMs = 0;
        std::string out = reply(std::string(buffer, static_cast<std::size_t>(n)), delayMs);
        if (out.empty())
            continue;
        if (delayMs <= 0) {
            ::sendto(_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            continue;
        }
        Due later{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                  std::move(out), from};
        // Keeps the queue sorted by time, as the loop above looks only at its front; replies due
        // at the same moment keep their order of arrival.
        auto at = std::upper_bound(due.begin(), due.end(), later,
                                   [](const Due& a, const Due& b) { return a.at < b.at; });
        due.insert(at, std::move(later));
    }
}

std::string TestNameServer::reply(const std::string& query, int& delayMs) {
    std::string name;
    uint16_t type = 0;
    std::size_t end = 0;
    if (!question(query, name, type, end))
        return std::string();
    std::string address;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Counted before the table is searched, so unanswered and repeated queries count too.
        // Other types, such as the IPv6 query a resolver may send alongside, do not.
        if (type == kTypeA)
            ++_lookUps[name];
        auto known = _answers.find(name);
        if (known == _answers.end() || known->second.empty())
            return std::string();  // a name server that does not answer
        delayMs = _delays[name];
        if (type == kTypeA) {
            std::size_t& next = _answered[name];
            // Each A query takes the next address and the last one repeats: with two addresses,
            // the index goes 0, 1, 1.
            address = known->second[std::min(next, known->second.size() - 1)];
            ++next;
        }
    }
    in_addr v4{};
    // Another query type, or text that is no IPv4 address, gets a reply without an error and with
    // no answer record.
    const bool withAddress = !address.empty() && ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
    std::string out = query.substr(0, 2);  // the query's ID
    append16(out, 0x8180);                 // a reply, recursion asked and available, no error
    append16(out, 1);
    append16(out, withAddress ? 1 : 0);
    append16(out, 0);
    append16(out, 0);
    // The question goes back as it came, its letter case included, and starts at byte 12 again,
    // where the pointer 0xc00c below leads.
    out.append(query, 12, end - 12);
    if (withAddress) {
        append16(out, 0xc00c);  // the name of the question
        append16(out, kTypeA);
        append16(out, kClassIn);
        append16(out, 0);  // time to live: 0, nothing is cached
        append16(out, 0);
        append16(out, 4);
        // inet_pton already left the four bytes in network order.
        out.append(reinterpret_cast<const char*>(&v4), 4);
    }
    return out;
}

bool TestNameServer::enterPrivateResolver(std::string& error, int timeoutSec) {
    // Needs the privilege to unshare and mount. Threads already running keep the old mount
    // namespace. Making the mounts private keeps the binds below from spreading to the rest of the
    // system.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = std::string("a private mount namespace: ") + std::strerror(errno);
        return false;
    }
    // Kept for the life of the process: the mounts name them.
    static TempDir* const files = new TempDir;
    const struct {
        const char* target;
        const char* copy;
        std::string text;
    } bound[] = {
        {"/etc/resolv.conf", "resolv.conf",
         "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeoutSec) + " attempts:1\n"},
        {"/etc/nsswitch.conf", "nsswitch.conf", "hosts: files dns\n"},
    };
    // With one attempt, a name the server leaves unanswered fails after about timeoutSec for each
    // query. If the second bind fails, the first stays in place.
    for (const auto& file : bound) {
        const std::string copy = files->file(file.copy);
        if (!writeFile(copy, file.text) ||
            ::mount(copy.c_str(), file.target, nullptr, MS_BIND, nullptr) != 0) {
            error = std::string("binding a file over ") + file.target + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace Vantle::test
