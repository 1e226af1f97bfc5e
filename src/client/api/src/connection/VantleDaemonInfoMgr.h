// What a data connection asks of its owner: the current description of the daemon it
// talks to, the reason when there is none, whether it was reached through a forward, who
// took its remote-call connection, and a way to say that the description may be out of
// date (after a failed connect, an I/O failure or an explicit disconnect).
//
// Implemented by the server handle's private part and by the redirected daemons of
// VantleConnectionCache. Called only by the thread that uses the data connection.
#pragma once

#include "CoTcpTaker.h"

class VantleDaemonInfo;

class VantleDaemonInfoMgr {
public:
    virtual ~VantleDaemonInfoMgr() = default;

    // The description may be stale; what to do about it is the manager's affair.
    virtual void invalidate() = 0;
    // The current description, or null when none can be had (lastError says why). It
    // stays valid until the next call on the manager.
    virtual const VantleDaemonInfo* getDaemonInfo() = 0;
    virtual const char* lastError() const = 0;
    // Whether the server was named by an address and port where its description does not
    // put it (a port forward, a NAT's mapping): its frames go to that address at the frame
    // port the description names, which the forward must carry as well. Valid after
    // getDaemonInfo.
    virtual bool isReachedThroughForward() const { return false; }
    // Who took the remote-call connection to the daemon (CoTcpTaker::whoTook on its
    // socket): the frame port of this host must be the same user's. False where the
    // manager keeps no such connection, or none is up: the node port's listeners tell
    // then.
    virtual bool whoTookNodeConnection(Vantle::CoTcpTaker::Taker& out) {
        (void)out;
        return false;
    }
};
