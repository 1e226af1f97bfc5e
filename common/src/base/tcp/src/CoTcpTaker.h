// Who took a TCP connection of this process, asked once it is connected and before its
// first byte goes: whether its other end is on this host (this network namespace) at all,
// and if so which socket of this host took it, accepted already or still in its listener's
// queue, and which users hold that socket (or its listener). The Linux bodies ask the
// kernel's socket diagnostics and, where this process may make no netlink socket, /proc;
// the macOS bodies tell nothing (ENOSYS): a caller that must know does without.
//
// Threads: static functions, safe to call from several threads (the test seam aside,
// seams/AcceptedEndSeam.h).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace Vantle {

class CoTcpTaker {
public:
    CoTcpTaker() = delete;

    // The socket of this host at the other end of a TCP connection of this process,
    // whichever process holds it: the one whose own address and port are the connection's
    // peer and whose peer is the connection's own end. It stands from the handshake on,
    // accepted or still in its listener's queue, until it is closed.
    struct AcceptedEnd {
        enum State {
            HANDSHAKING,  // half-open at its end (its listener defers, or the last step of
                          // the handshake is on its way): nothing holds it yet
            ESTABLISHED,
            CLOSING,  // closed or shut down there already
        };
        State state;
        // Who accepted it (the accepting process's user). While it waits in its listener's
        // queue, whatever the kernel tells: its listener's maker, or root.
        uid_t uid;
        // The identity by which a process that holds it is found; 0 while none does (still
        // in its listener's queue, or let go).
        unsigned long long inode;
    };
    // Finds it for the connected TCP socket `connected`: 1 found, 0 this host holds none
    // (a NAT took the connection elsewhere, it was reset, or the socket is between its
    // request and its full form at that instant), -1 with errno where the system cannot
    // tell (ENOSYS: it keeps no list a process may read).
    static int findAcceptedEnd(int connected, AcceptedEnd& out);

    // A TCP socket of this host listening on a port.
    struct Listener {
        int family;                 // AF_INET or AF_INET6
        unsigned char address[16];  // as bound; an IPv4 address in the first four bytes
        // An IPv6 listener that takes no IPv4 connection. Where the system does not tell
        // (/proc), false: such a wildcard listener counts for IPv4 connections too.
        bool v6Only;
        uid_t uid;  // who made it
        unsigned long long inode;

        // Whether a connection to `to` (at this listener's port) may have been taken by it:
        // it is bound to that address, or to the wildcard of a family that takes it (an
        // IPv6 one takes IPv4 connections unless it is v6-only; IPv4-mapped addresses count
        // as the IPv4 address they hold).
        bool couldTake(const sockaddr& to) const;
    };
    // The sockets listening on `port`, none when nothing does; false with errno when the
    // system's list cannot be read (ENOSYS: the system keeps none a process may read).
    static bool findListeners(int port, std::vector<Listener>& out);

    // The users of the processes that hold each of the sockets (by inode) in their
    // descriptor tables, as far as this process may look (root may look at every
    // process, another user at its own): `allSeen` false when some could not be looked at.
    // Costs a walk over every process of the host: milliseconds on a busy one.
    struct Holders {
        std::map<unsigned long long, std::set<uid_t>> byInode;
        bool allSeen = true;
    };
    static bool findHolders(const std::vector<unsigned long long>& inodes, Holders& out);
    // Who owns the listeners: each one's maker and every user whose process holds it
    // (findHolders), root left out of one that another user holds too (as a service
    // manager keeps the listeners it hands out). False with errno where the processes
    // cannot be walked.
    static bool findOwners(const std::vector<Listener>& listeners, std::set<uid_t>& out);
    // Whether the process holds one of the sockets: 1 it does, 0 it does not (or is gone),
    // -1 this process may not look (another user's process, or a system that does not
    // tell).
    static int processHolds(pid_t pid, const std::vector<unsigned long long>& inodes);

    // Who took a connection, as `whoTook` finds it.
    struct Taker {
        enum Where {
            ELSEWHERE,  // its peer is no address of this host: nothing here to ask
            // No socket of this host holds it, and this end is still established: it left
            // this host by the host's routing (a NAT rule, which only root sets).
            LEFT,
            CLOSED,  // reset, or closed or shut down by the other end, before a byte went
            GONE,    // it waited in a listener's queue, and that listener is gone
            TAKEN,   // accepted: `users` holds the accepting process's user
            // Waiting in a listener's queue, or half-open there: `users` holds the owners
            // of the listeners that could have taken it (findOwners).
            QUEUED,
            UNTOLD,  // the system cannot tell: `error` holds why (ENOSYS: it never tells)
        };
        Where where = UNTOLD;
        std::set<uid_t> users;
        // TAKEN: the accepted socket; QUEUED: those listeners. By these a process that
        // serves it is known (processHolds).
        std::vector<unsigned long long> inodes;
        int error = 0;
        // The peer as the connected socket names it.
        sockaddr_storage peer{};
    };
    // The pause between two looks; it may throw to end the look (a stop).
    using Pause = std::function<void(std::chrono::microseconds)>;
    // How long a connection still queued is looked at before its listener decides: an
    // ordinary server accepts within microseconds, and the walk over every process that
    // finds the listener's holders is left to those that defer or accept late.
    static constexpr std::chrono::microseconds kAcceptedWithin{1000};
    // Finds who took the connected TCP socket `connected`, from its numeric peer address
    // (CoNetworkLocal::isThisHostAddress) and this host's sockets. A socket the look-up
    // misses at an instant is looked for again, with `pause` between the looks; without a
    // pause (null) a connection in a queue is judged at once by its listeners.
    static void whoTook(int connected, Taker& out, const Pause& pause);

private:
    // Whether this end of the connection is still established: no reset and no close
    // from the other end has come (Linux bodies; elsewhere true).
    static bool isStillEstablished(int connected);
};

}  // namespace Vantle
