// Prints the path-translation tables of the server on this machine:
// vantle_dump_translations
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"

namespace {

bool dumpTranslationGroups(VantleServerHandle& server) {
    int count = 0;
    if (!server.getNumTranslationGroups(count))
        return false;
    for (int i = 0; i < count; ++i) {
        VantleServerHandle::TranslationGroup group;
        if (!server.getTranslationGroup(i, group))
            return false;
        std::printf("Group Name: %s\n", group.getGroupName());
        std::printf("      OS:   %s\n", group.getOSType());
        for (int h = 0; h < group.getNumHosts(); ++h)
            std::printf("      host: %s\n", group.getHost(h));
        std::printf("\n");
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
        std::printf("Source Host Name: %s\n", translation.getSourceHost());
        std::printf("Source Host Path: %s\n", translation.getSourcePath());
        std::printf("Destination Host Name: %s\n", translation.getDestinationHost());
        std::printf("Destination Host Path: %s\n\n", translation.getDestinationPath());
    }
    return true;
}

bool dumpOsTypeTranslations(VantleServerHandle& server) {
    int count = 0;
    if (!server.getNumOsTypeTranslations(count))
        return false;
    for (int i = 0; i < count; ++i) {
        VantleServerHandle::OsTypeTranslation translation;
        if (!server.getOsTypeTranslation(i, translation))
            return false;
        std::printf("Source Host Type: %s\n", translation.getSourceType());
        std::printf("Source Host Path: %s\n", translation.getSourcePath());
        std::printf("Destination Host Type: %s\n", translation.getDestinationType());
        std::printf("Destination Host Path: %s\n\n", translation.getDestinationPath());
    }
    return true;
}

}  // namespace

int main() {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    const VantleStr host = VantleOS::getHostName();
    VantleServerHandle server{VantleServerId(host.c_str())};
    if (!dumpTranslationGroups(server) || !dumpHostTranslations(server) ||
        !dumpOsTypeTranslations(server)) {
        std::fprintf(stderr, "Unable to show path translations on '%s': %s.\n", host.c_str(),
                     server.lastError());
        return 1;
    }
    return 0;
}
