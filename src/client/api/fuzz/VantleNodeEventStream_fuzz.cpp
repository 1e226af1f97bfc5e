// The "NodeEvent" parameter a server sends the event monitor: either an event whose three
// parts are the stream's values, or the error naming the first key missing; an event
// written back into a stream reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CoException.h"
#include "FuzzSupport.h"
#include "rcAttrStream.h"
#include "remote/VantleEventMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    const Vantle::rcAttrStream in(text.c_str());
    std::string parts[3];
    const char* const keys[3] = {"NodeId", "Type", "Details"};
    int missing = -1;
    for (int i = 0; i < 3 && missing < 0; ++i)
        if (!in.getStringValue(keys[i], parts[i]))
            missing = i;
    try {
        const VantleNodeEvent event = VantleEventMonitor::parseNodeEvent(text.c_str());
        FUZZ_CHECK(missing < 0);
        FUZZ_CHECK(std::strcmp(event.getNodeId().id(), parts[0].c_str()) == 0);
        FUZZ_CHECK(std::strcmp(event.getType().c_str(), parts[1].c_str()) == 0);
        FUZZ_CHECK(event.getDetails() == VantleDictionary(parts[2].c_str()));

        Vantle::rcAttrStream again;
        again.addStringValue("NodeId", event.getNodeId().id());
        again.addStringValue("Type", event.getType().c_str());
        again.addStringValue("Details", event.getDetails().getStream());
        FUZZ_CHECK(VantleEventMonitor::parseNodeEvent(again.c_str()) == event);
    } catch (const Vantle::CoException& e) {
        FUZZ_CHECK(missing >= 0);
        FUZZ_CHECK(std::string(e.what()) ==
                   std::string("Missing '") + keys[missing] + "' parameter");
    }
    return 0;
}
