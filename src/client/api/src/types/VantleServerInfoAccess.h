// How the library's own code, and the tools that use discovery, move a server's
// description into and out of the public VantleServerInfo, whose header names no type of
// the library's own.
//
// As VantleServerInfo: one thread at a time per object.
#pragma once

#include "Vantle/VantleServerInfo.h"
#include "discovery/VantleDaemonInfo.h"

class VantleServerInfoAccess {
public:
    // An info holding a copy of the description.
    static VantleServerInfo make(const VantleDaemonInfo& info);
    // Replaces every field of `target`.
    static void assign(VantleServerInfo& target, const VantleDaemonInfo& info);
    // The held description.
    static const VantleDaemonInfo& daemonInfo(const VantleServerInfo& info);
};
