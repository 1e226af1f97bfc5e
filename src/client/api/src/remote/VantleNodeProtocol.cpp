/*
 * Turns node operations into request texts and server replies into IDs, names and lists. Plain
 * requests are positional fields put together by VantleRequestText, so their order is the
 * protocol; the "Ex" requests are keyed attribute streams, where the key spelling matters instead.
 * List replies take one path: the form is checked whole, the memory of the result is charged to a
 * budget drawn from the reply's length, and only then is room reserved and the items copied out.
 * Nothing is kept between calls.
 */
#include "remote/VantleNodeProtocol.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "CoException.h"
#include "rcAttrStream.h"
#include "rcNumber.h"
#include "rcParam.h"
#include "remote/VantleReplyText.h"
#include "remote/VantleRequestText.h"
#include "types/VantleClipFormatCodec.h"

namespace VantleNodeProtocol {

namespace {

using NodeInfo = VantleNodeInterface::NodeInfo;

// Turns null into an empty text, so a positional field is still written and the fields after it
// keep their places. The result is the caller's own pointer or a literal, so nobody frees it.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Null and "" count alike, which lets createNodeExParams leave out an optional attribute in both
// cases.
bool isEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

using VantleReplyText::ItemKind;
using VantleReplyText::ListItems;
using VantleReplyText::ResultBudget;

// "Invalid <what> list", and why when the form alone does not say it.
[[noreturn]] void invalidList(const char* what, const std::string& why = std::string()) {
    // With "children" and no reason the text is "Invalid children list"; a reason is added after a
    // colon and a blank.
    const std::string message =
        std::string("Invalid ") + what + " list" + (why.empty() ? "" : ": " + why);
    CO_THROW(message.c_str());
}

// Takes `count` items of `itemSize` bytes from the budget of `reply`, or refuses the list.
void take(ResultBudget& budget, std::size_t count, std::size_t itemSize, const std::string& reply,
          const char* what) {
    // Call this before reserving room: the item count comes from the server, and the reservation
    // would otherwise follow it unchecked.
    if (!budget.take(count, itemSize))
        invalidList(what, ResultBudget::refusal(count, reply.size()));
}

// The items of a list reply, checked whole.
ListItems checkedList(const std::string& reply, ListItems::Form form, ItemKind kind,
                      const char* what) {
    ListItems list(reply, form, kind);
    // Checked here, before the list is handed on, so no caller starts on the items of a list that
    // turns out broken further along.
    if (!list.valid())
        invalidList(what, list.fault());
    return list;
}

// Shared by the comma and attribute readers, which differ only in the form they pass. The count is
// known before the first item is read, so the budget check and the reservation can both come
// first.
std::vector<std::string> readTexts(const std::string& reply, ListItems::Form form,
                                   const char* what) {
    ListItems list = checkedList(reply, form, ItemKind::TEXT, what);
    ResultBudget budget(reply.size());
    // The charge is for the string objects, not their characters: with a 32-byte std::string, 1000
    // items take 32000 bytes from the budget.
    take(budget, list.size(), sizeof(std::string), reply, what);
    std::vector<std::string> items;
    items.reserve(list.size());
    std::string_view item;
    while (list.next(item))
        items.emplace_back(item);
    return items;
}

// Used by both "Ex" frame-path requests, so that they describe the host under the same three keys.
void addHost(Vantle::rcAttrStream& stream, const HostDescription& host) {
    stream.addStringValue("HostName", host.hostName.c_str());
    stream.addIntValue("OSType", host.osType);
    stream.addStringValue("OSVersion", host.osVersion.c_str());
}

}  // namespace

// The builders that need this check call it first, before any text is put together.
void checkNodeId(const VantleNodeId& id) {
    if (std::strchr(id.id(), ',') == nullptr)
        return;
    // The fixed words take 20 characters, so an ID of up to 107 shows whole; a longer one first
    // costs the message its closing dot and quote, then its own tail.
    char message[128];
    std::snprintf(message, sizeof message, "Invalid node id: '%s'.", id.id());
    CO_THROW(message);
}

// No checkNodeId here: the ID is the entire parameter, so a comma in it goes out unchanged.
std::string nodeIdParam(const VantleNodeId& id) {
    return VantleRequestText::field(id.id());
}

std::string nodeIdStream(const char* key, const VantleNodeId& id) {
    Vantle::rcAttrStream stream;
    stream.addStringValue(key, id.id());
    return stream.str();
}

// The name goes out as given, without the UTF-8 conversion that createNodeExParams makes.
std::string createNodeParams(const VantleNodeId& parent, const char* name,
                             VantleNodeInterface::NodeType type, const char* typeText,
                             const VantleClipFormat& format) {
    checkNodeId(parent);
    VantleRequestText text;
    text.add(parent.id()).addQuoted(orEmpty(name)).add(static_cast<int>(type)).add(typeText);
    text.addFields(clipFormatToText(format));
    return text.str();
}

std::string createNodeExParams(const VantleNodeId& parent, const char* name,
                               VantleNodeInterface::NodeType type, const char* typeText,
                               const char* stream, const char* metadata,
                               const VantleClipFormat& format) {
    Vantle::rcAttrStream params;
    params.addStringValue("Parent", parent.id());
    params.addStringValue("Displ", VantleBaseInterface::localeToUTF8(name).c_str());
    params.addIntValue("Type", static_cast<int>(type));
    // An absent type text sends no "ExType" at all, not an empty one; "Stream" and "Meta" below
    // follow the same rule.
    if (!isEmpty(typeText))
        params.addStringValue("ExType", typeText);
    // The format is an attribute stream of its own, carried as one string value of the outer
    // stream.
    params.addStringValue("Fmt", clipFormatToAttrStream(format).c_str());
    if (!isEmpty(stream))
        params.addStringValue("Stream", stream);
    // Metadata is escaped before it becomes a value; setMetaDataParams sends it as a quoted field
    // instead.
    if (!isEmpty(metadata))
        params.addStringValue("Meta", Vantle::rcParamStringToEscapedString(metadata).c_str());
    return params.str();
}

// A null type still sends "ExtendedType", with an empty value, unlike the optional attributes of
// createNodeExParams.
std::string canCreateNodeParams(const VantleNodeId& parent, const char* type) {
    Vantle::rcAttrStream params;
    params.addStringValue("Node", parent.id());
    params.addStringValue("ExtendedType", orEmpty(type));
    return params.str();
}

std::string renameNodeParams(const VantleNodeId& node, const char* name) {
    Vantle::rcAttrStream params;
    params.addStringValue("Node", node.id());
    params.addStringValue("Displ", VantleBaseInterface::localeToUTF8(name).c_str());
    return params.str();
}

// The keys differ from method to method: the parent is "ParentNodeId" here but "Parent" in
// createNodeExParams, so they cannot be shared or evened out on this side alone.
std::string duplicateNodeParams(const VantleNodeId& parent, const VantleNodeId& node,
                                const char* name) {
    Vantle::rcAttrStream params;
    params.addStringValue("ParentNodeId", parent.id());
    params.addStringValue("DupeNodeId", node.id());
    params.addStringValue("DisplayName", VantleBaseInterface::localeToUTF8(name).c_str());
    return params.str();
}

std::string allocateFramesParams(const VantleNodeId& clip, int count,
                                 const VantleClipFormat& format) {
    checkNodeId(clip);
    VantleRequestText text;
    text.add(clip.id()).add(count).addFields(clipFormatToText(format));
    return text.str();
}

std::string allocateFramesExParams(const VantleNodeId& clip, int count,
                                   const VantleClipFormat& format) {
    Vantle::rcAttrStream params;
    params.addStringValue("Node", clip.id());
    params.addIntValue("NumFrames", count);
    params.addStringValue("Fmt", clipFormatToAttrStream(format).c_str());
    return params.str();
}

std::string getFramePathsParams(const VantleNodeId& clip, const HostDescription& host) {
    checkNodeId(clip);
    VantleRequestText text;
    // The OS version goes through addQuoted here but through add in setFramePathsParams, so the
    // two host parts are not interchangeable.
    text.add(clip.id()).add(host.hostName).add(host.osType).addQuoted(host.osVersion.c_str());
    return text.str();
}

// The key "Parent" carries the clip itself, as it does in setFramePathsExParams;
// allocateFramesExParams calls it "Node".
std::string getFramePathsExParams(const VantleNodeId& clip, const HostDescription& host) {
    Vantle::rcAttrStream params;
    params.addStringValue("Parent", clip.id());
    addHost(params, host);
    return params.str();
}

std::string setFramePathsParams(const VantleNodeId& clip, const std::vector<std::string>& paths,
                                const HostDescription& host, const VantleClipFormat& format) {
    checkNodeId(clip);
    VantleRequestText text;
    text.add(clip.id()).addCommaList(paths, "path");
    text.add(host.hostName).add(host.osType).add(host.osVersion);
    text.addFields(clipFormatToText(format));
    return text.str();
}

std::string setFramePathsExParams(const VantleNodeId& clip, const std::vector<std::string>& paths,
                                  const HostDescription& host, const VantleClipFormat& format) {
    Vantle::rcAttrStream params;
    params.addStringValue("Parent", clip.id());
    params.addStringValue("Paths", VantleReplyText::writeAttrList(paths).c_str());
    addHost(params, host);
    params.addStringValue("Fmt", clipFormatToAttrStream(format).c_str());
    return params.str();
}

// Null stream or filter becomes an empty field, which keeps the depth in fourth place.
std::string getMetaDataParams(const VantleNodeId& node, const char* stream, const char* filter,
                              int depth) {
    VantleRequestText text;
    text.add(node.id()).add(orEmpty(stream)).add(orEmpty(filter)).add(depth);
    return text.str();
}

std::string setMetaDataParams(const VantleNodeId& node, const char* stream, const char* metadata) {
    VantleRequestText text;
    text.add(node.id()).add(orEmpty(stream)).addQuoted(metadata);
    return text.str();
}

// The method name serves only the error text, as in "GetRootNode: Empty reply". The ID is taken as
// a C string, so it ends at the first NUL byte.
VantleNodeId readNodeId(const char* method, const std::string& reply) {
    if (reply.empty()) {
        const std::string message = std::string(method) + ": Empty reply";
        CO_THROW(message.c_str());
    }
    return VantleNodeId(reply.c_str());
}

// For "12,A,13,B" the four items make two children: ID 12 named A and ID 13 named B.
void readChildren(const std::string& reply, std::vector<NodeInfo>& out) {
    ListItems items = checkedList(reply, ListItems::COMMA, ItemKind::TEXT, "children");
    // A display name holding a comma cannot travel in this form; it shows as an odd
    // count, or as pairs that no longer line up, which nothing here can tell apart.
    if (items.size() % 2 != 0)
        invalidList("children");
    ResultBudget budget(reply.size());
    take(budget, items.size() / 2, sizeof(NodeInfo), reply, "children");
    std::vector<NodeInfo> children;
    children.reserve(items.size() / 2);
    std::string_view id;
    std::string_view name;
    // The && fixes the order of reading, ID first and then name. NodeInfo takes them the other way
    // round, hence the swapped arguments below.
    while (items.next(id) && items.next(name))
        children.emplace_back(std::string(name), std::string(id));
    // Swapped in last, so a throw above leaves the caller's list alone; on success the former
    // children are replaced, not added to.
    out.swap(children);
}

void readChildrenEx(const std::string& reply, std::vector<NodeInfo>& out) {
    VantleReplyText::AttrRecords records(reply);
    if (!records.valid())
        invalidList("children");
    ResultBudget budget(reply.size());
    take(budget, records.size(), sizeof(NodeInfo), reply, "children");
    std::vector<NodeInfo> children;
    children.reserve(records.size());
    VantleReplyText::AttrRecord record;
    while (records.next(record)) {
        // Each child's record is read where it lies in the reply, as a stream of it would
        // read it, and only its two values are copied out.
        uint32_t readPos = 0;
        std::string_view id;
        std::string_view displayName;
        if (!Vantle::rcAttrStream::findValue(record.value, readPos, "Id", id) ||
            !Vantle::rcAttrStream::findValue(record.value, readPos, "Displ", displayName))
            invalidList("children");
        // The conversion works in place, so the name needs a string of its own. The ID is not
        // converted and stays as the server sent it.
        std::string name(displayName);
        VantleBaseInterface::utf8ToLocale(name);
        children.emplace_back(std::move(name), std::string(id));
    }
    out.swap(children);
}

void readNodeType(const std::string& reply, VantleNodeInterface::NodeType& type, int& serverType) {
    // Read as a plain int and then cast without a range check: "7 3" gives type 7 and server type
    // 3. The enum's fixed int base makes such a value well defined.
    int generic = 0;
    VantleReplyText::readNumberPair("GetNodeType", reply, generic, serverType);
    type = static_cast<VantleNodeInterface::NodeType>(generic);
}

bool readAllowed(const std::string& reply) {
    // strcasecmp stops at a NUL byte, so the size test is what turns down "TRUE" followed by a NUL
    // and more. Any other reply reads as false and does not throw.
    return strcasecmp(reply.c_str(), "TRUE") == 0 && reply.size() == 4;
}

std::vector<std::string> readCommaList(const std::string& reply, const char* what) {
    return readTexts(reply, ListItems::COMMA, what);
}

std::vector<std::string> readAttrList(const std::string& reply, const char* what) {
    // Nothing at all is no list, but neither is it a list in part.
    if (reply.empty())
        return {};
    return readTexts(reply, ListItems::ATTR, what);
}

void appendFrameIds(const std::string& reply, ListItems::Form form,
                    std::vector<VantleFrameId>& out) {
    if (form == ListItems::ATTR && reply.empty())
        return;
    // Asking for identifiers rather than texts is what refuses empty items, which readTexts leaves
    // to the looser text kind.
    ListItems list = checkedList(reply, form, ItemKind::IDENTIFIER, "frame");
    // However short an ID, it costs the object and a heap block of its own.
    ResultBudget budget(reply.size());
    take(budget, list.size(), sizeof(VantleFrameId) + ResultBudget::kSmallestBlock, reply, "frame");
    // Nothing after the reservation can fail: the IDs are appended whole or not at all.
    out.reserve(out.size() + list.size());
    // A view has no terminating NUL, and the frame ID is built from a C string. One string serves
    // all items, so its room is reused.
    std::string id;
    std::string_view item;
    while (list.next(item)) {
        id.assign(item);
        out.emplace_back(id.c_str());
    }
}

int readNbReadAheads(const std::string& reply) {
    // Digits at the front count and the rest is ignored, so "12abc" gives 12.
    return Vantle::rcTextToInt(reply.c_str());
}

}  // namespace VantleNodeProtocol
