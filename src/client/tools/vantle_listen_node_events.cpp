// Prints the events of one or more nodes until interrupted:
// vantle_listen_node_events -n <node ID> [-n ...] [-h <host>] [-s <stream>] [-f <file>] [-d]
#include <string>
#include <vector>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

// Runs on the event monitor's thread; it only prints, each event in one write.
class Listener : public VantleNodeEvent::Handler {
public:
    explicit Listener(bool dumpDetails) : _dumpDetails(dumpDetails) {}
    ~Listener() override {}

    void notify(const VantleNodeEvent& event) override {
        std::string text = VantleTool::format("\nReceived event %s\n", event.getType().c_str());
        if (_dumpDetails)
            text += "Event Details:\n" + VantleTool::shownDocument(event.getDetails().getStream()) +
                    "\n";
        VantleTool::writeOut(text);
    }

private:
    bool _dumpDetails;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::vector<std::string> nodeIds;
    std::string stream = VantleMetaData::STREAM_XML();
    std::string filter;
    bool haveFilter = false;
    bool dumpDetails = false;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-d <dump serialized event details>", "  [-s <metadata stream name> (default = none]",
         "  [-f <file containing metadata> (default = none)]"});
    tool.takesLocale();
    tool.server('h', host)
        .texts('n', nodeIds)
        .text('s', stream)
        .file('f', "Unable to read metadata file",
              [&](const std::string& text) {
                  // Up to its first NUL, as the server takes it.
                  filter = text.c_str();
                  haveFilter = true;
              })
        .flag('d', dumpDetails)
        .required('n', "No node ID specified.\n")
        .stopsOnSignal()
        .printsLinesAsTheyCome();
    return tool.run([&](VantleTool::Session&) {
        // Made before the server handle, so that it outlives the registrations.
        Listener listener(dumpDetails);
        VantleServerHandle server{VantleServerId(host.c_str())};
        // A stop signal ends the registration under way, and the library's re-registration
        // of a server that went away: ctrl-C ends the tool at once whatever it waits for.
        const VantleTool::StopsOnSignal stops(server);
        for (const std::string& id : nodeIds) {
            VantleNodeHandle node(server, id.c_str());
            // A signal before the registration began: nothing under way was ended.
            const bool stopped = VantleTool::stopRequested();
            // The stream only means something together with a filter.
            if (stopped || !server.registerEventHandler(node.getNodeId(), &listener,
                                                        haveFilter ? stream.c_str() : nullptr,
                                                        haveFilter ? filter.c_str() : nullptr)) {
                VantleTool::fail(
                    "Failed to register for events: %s\n",
                    stopped ? VantleTool::StopsOnSignal::kInterrupted : server.lastError());
                return 255;
            }
        }
        // From here on a server that goes away and comes back is told of (the library's
        // warnings), rather than heard of no more without a word.
        VantleTool::showMessagesUpTo(VantleTool::Level::Warning);
        VantleTool::print("\nPress ctrl-C to abort\nListening for events...\n");
        VantleTool::waitForStop();
        VantleTool::print("\nEvent listener stopped.\n");
        return 0;
    });
}
