/*
 * Reduces a server's description to its four version numbers and compares them with a constant the
 * caller picks from the table in the header.
 */
#include "remote/VantleProtocolVersions.h"

#include "discovery/VantleDaemonInfo.h"

namespace VantleProtocolVersions {

VantleProtocolVersion versionOf(const VantleDaemonInfo& info) {
    return {info.versionMajor, info.versionMinor, info.versionMaint, info.versionBuild};
}

bool has(const VantleDaemonInfo& info, const VantleProtocolVersion& first) {
    return atLeast(versionOf(info), first);
}

}  // namespace VantleProtocolVersions
