// Prints every server that discovery adds, updates or removes, until interrupted:
// vantle_multicast_listener [-d]
//
// The discovery table and its descriptions are the library's own, not part of its public
// API: this tool is built with the library's internals.
#include <unistd.h>

#include <clocale>

#include "CoMsgBuilder.h"
#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"
#include "zkAssert.h"

namespace {

// Called by whichever thread changes the discovery table; it only posts messages.
class Observer : public VantleMulticastClient::Observer {
public:
    explicit Observer(bool dumpDetails) : _dumpDetails(dumpDetails) {}
    ~Observer() override {}

    void notify(Event event, const VantleDaemonInfo& info) override {
        CO_MSG_USER("%s", eventName(event));
        CO_MSG_USER(" Name: %s [%s]", info.getDisplayName(), info.getDatabase());
        if (_dumpDetails) {
            CO_MSG_USER(" Host: %s [%s]", info.getHostName(), info.getHostUUID());
            CO_MSG_USER("  Metadata IPs:");
            printAddresses(info, &VantleDaemonInfo::getMetadataIP);
            CO_MSG_USER("  Data IPs:");
            printAddresses(info, &VantleDaemonInfo::getDataIP);
        }
        CO_MSG_USER("-----\n");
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
        ZK_TSY_ASSERT(!"Unknown discovery event");
        return "Unknown";
    }

    static void printAddresses(const VantleDaemonInfo& info,
                               const char* (VantleDaemonInfo::*address)(unsigned) const) {
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*address)(i)[0] != '\0'; ++i)
            CO_MSG_USER("   %u: %s", i, (info.*address)(i));
    }

    bool _dumpDetails;
};

}  // namespace

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    std::setlocale(LC_CTYPE, "");

    bool dumpDetails = false;
    int option;
    while ((option = getopt(argc, argv, "d")) != -1) {
        if (option != 'd') {
            CO_MSG_USER("Usage: %s", argv[0]);
            CO_MSG_USER("  [-d <dump event details>");
            return 1;
        }
        dumpDetails = true;
    }

    VantleClient client(false);
    if (!client.init()) {
        CO_MSG_ERROR("Unable to initialize Vantle client API.");
        return 1;
    }
    VantleTool::printLinesAsTheyCome();
    Observer observer(dumpDetails);
    // What discovery's first pass finds was there before the listener: it is not told.
    if (VantleMulticastClient* discovery = VantleMulticastClient::getInstance())
        discovery->waitForFirstPass();
    VantleMulticastClient::addObserver(&observer);
    CO_MSG_USER("Press ctrl-C to abort");
    CO_MSG_USER("Listening for events...");

    VantleTool::waitForStopSignal();
    VantleMulticastClient::removeObserver(&observer);
    CO_MSG_USER("Event listener stopped.");
    return 0;
}
