// The host a server ID names, looked up once: a host name asks the name service, an
// address is taken as it is. A connection and the pool's key take the same answer, so that
// one look-up serves the remote calls and the frames of an attempt.
//
// The name service cannot be made to give up a look-up, so no caller asks it in its own
// thread: names are asked on a few threads of their own (kMaxLookUpThreads), one look-up
// at a time for each name and address family. A caller that comes while its name is asked,
// or waits its turn, waits for that look-up; a stop ends its wait at once, and a name
// whose callers have all gone before its turn is not asked. An answer, a failure as much as
// an address, goes to the callers that waited for it and is kept nowhere: a caller that
// comes after the look-up ended asks again. When no look-up thread runs and none can be
// started, the call fails at once and says why.
//
// The look-up threads are detached, as a look-up that the name service holds up lasts as
// long as its own time-outs (10 s and more), which neither the last VantleClientUninit nor
// the program's end is to wait for. They hold nothing of a caller's: only the name and
// the process's table of look-ups, which is never destroyed, so that one that ends while
// the program ends finds it still there; each ends once no name waits to be asked. A
// program that unloads the library while one of them runs is not provided for.
//
// Threads: safe to call from several threads; a Waits may be woken from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vantle/VantleServerId.h"

struct VantleNamedHost {
    // The most threads that ask the name service at once: each name that the name service
    // does not answer holds one until its time-outs are over; the names beyond wait their
    // turn.
    static constexpr std::size_t kMaxLookUpThreads = 8;

    // One look-up of a name and family, queued or asked (VantleNamedHost.cpp).
    struct LookUp;

    // Where a stop finds the look-ups that the operations of its owner (a server handle, a
    // connection) wait for, to end those waits at once. Any thread may wake.
    class Waits {
    public:
        Waits();
        ~Waits();
        Waits(const Waits&) = delete;
        Waits& operator=(const Waits&) = delete;
        // Ends the waits in progress; the owner has already recorded the stop where their
        // `stopped` reads it.
        void wake();

    private:
        friend struct VantleNamedHost;
        std::mutex _mutex;
        std::vector<std::shared_ptr<LookUp>> _waiting;
    };
    // Whether the operation is stopped, and why. Tested under the look-ups' lock: it takes
    // no lock that is held while a Waits is woken.
    using Stopped = std::function<bool(std::string& why)>;

    // Bare and numeric; empty when the ID names no host or its name did not resolve.
    std::string address;
    // Why the name did not resolve (the name service's reason, or that no thread could ask
    // it), or why its wait was given up; empty when it resolved.
    std::string error;
    // The wait was given up for a stop: the name service may still answer, later.
    bool stopped = false;

    // For a caller that has no stop to offer (a connection made for one ask, which nobody
    // can reach before it is made): waits for the look-up as long as the name service
    // takes.
    static VantleNamedHost of(const VantleServerId& id);
    // A stop, once `waits` is woken and `stopped` holds, ends the wait at once (with
    // `stopped` set and its reason); the look-up goes on for the other callers of the name,
    // or ends by itself, its answer dropped.
    static VantleNamedHost of(const VantleServerId& id, Waits& waits, const Stopped& stopped);
};
