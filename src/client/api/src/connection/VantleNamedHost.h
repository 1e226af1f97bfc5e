// The host a server ID names, looked up once: a host name asks the name service, an
// address is taken as it is. A connection and the pool's key take the same answer, so that
// one look-up serves the remote calls and the frames of an attempt.
//
// Threads: safe to call from several threads; a Waits may be woken from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vantle/VantleServerId.h"

struct VantleNamedHost {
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
        struct LookUp;
        std::mutex _mutex;
        std::vector<std::shared_ptr<LookUp>> _waiting;
    };
    // Whether the operation is stopped, and why; tested under a look-up's own lock.
    using Stopped = std::function<bool(std::string& why)>;

    // Bare and numeric; empty when the ID names no host or its name did not resolve.
    std::string address;
    // Why the name did not resolve (the name service's reason), or why its wait was given
    // up; empty when it resolved.
    std::string error;
    // The wait was given up for a stop: the name service may still answer, later.
    bool stopped = false;
    // In the calling thread.
    static VantleNamedHost of(const VantleServerId& id);
    // A host name asked on a thread of its own: a stop, once `waits` is woken and `stopped`
    // holds, ends the wait at once (with `stopped` set and its reason), and the look-up ends
    // by itself, its answer dropped.
    static VantleNamedHost of(const VantleServerId& id, Waits& waits, const Stopped& stopped);
};
