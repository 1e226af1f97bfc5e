// Replies to the node methods: each reader either gives a whole result or throws its own
// error and leaves its outputs as they were; no frame ID read is empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "rcAttrStream.h"
#include "remote/VantleNodeProtocol.h"
#include "types/VantleClipFormatCodec.h"

namespace P = VantleNodeProtocol;
using NodeInfo = VantleNodeInterface::NodeInfo;
using Vantle::CoException;

namespace {

bool startsWith(const char* text, const char* prefix) {
    // A text shorter than the prefix differs at its NUL, so the comparison never reads past its
    // end.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void checkChildren(const std::string& reply, bool ex) {
    // A marker entry, so that a failed read that cleared, replaced or added to the list shows up
    // in the check below.
    std::vector<NodeInfo> children = {NodeInfo("before", "b")};
    try {
        if (ex)
            P::readChildrenEx(reply, children);
        else
            P::readChildren(reply, children);
    } catch (const CoException& e) {
        FUZZ_CHECK(startsWith(e.what(), "Invalid children list"));
        FUZZ_CHECK(children.size() == 1 && std::strcmp(children[0].id(), "b") == 0);
        return;
    }
    // The marker must be gone by now: an empty reply allows 0 children, so a reader that appended
    // instead of replacing would fail here.
    FUZZ_CHECK(children.size() <= reply.size());
    if (!ex) {
        // Every ID and name of the plain form is a piece of the reply.
        for (const NodeInfo& child : children)
            FUZZ_CHECK(std::strchr(child.id(), ',') == nullptr &&
                       std::strchr(child.displayName(), ',') == nullptr);
    }
}

void checkFrames(const std::string& reply, VantleReplyText::ListItems::Form form) {
    // This reader appends, so the marker stays in front and is taken off the count below.
    std::vector<VantleFrameId> frames = {"f"};
    try {
        P::appendFrameIds(reply, form, frames);
        // An ID takes at least one byte, plus a comma between two in the comma form: "a,b" has 3
        // bytes and gives 2 IDs, just within 3 / 2 + 1 = 2.
        FUZZ_CHECK(frames.size() - 1 <= reply.size() / 2 + 1);
        // Every ID read is a whole text of its own: none is empty.
        for (const VantleFrameId& frame : frames)
            FUZZ_CHECK(frame.id()[0] != '\0');
    } catch (const CoException& e) {
        FUZZ_CHECK(startsWith(e.what(), "Invalid frame list"));
        FUZZ_CHECK(frames.size() == 1);
    }
}

void checkLists(const std::string& reply) {
    checkFrames(reply, VantleReplyText::ListItems::ATTR);
    checkFrames(reply, VantleReplyText::ListItems::COMMA);
    try {
        const std::vector<std::string> items = P::readCommaList(reply, "stream");
        // Empty items count here, unlike frame IDs: two commas alone may give 3 items, the size
        // plus one.
        FUZZ_CHECK(items.size() <= reply.size() + 1);
    } catch (const CoException& e) {
        FUZZ_CHECK(startsWith(e.what(), "Invalid stream list"));
    }
}

void checkSingleValues(const std::string& reply) {
    try {
        const VantleNodeId id = P::readNodeId("GetRootNode", reply);
        FUZZ_CHECK(!reply.empty());
        // The comparison ends at the first NUL, so for a reply with a NUL inside only the part
        // before it has to match.
        FUZZ_CHECK(std::strncmp(id.id(), reply.c_str(), reply.size()) == 0);
    } catch (const CoException& e) {
        FUZZ_CHECK(reply.empty() && std::strcmp(e.what(), "GetRootNode: Empty reply") == 0);
    }
    // -9 marks both outputs as untouched; a reader that sets one of them and then throws is caught
    // below.
    auto type = static_cast<VantleNodeInterface::NodeType>(-9);
    int serverType = -9;
    try {
        P::readNodeType(reply, type, serverType);
    } catch (const CoException& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "GetNodeType: Invalid reply") == 0);
        FUZZ_CHECK(type == -9 && serverType == -9);
    }
    // Called outside a try, as these two must take any reply: an exception would leave the fuzz
    // target and end the run.
    P::readAllowed(reply);
    P::readNbReadAheads(reply);
}

void checkClipFormats(const std::string& reply) {
    VantleClipFormat format;
    format.setColourSpace("kept");
    try {
        clipFormatFromText(reply, format);
    } catch (const CoException& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "GetClipFormat: Invalid reply") == 0);
    }
    // Checked on both paths: this reader must leave the colour space alone even when it succeeds.
    // The check stands before the stream reader, which gets the same object.
    FUZZ_CHECK(std::strcmp(format.colourSpace(), "kept") == 0);
    try {
        clipFormatFromAttrStream(Vantle::rcAttrStream(reply), format);
    } catch (const CoException& e) {
        FUZZ_CHECK(startsWith(e.what(), "Missing GetClipFormatEx parameter: ") ||
                   std::strcmp(e.what(), "GetClipFormatEx: Invalid scan format") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A static initialiser, so messages are silenced once, on the first input.
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string reply = Vantle::fuzz::asText(data, size);
    checkChildren(reply, false);
    checkChildren(reply, true);
    checkLists(reply);
    checkSingleValues(reply);
    checkClipFormats(reply);
    return 0;
}
