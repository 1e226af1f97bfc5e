// Creates a node of a server-specific type under a parent node, optionally with a metadata
// stream read from a file:
//   vantle_create_node -n <parent> [-t <type>] [-d <name>] [-s <stream>] [-f <file>]
//                      [-g <group>] [-h <host>]
// Installed set-user-ID root, it can create the node in another effective group of the
// user who runs it (-g). It then becomes that user before anything else, keeps only the
// capability to change its group for the switch, and holds no capability at all
// afterwards; the metadata file is read only then, with the user's own rights.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "CoCapability.h"
#include "CoProcess.h"
#include "CoSignalHandler.h"
#include "CoUser.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"
#include "VantleToolSupport.h"

using Vantle::CoCapability;
using Vantle::CoProcess;
using Vantle::CoUser;

static void usage(const char* program) {
    VantleTool::printUsage(
        program,
        {"  -n <parent node ID>", "  -t <server-specific node type string (default = NODE)>",
         "  -d <display name>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-s <metadata stream name> (default = none]",
         "  [-f <file containing metadata> (default = none)]",
         "  [-g <effective group>] (assumes super-user privileges)"});
}

// Leaves the process as the user who started it, in `group` when that is not the group it
// started in. False after the failure was written; the caller exits with 1.
static bool becomeRealUser(int startGroup, int group) {
    int real = -1;
    int effective = -1;
    CoUser::getRealID(real);
    CoUser::getEffectiveID(effective);
    const bool otherGroup = group != startGroup;
    if (otherGroup && (effective != 0 || real == 0)) {
        std::fprintf(stderr, "Effective group unchanged: set-user-id (root) bit not set\n");
        return false;
    }
    // Root running the tool itself, or a user running it without the set-user-ID bit:
    // there is nothing to give up.
    if (effective != 0 || real == 0)
        return true;

    CoCapability setGroupId;
    if (otherGroup)
        setGroupId.addSetGroupId();
    // Ends the program when root cannot be given up.
    CoProcess::dropRootAllowCaps(setGroupId);
    if (otherGroup && (!CoProcess::setCaps(setGroupId) || !CoUser::setGroup(group))) {
        std::fprintf(stderr, "Effective group unchanged\n");
        return false;
    }
    int nowReal = -1;
    int nowEffective = -1;
    CoUser::getRealID(nowReal);
    CoUser::getEffectiveID(nowEffective);
    if (!CoProcess::dropAllCaps() || nowReal != real || nowEffective != real) {
        std::fprintf(stderr, "Unable to give up the privileges of the set-user-id bit\n");
        return false;
    }
    return true;
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    std::setlocale(LC_CTYPE, "");

    int startGroup = -1;
    CoUser::getEffectiveGroupID(startGroup);
    int group = startGroup;
    std::string host = "127.0.0.1";
    std::string parentId;
    std::string type = "NODE";
    std::string name = "node";
    std::string stream = VantleMetaData::STREAM_XML();
    const char* metadataFile = nullptr;
    int option;
    while ((option = getopt(argc, argv, "g:h:n:t:d:f:s:")) != -1) {
        switch (option) {
            case 'g':
                group = CoUser::groupNameToId(optarg);
                if (group == -1) {
                    std::fprintf(stderr, "Invalid group '%s'\n", optarg);
                    return 1;
                }
                break;
            case 'h':
                host = optarg;
                break;
            case 'n':
                parentId = optarg;
                break;
            case 't':
                type = optarg;
                break;
            case 'd':
                name = optarg;
                break;
            case 'f':
                metadataFile = optarg;
                break;
            case 's':
                stream = optarg;
                break;
            default:
                usage(argv[0]);
                return 1;
        }
    }

    if (!becomeRealUser(startGroup, group))
        return 1;

    std::string metadata;
    if (metadataFile != nullptr) {
        std::string error;
        if (!VantleTool::readTextFile(metadataFile, metadata, error)) {
            std::fprintf(stderr, "Could not read '%s': %s\n", metadataFile, error.c_str());
            return 1;
        }
    }

    if (parentId.empty()) {
        std::fprintf(stderr, "Parent node ID not specified.\n");
        usage(argv[0]);
        return 1;
    }
    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle parent = session.node(parentId);
    VantleNodeHandle created;
    // The metadata is text up to its first NUL; an empty file still names the stream.
    const bool made = metadataFile != nullptr
                          ? parent.createNode(name.c_str(), type.c_str(), stream.c_str(),
                                              metadata.c_str(), created)
                          : parent.createNode(name.c_str(), type.c_str(), created);
    if (!made) {
        std::fprintf(stderr, "Unable to create node: %s\n", parent.lastError());
        // A node made without the metadata that had to follow it is not what was asked.
        if (created.getNodeId().id()[0] != '\0')
            created.destroyNode();
        return 1;
    }
    std::printf("Created node '%s'.\n", created.getNodeId().id());
    return 0;
}
