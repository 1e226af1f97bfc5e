#include "remote/VantleNodeProtocol.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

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

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

bool isEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

[[noreturn]] void invalidList(const char* what) {
    const std::string message = std::string("Invalid ") + what + " list";
    CO_THROW(message.c_str());
}

void addHost(Vantle::rcAttrStream& stream, const HostDescription& host) {
    stream.addStringValue("HostName", host.hostName.c_str());
    stream.addIntValue("OSType", host.osType);
    stream.addStringValue("OSVersion", host.osVersion.c_str());
}

}  // namespace

void checkNodeId(const VantleNodeId& id) {
    if (std::strchr(id.id(), ',') == nullptr)
        return;
    char message[128];
    std::snprintf(message, sizeof message, "Invalid node id: '%s'.", id.id());
    CO_THROW(message);
}

std::string nodeIdParam(const VantleNodeId& id) {
    return VantleRequestText::field(id.id());
}

std::string nodeIdStream(const char* key, const VantleNodeId& id) {
    Vantle::rcAttrStream stream;
    stream.addStringValue(key, id.id());
    return stream.str();
}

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
    if (!isEmpty(typeText))
        params.addStringValue("ExType", typeText);
    params.addStringValue("Fmt", clipFormatToAttrStream(format).c_str());
    if (!isEmpty(stream))
        params.addStringValue("Stream", stream);
    if (!isEmpty(metadata))
        params.addStringValue("Meta", Vantle::rcParamStringToEscapedString(metadata).c_str());
    return params.str();
}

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
    text.add(clip.id()).add(host.hostName).add(host.osType).addQuoted(host.osVersion.c_str());
    return text.str();
}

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

VantleNodeId readNodeId(const char* method, const std::string& reply) {
    if (reply.empty()) {
        const std::string message = std::string(method) + ": Empty reply";
        CO_THROW(message.c_str());
    }
    return VantleNodeId(reply.c_str());
}

void readChildren(const std::string& reply, std::vector<NodeInfo>& out) {
    const std::vector<std::string> items = readCommaList(reply, "children");
    // A display name holding a comma cannot travel in this form; it shows as an odd
    // count, or as pairs that no longer line up, which nothing here can tell apart.
    if (items.size() % 2 != 0)
        invalidList("children");
    std::vector<NodeInfo> children;
    children.reserve(items.size() / 2);
    for (std::size_t i = 0; i < items.size(); i += 2)
        children.emplace_back(items[i + 1], items[i]);
    out.swap(children);
}

void readChildrenEx(const std::string& reply, std::vector<NodeInfo>& out) {
    std::vector<VantleReplyText::AttrRecord> records;
    if (!VantleReplyText::readAttrRecords(reply, records))
        invalidList("children");
    std::vector<NodeInfo> children;
    children.reserve(records.size());
    for (const VantleReplyText::AttrRecord& record : records) {
        const Vantle::rcAttrStream child{std::string(record.value)};
        std::string id;
        std::string name;
        if (!child.getStringValue("Id", id) || !child.getStringValue("Displ", name))
            invalidList("children");
        VantleBaseInterface::utf8ToLocale(name);
        children.emplace_back(std::move(name), std::move(id));
    }
    out.swap(children);
}

void readNodeType(const std::string& reply, VantleNodeInterface::NodeType& type, int& serverType) {
    int generic = 0;
    VantleReplyText::readNumberPair("GetNodeType", reply, generic, serverType);
    type = static_cast<VantleNodeInterface::NodeType>(generic);
}

bool readAllowed(const std::string& reply) {
    return strcasecmp(reply.c_str(), "TRUE") == 0 && reply.size() == 4;
}

std::vector<std::string> readCommaList(const std::string& reply, const char* what) {
    std::vector<std::string> items;
    if (!VantleReplyText::readCommaList(reply, items))
        invalidList(what);
    return items;
}

std::vector<std::string> readAttrList(const std::string& reply, const char* what) {
    std::vector<std::string> items;
    // Nothing at all is no list, but neither is it a list in part.
    if (!reply.empty() && !VantleReplyText::readAttrList(reply, items))
        invalidList(what);
    return items;
}

void appendFrameIds(const std::vector<std::string>& items, std::vector<VantleFrameId>& out) {
    out.reserve(out.size() + items.size());
    for (const std::string& item : items)
        out.emplace_back(item.c_str());
}

int readNbReadAheads(const std::string& reply) {
    return Vantle::rcTextToInt(reply.c_str());
}

}  // namespace VantleNodeProtocol
