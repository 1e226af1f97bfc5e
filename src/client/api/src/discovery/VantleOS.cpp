/*
 * Answers questions about the host and user the process runs on, and whether an address means this
 * machine. User, group and host lookups fall back to "unknown" instead of reporting an error. The
 * override written by setUserId is the only state kept here, and getUserId consults it before
 * asking the system.
 */
#include "Vantle/VantleOS.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoIoTcpDescriptor.h"
#include "CoNetworkDispatcher.h"
#include "CoNetworkLocal.h"
#include "CoUser.h"

using Vantle::CoIoTcpDescriptor;
using Vantle::CoNetworkDispatcher;
using Vantle::CoNetworkInterface;

namespace {

// The user-name override; set before other threads read it, and never destroyed.
std::string& userOverride() {
    // Made on first use, so it is ready even during static initialization and stays usable while
    // the process exits.
    static std::string& name = *new std::string;
    return name;
}

}  // namespace

VantleOS::OsType VantleOS::getOSType() {
#if defined(__APPLE__)
    return OS_TYPE_MACOSX;
#else
    return OS_TYPE_LINUX;
#endif
}

VantleStr VantleOS::getOSVersion() {
    return VantleStr("unknown");
}

VantleStr VantleOS::getUserId() {
    if (!userOverride().empty())
        return VantleStr(userOverride().c_str());
    std::string name;
    if (!Vantle::CoUser::getEffectiveUser(name))
        return VantleStr("unknown");
    return VantleStr(name.c_str());
}

void VantleOS::setUserId(const char* user) {
    // Null and "" both clear the override, since getUserId takes an empty name as none set.
    userOverride() = user != nullptr ? user : "";
}

VantleStr VantleOS::getGroupId() {
    std::string name;
    if (!Vantle::CoUser::getGroup(name))
        return VantleStr("unknown");
    return VantleStr(name.c_str());
}

VantleStr VantleOS::getHostName() {
    // The call's result is not looked at, so this preset is what remains if the name is left
    // unwritten.
    std::string name = "unknown";
    Vantle::CoNetworkLocal::getHostName(name);
    return VantleStr(name.c_str());
}

bool VantleOS::isLoopBackIP(const char* address) {
    // Only these five spellings count; letter case is ignored just for the one with hexadecimal
    // letters.
    return std::strcmp(address, "localhost") == 0 || std::strcmp(address, "127.0.0.1") == 0 ||
           std::strcmp(address, "::127.0.0.1") == 0 || std::strcmp(address, "::1") == 0 ||
           strcasecmp(address, "::ffff:127.0.0.1") == 0;
}

bool VantleOS::isLocalIP(const char* address) {
    // The cheap string tests come first, sparing the interface list. Another name is compared as
    // text, not resolved.
    if (isLoopBackIP(address) || getHostName() == address)
        return true;
    const char* bare = CoIoTcpDescriptor::skipIPv4InIPv6Prefix(address);
    std::vector<CoNetworkInterface> interfaces;
    // False therefore also covers an interface list that could not be read.
    if (!CoNetworkDispatcher::getInterfaces(interfaces, CoNetworkDispatcher::ALL, {}, nullptr))
        return false;
    for (const CoNetworkInterface& interface : interfaces) {
        // The prefix is skipped on both sides, so a difference in it alone does not hide a match.
        if (std::strcmp(bare, CoIoTcpDescriptor::skipIPv4InIPv6Prefix(interface.getIP())) == 0)
            return true;
    }
    return false;
}

VantleOS::OsType VantleOS::strToOsType(const char* text) {
    // Comparing through OsTypeStr keeps both conversions in step; a type missing from this table
    // reads back as OS_TYPE_UNKNOWN.
    const OsType known[] = {OS_TYPE_IRIX, OS_TYPE_LINUX, OS_TYPE_WINNT, OS_TYPE_MACOSX};
    for (OsType type : known) {
        if (strcasecmp(text, OsTypeStr(type)) == 0)
            return type;
    }
    return OS_TYPE_UNKNOWN;
}

const char* VantleOS::OsTypeStr(OsType type) {
    switch (type) {
        case OS_TYPE_IRIX:
            return OS_TYPE_IRIX_STR;
        case OS_TYPE_LINUX:
            return OS_TYPE_LINUX_STR;
        case OS_TYPE_WINNT:
            return OS_TYPE_WINNT_STR;
        case OS_TYPE_MACOSX:
            return OS_TYPE_MACOSX_STR;
        default:
            return OS_TYPE_UNKNOWN_STR;
    }
}
