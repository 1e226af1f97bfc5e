// Who took a TCP connection, the same on Linux and macOS: which listeners may have taken a
// connection, and the judgement built on the platform bodies' look-ups (CoTcpTaker_Linux,
// CoTcpTaker_MACOSX).
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CoNetworkLocal.h"
#include "CoTcpTaker.h"
#include "CoTcpTakerAddress.h"

namespace Vantle {

namespace {

// How many looks a socket that is not found gets in all: one the look-up missed while it
// changed from its request to its full form shows at the next.
constexpr int kLooksForAMissedSocket = 4;
// The first pause between two looks, and the longest: a stop ends the wait soon.
constexpr std::chrono::microseconds kFirstPause{20};
constexpr std::chrono::microseconds kLongestPause{200};

using tcpTaker::Numeric;
using tcpTaker::numericOf;

bool isZero(const unsigned char* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

bool numericOf(const sockaddr& address, Numeric& out) {
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        out = numericOf(AF_INET, &in.sin_addr);
        return true;
    }
    if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        out = numericOf(AF_INET6, in6.sin6_addr.s6_addr);
        return true;
    }
    return false;
}

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// The looks of one step of whoTook: the accepted end, looked for again where it is not
// found, a pause between two looks (none without a pause). 1, 0 or -1 as findAcceptedEnd.
class Looks {
public:
    Looks(int connected, const CoTcpTaker::Pause& pause) : _connected(connected), _pause(pause) {}

    int find(CoTcpTaker::AcceptedEnd& end) {
        int found = 0;
        for (int look = 0; look < kLooksForAMissedSocket; ++look) {
            if (look != 0)
                wait();
            found = CoTcpTaker::findAcceptedEnd(_connected, end);
            if (found != 0)
                return found;
        }
        return found;
    }

    void wait() {
        if (!_pause)
            return;
        _pause(_next);
        _next = std::min(_next * 2, kLongestPause);
    }

private:
    const int _connected;
    const CoTcpTaker::Pause& _pause;
    std::chrono::microseconds _next = kFirstPause;
};

}  // namespace

bool CoTcpTaker::Listener::couldTake(const sockaddr& to) const {
    Numeric peer;
    if (!numericOf(to, peer))
        return false;
    const Numeric bound = numericOf(family, address);
    const bool wildcard = isZero(address, family == AF_INET ? 4 : 16);
    if (wildcard) {
        if (family == AF_INET)
            return peer.v4;
        return !peer.v4 || !v6Only;
    }
    return bound == peer;
}

bool CoTcpTaker::findOwners(const std::vector<Listener>& listeners, std::set<uid_t>& out) {
    out.clear();
    std::vector<unsigned long long> inodes;
    for (const Listener& listener : listeners)
        inodes.push_back(listener.inode);
    Holders holders;
    if (!findHolders(inodes, holders))
        return false;
    for (const Listener& listener : listeners) {
        std::set<uid_t> owners = {listener.uid};
        const auto held = holders.byInode.find(listener.inode);
        if (held != holders.byInode.end())
            owners.insert(held->second.begin(), held->second.end());
        if (owners.size() > 1)
            owners.erase(0);
        out.insert(owners.begin(), owners.end());
    }
    return true;
}

void CoTcpTaker::whoTook(int connected, Taker& out, const Pause& pause) {
    out = Taker{};
    socklen_t length = sizeof out.peer;
    if (::getpeername(connected, reinterpret_cast<sockaddr*>(&out.peer), &length) != 0) {
        // A connection that was reset has no other end any more.
        out.where = errno == ENOTCONN ? Taker::CLOSED : Taker::UNTOLD;
        out.error = errno;
        return;
    }
    const sockaddr& peer = reinterpret_cast<const sockaddr&>(out.peer);
    if (!CoNetworkLocal::isThisHostAddress(peer)) {
        out.where = Taker::ELSEWHERE;
        return;
    }
    // Not there, or there no longer: where it went.
    auto missing = [&](Taker::Where seenBefore) {
        out.where = !isStillEstablished(connected) ? Taker::CLOSED : seenBefore;
    };
    auto untold = [&] {
        out.where = Taker::UNTOLD;
        out.error = errno;
    };
    Looks looks(connected, pause);
    AcceptedEnd end{};
    // What a look found, unless the connection waits in a queue still: true when that
    // decides. Not found, it is gone from where it was seen (`missingAs`), or closed.
    auto decided = [&](int found, Taker::Where missingAs) {
        if (found < 0) {
            untold();
        } else if (found == 0) {
            missing(missingAs);
        } else if (end.state == AcceptedEnd::CLOSING) {
            out.where = Taker::CLOSED;
        } else if (end.inode != 0) {
            out.where = Taker::TAKEN;  // it tells its own user, the accepting process's
            out.users = {end.uid};
            out.inodes = {end.inode};
        } else {
            return false;
        }
        return true;
    };
    const auto acceptedBy = std::chrono::steady_clock::now() + kAcceptedWithin;
    if (decided(looks.find(end), Taker::LEFT))
        return;
    while (pause && std::chrono::steady_clock::now() < acceptedBy) {
        looks.wait();
        if (decided(looks.find(end), Taker::GONE))
            return;
    }

    // Still queued, or half-open: its listener tells, which lives as long as it waits there.
    std::vector<Listener> listeners;
    if (!findListeners(portOf(out.peer), listeners))
        return untold();
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [&](const Listener& l) { return !l.couldTake(peer); }),
                    listeners.end());
    if (listeners.empty())
        return missing(Taker::GONE);
    std::set<uid_t> users;
    if (!findOwners(listeners, users))
        return untold();
    // Still there: its listener was one of those (or it was taken meanwhile).
    if (decided(looks.find(end), Taker::GONE))
        return;
    out.where = Taker::QUEUED;
    out.users = std::move(users);
    for (const Listener& listener : listeners)
        out.inodes.push_back(listener.inode);
}

}  // namespace Vantle
