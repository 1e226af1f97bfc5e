// Prints the path-translation tables of the server on this machine:
// vantle_dump_translations
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

using VantleTool::print;

// The group count is read first, then each group is fetched by its index from 0 to count - 1. A
// failed fetch returns false at once, and groups already printed stay in the output. A count of 0
// prints nothing and still returns true.
bool dumpTranslationGroups(VantleServerHandle& server) {
    int count = 0;
    if (!server.getNumTranslationGroups(count))
        return false;
    for (int i = 0; i < count; ++i) {
        VantleServerHandle::TranslationGroup group;
        if (!server.getTranslationGroup(i, group))
            return false;
        print("Group Name: %s\n", group.getGroupName());
        print("      OS:   %s\n", group.getOSType());
        // A group without hosts still gets its name, its OS line and the closing blank line.
        for (int h = 0; h < group.getNumHosts(); ++h)
            print("      host: %s\n", group.getHost(h));
        print("\n");
    }
    return true;
}

bool dumpHostTranslations(VantleServerHandle& server) {
    int count = 0;
    if (!server.getNumHostTranslations(count))
        return false;
    for (int i = 0; i < count; ++i) {
        VantleServerHandle::HostTranslation translation;
        if (!server.getHostTranslation(i, translation))
            return false;
        print("Source Host Name: %s\n", translation.getSourceHost());
        print("Source Host Path: %s\n", translation.getSourcePath());
        print("Destination Host Name: %s\n", translation.getDestinationHost());
        // The second newline ends the record with a blank line, so two translations print as two
        // blocks of four lines.
        print("Destination Host Path: %s\n\n", translation.getDestinationPath());
    }
    return true;
}

// Works like the host table, but its entries pair OS types instead of host names.
bool dumpOsTypeTranslations(VantleServerHandle& server) {
    int count = 0;
    if (!server.getNumOsTypeTranslations(count))
        return false;
    for (int i = 0; i < count; ++i) {
        VantleServerHandle::OsTypeTranslation translation;
        if (!server.getOsTypeTranslation(i, translation))
            return false;
        print("Source Host Type: %s\n", translation.getSourceType());
        print("Source Host Path: %s\n", translation.getSourcePath());
        print("Destination Host Type: %s\n", translation.getDestinationType());
        print("Destination Host Path: %s\n\n", translation.getDestinationPath());
    }
    return true;
}

}  // namespace

// The server handle is built from this machine's own host name, and the session that the frame
// passes in is left unused.
int main(int argc, char** argv) {
    // The server of this machine: the tool takes no option.
    VantleTool::Tool tool(argc, argv,
                          {"  (no options: the path translations of the server of this host)"});
    return tool.run([](VantleTool::Session&) {
        const VantleStr host = VantleOS::getHostName();
        VantleServerHandle server{VantleServerId(host.c_str())};
        // The order of the calls is the order of the output. The first false skips the remaining
        // tables, so lastError() is read before any further request on this handle.
        if (!dumpTranslationGroups(server) || !dumpHostTranslations(server) ||
            !dumpOsTypeTranslations(server))
            return VantleTool::fail("Unable to show path translations on '%s': %s.\n", host.c_str(),
                                    server.lastError());
        return 0;
    });
}
