// The data connections to the daemons that servers redirect frames to: one per daemon
// and frame port, each keeping its own copy of the daemon's description (what it
// connects to can never change under it), made when a redirection first names the
// daemon and closed when the last redirection naming it is gone, so a server that names
// ever new daemons cannot make the cache grow past the redirections it holds.
//
// Used by the one thread of its frame client; stop() may come from any other thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "CoMutex.h"
#include "connection/VantleRawDataClientConnection.h"

class VantleDaemonInfo;

class VantleConnectionCache {
public:
    VantleConnectionCache();
    // Closes every connection.
    ~VantleConnectionCache();
    VantleConnectionCache(const VantleConnectionCache&) = delete;
    VantleConnectionCache& operator=(const VantleConnectionCache&) = delete;

    // The connection of that daemon with one more user; made (not connected) from a copy
    // of the description when the cache has none for it.
    VantleRawDataClientConnection* get(const VantleDaemonInfo& info);
    // One user fewer; the last one closes and destroys the connection. Null is ignored.
    void release(VantleRawDataClientConnection* connection);
    std::size_t size() const;
    // Ends the waits of every connection. Any thread.
    void stop();

    // What tells two daemons' frame channels apart: the database and frame port (the
    // local socket file), the host UUID and the addresses (where TCP goes).
    static std::string keyOf(const VantleDaemonInfo& info);

private:
    class Daemon;
    struct Slot {
        std::unique_ptr<Daemon> daemon;
        std::unique_ptr<VantleRawDataClientConnection> connection;
        unsigned users = 0;
    };

    std::map<std::string, Slot> _slots;
    // Changes of the map against stop(); the owner thread reads without it.
    mutable Vantle::CoMutex _mutex;
};
