// Prints the events of one or more nodes until interrupted:
// vantle_listen_node_events -n <node ID> [-n ...] [-h <host>] [-s <stream>] [-f <file>] [-d]
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoFileIO.h"
#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"

namespace {

// Runs on the event monitor's thread; it only prints.
class Listener : public VantleNodeEvent::Handler {
public:
    explicit Listener(bool dumpDetails) : _dumpDetails(dumpDetails) {}
    ~Listener() override {}

    void notify(const VantleNodeEvent& event) override {
        std::printf("\nReceived event %s\n", event.getType().c_str());
        if (_dumpDetails)
            std::printf("Event Details:\n%s\n", event.getDetails().getStream());
    }

private:
    bool _dumpDetails;
};

void usage(const char* program) {
    VantleTool::printUsage(
        program,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-d <dump serialized event details>", "  [-s <metadata stream name> (default = none]",
         "  [-f <file containing metadata> (default = none)]"});
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");

    std::string host = "127.0.0.1";
    std::vector<std::string> nodeIds;
    std::string stream = VantleMetaData::STREAM_XML();
    std::string filter;
    bool haveFilter = false;
    bool dumpDetails = false;
    int option;
    while ((option = getopt(argc, argv, "h:n:s:f:d")) != -1) {
        switch (option) {
            case 'h':
                host = optarg;
                break;
            case 'n':
                nodeIds.push_back(optarg);
                break;
            case 's':
                stream = optarg;
                break;
            case 'f':
                try {
                    // Up to its first NUL, as the server takes it.
                    filter = Vantle::CoFileIO(optarg).openAndReadASCIIFile().c_str();
                    haveFilter = true;
                } catch (const Vantle::CoException& e) {
                    std::fprintf(stderr, "Unable to read metadata file '%s': %s\n", optarg,
                                 e.what());
                    return 1;
                }
                break;
            case 'd':
                dumpDetails = true;
                break;
            default:
                usage(argv[0]);
                return 1;
        }
    }
    if (nodeIds.empty()) {
        std::fprintf(stderr, "No node ID specified.\n");
        usage(argv[0]);
        return 1;
    }

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    VantleTool::printLinesAsTheyCome();
    // Made before the server handle, so that it outlives the registrations.
    Listener listener(dumpDetails);
    VantleServerHandle server{VantleServerId(host.c_str())};
    for (const std::string& id : nodeIds) {
        VantleNodeHandle node(server, id.c_str());
        // The stream only means something together with a filter.
        if (!server.registerEventHandler(node.getNodeId(), &listener,
                                         haveFilter ? stream.c_str() : nullptr,
                                         haveFilter ? filter.c_str() : nullptr)) {
            std::fprintf(stderr, "Failed to register for events: %s", server.lastError());
            return 255;
        }
    }
    std::puts("\nPress ctrl-C to abort");
    std::puts("Listening for events...");

    VantleTool::waitForStopSignal();
    std::puts("\nEvent listener stopped.");
    return 0;
}
