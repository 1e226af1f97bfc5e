// Creates a node of a server-specific type under a parent node, optionally with a metadata
// stream read from a file:
//   vantle_create_node -n <parent> [-t <type>] [-d <name>] [-s <stream>] [-f <file>]
//                      [-g <group>] [-h <host>]
// Installed set-user-ID root, it can create the node in another effective group of the
// user who runs it (-g). It then becomes that user before anything else, keeps only the
// capability to change its group for the switch, and holds no capability at all
// afterwards; the metadata file is read only then, with the user's own rights.
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"
#include "VantleToolPrivileges.h"

int main(int argc, char** argv) {
    const int startGroup = VantleTool::effectiveGroup();
    int group = startGroup;
    std::string host = "127.0.0.1";
    std::string parentId;
    std::string type = "NODE";
    std::string name = "node";
    std::string stream = VantleMetaData::STREAM_XML();
    bool withMetadata = false;
    std::string metadataFile;
    std::string metadata;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <parent node ID>", "  -t <server-specific node type string (default = NODE)>",
         "  -d <display name>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-s <metadata stream name> (default = none]",
         "  [-f <file containing metadata> (default = none)]",
         "  [-g <effective group>] (assumes super-user privileges)"});
    tool.takesLocale();
    tool.option('g',
                [&](const char* argument) {
                    group = VantleTool::groupId(argument);
                    if (group != -1)
                        return true;
                    VantleTool::fail("Invalid group '%s'\n", argument);
                    return false;
                })
        .host(host)
        .text('n', parentId)
        .text('t', type)
        .text('d', name)
        .option('f',
                [&](const char* argument) {
                    withMetadata = true;
                    metadataFile = argument;
                    return true;
                })
        .text('s', stream)
        .then([&] {
            if (!VantleTool::becomeRealUser(startGroup, group))
                return false;
            std::string error;
            if (withMetadata && !VantleTool::readInputFile(metadataFile, metadata, error)) {
                VantleTool::fail("Could not read '%s': %s\n", metadataFile.c_str(), error.c_str());
                return false;
            }
            return true;
        })
        .required('n', "Parent node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle parent = session.node(parentId);
        VantleNodeHandle created;
        // The metadata is text up to its first NUL; an empty file still names the stream.
        const bool made = withMetadata
                              ? parent.createNode(name.c_str(), type.c_str(), stream.c_str(),
                                                  metadata.c_str(), created)
                              : parent.createNode(name.c_str(), type.c_str(), created);
        if (!made) {
            VantleTool::fail("Unable to create node: %s\n", parent.lastError());
            // A node made without the metadata that had to follow it is not what was asked.
            if (created.getNodeId().id()[0] != '\0')
                created.destroyNode();
            return 1;
        }
        VantleTool::print("Created node '%s'.\n", created.getNodeId().id());
        return 0;
    });
}
