// Prints every server that discovery adds, updates or removes, until interrupted:
// vantle_multicast_listener [-d]
//
// The discovery table and its descriptions are the library's own, not part of its public
// API: this tool is built with the library's internals.
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"

namespace {

// Called by whichever thread changes the discovery table; it only posts messages.
class Observer : public VantleMulticastClient::Observer {
public:
    explicit Observer(bool dumpDetails) : _dumpDetails(dumpDetails) {}
    ~Observer() override {}

    void notify(Event event, const VantleDaemonInfo& info) override {
        TOOL_USER("%s", eventName(event));
        TOOL_USER(" Name: %s [%s]", info.getDisplayName(), info.getDatabase());
        if (_dumpDetails) {
            TOOL_USER(" Host: %s [%s]", info.getHostName(), info.getHostUUID());
            TOOL_USER("  Metadata IPs:");
            printAddresses(info, &VantleDaemonInfo::getMetadataIP);
            TOOL_USER("  Data IPs:");
            printAddresses(info, &VantleDaemonInfo::getDataIP);
        }
        // Both claims of a contested storage ID are shown as they come; this says that
        // they disagree.
        if (VantleMulticastClient* discovery = VantleMulticastClient::_getInstance(false)) {
            const std::string conflict = discovery->conflictOf(info.getStorageId());
            if (!conflict.empty())
                TOOL_USER(" Conflict: %s", conflict.c_str());
        }
        TOOL_USER("-----\n");
    }

private:
    static const char* eventName(Event event) {
        switch (event) {
            case UPDATED:
                return "Updated";
            case ADDED:
                return "Added";
            case REMOVED:
                return "Removed";
        }
        return "Unknown";
    }

    static void printAddresses(const VantleDaemonInfo& info,
                               const char* (VantleDaemonInfo::*address)(unsigned) const) {
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*address)(i)[0] != '\0'; ++i)
            TOOL_USER("   %u: %s", i, (info.*address)(i));
    }

    bool _dumpDetails;
};

}  // namespace

int main(int argc, char** argv) {
    bool dumpDetails = false;
    VantleTool::Tool tool(argc, argv, [](const char* program) {
        TOOL_USER("Usage: %s", program);
        TOOL_USER("  [-d <dump event details>");
    });
    tool.takesLocale();
    tool.flag('d', dumpDetails).stopsOnSignal().printsLinesAsTheyCome().reportsThroughMessages();
    return tool.run([&](VantleTool::Session&) {
        Observer observer(dumpDetails);
        // What discovery's first pass finds was there before the listener: it is not told.
        // A stop signal ends the wait for it, and the tool.
        if (VantleMulticastClient* discovery = VantleMulticastClient::getInstance()) {
            const VantleTool::StopsOnSignal stops(
                [discovery] { discovery->wakeFirstPassWaiters(); });
            discovery->waitForFirstPass(&VantleTool::stopRequestedFlag());
        }
        if (VantleTool::stopRequested()) {
            TOOL_USER("Event listener stopped.");
            return 0;
        }
        VantleMulticastClient::addObserver(&observer);
        TOOL_USER("Press ctrl-C to abort");
        TOOL_USER("Listening for events...");
        VantleTool::waitForStop();
        VantleMulticastClient::removeObserver(&observer);
        TOOL_USER("Event listener stopped.");
        return 0;
    });
}
