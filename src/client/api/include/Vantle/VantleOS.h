// What the client says about its own machine: the operating-system type codes and their
// texts (sent to servers and read from their descriptions), the OS version, user, group
// and host names, and whether an address is a loopback form or names this machine.
//
// Static functions, safe to call from several threads, except setUserId: the user-name
// override is set before other threads read it. getHostName and isLocalIP need the
// network layer started (VantleClient).
#pragma once

#include "Vantle/VantleExport.h"
#include "Vantle/VantleStr.h"
#include "Vantle/VantleStrList.h"

class VANTLE_API VantleOS {
public:
    VantleOS() = delete;

    // The values travel as decimal numbers in requests.
    enum OsType : int {
        OS_TYPE_UNKNOWN = 0,
        OS_TYPE_IRIX = 1,
        OS_TYPE_LINUX = 2,
        OS_TYPE_WINNT = 3,
        OS_TYPE_MACOSX = 4,
    };

    static constexpr const char* OS_TYPE_UNKNOWN_STR = "Unknown";
    static constexpr const char* OS_TYPE_IRIX_STR = "Irix";
    static constexpr const char* OS_TYPE_LINUX_STR = "Linux";
    static constexpr const char* OS_TYPE_WINNT_STR = "WindowsNT";
    static constexpr const char* OS_TYPE_MACOSX_STR = "MacOSX";

    static OsType getOSType();
    // "unknown".
    static VantleStr getOSVersion();
    // The override when set, else the effective user's login name ("unknown" when it
    // has none).
    static VantleStr getUserId();
    // A null or empty text removes the override.
    static void setUserId(const char* user);
    // The effective group's name, or its number; "unknown" when it has neither.
    static VantleStr getGroupId();
    // This machine's host name, "unknown" when it cannot be had.
    static VantleStr getHostName();

    // The texts below must not be null.
    // "localhost", "127.0.0.1", "::127.0.0.1", "::1", and "::ffff:127.0.0.1" in any case.
    static bool isLoopBackIP(const char* address);
    // A loopback form, this machine's host name, or the address of one of its interfaces
    // (IPv4 addresses also in their IPv4-in-IPv6 form).
    static bool isLocalIP(const char* address);

    // Appends the IPv4 addresses of this machine's metadata interfaces, the loopback one
    // only when there is no other; false (list unchanged) when they cannot be had.
    static bool getLocalMetadataIPs(VantleStrList& list);

    // Case-insensitive; any text other than the four known names gives OS_TYPE_UNKNOWN.
    static OsType strToOsType(const char* text);
    // "Unknown" for values outside 1 to 4.
    static const char* OsTypeStr(OsType type);
};
