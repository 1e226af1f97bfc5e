/*
 * Turns calls on nodes, clips and frames into named requests over one connection, and their text
 * replies into typed results. A request method builds its parameter text with Protocol, sends it
 * through call or callKept, and has a reader convert the reply into the caller's output arguments.
 * The whole body runs as a lambda inside guarded, whose result the method returns, so building,
 * sending and parsing share one failure path. Several operations exist in a plain and an Ex form
 * that differ in the request name and in the encoding of parameters or reply, so a request must
 * stay paired with its own builder and reader.
 */
#include "remote/VantleNodeClientAPI.h"

#include "CoException.h"
#include "Vantle/VantleOS.h"
#include "rcAttrStream.h"
#include "remote/VantleNodeProtocol.h"
#include "remote/VantleRemoteCall.h"
#include "remote/VantleReplyText.h"
#include "types/VantleClipFormatCodec.h"

namespace Protocol = VantleNodeProtocol;
using VantleRemoteCall::guarded;
using VantleReplyText::ListItems;

namespace {

// Describes the calling machine by host name, operating system type (as a number) and version. The
// four requests that get or set frame paths send it along with the clip, and it is gathered anew
// for each of them.
Protocol::HostDescription thisHost() {
    return {VantleOS::getHostName().c_str(), static_cast<int>(VantleOS::getOSType()),
            VantleOS::getOSVersion().c_str()};
}

}  // namespace

VantleNodeClientAPI::VantleNodeClientAPI(VantleClientConnection& connection)
    : _connection(connection) {}

VantleNodeClientAPI::~VantleNodeClientAPI() = default;

// Both forms of call send over the same connection. This one puts the reply into a string of the
// caller's, for results that are plain text; the other returns it, so that it can be passed
// straight to a reader.
void VantleNodeClientAPI::call(const char* method, const std::string& params, std::string& reply) {
    VantleRemoteCall::call(_connection, method, params, reply);
}

std::string VantleNodeClientAPI::call(const char* method, const std::string& params) {
    return VantleRemoteCall::call(_connection, method, params);
}

// Tree -----------------------------------------------------------------------------------

bool VantleNodeClientAPI::getRootNode(VantleNodeId& root) {
    // The root is assigned only once the request and the parsing have both succeeded, so a throw
    // from either leaves the caller's value as it was. The request name is given twice, to call
    // and to the reader; keep the two alike when copying this pattern.
    return guarded(*this,
                   [&] { root = Protocol::readNodeId("GetRootNode", call("GetRootNode", "")); });
}

// Asks for the parent, and sends a second request only when the first reply is empty.
bool VantleNodeClientAPI::getParentNode(const VantleNodeId& node, VantleNodeId& parent) {
    return guarded(*this, [&] {
        const std::string reply = call("GetParentNode", Protocol::nodeIdStream("Node", node));
        // A node without a parent is the root, as a rule: said so when the server agrees.
        if (reply.empty() && call("GetRootNode", "") == node.id())
            CO_THROW("The root node has no parent");
        // Reached with an empty reply too, when the node is not the one the server calls its root;
        // the reader then has to deal with the empty text.
        parent = Protocol::readNodeId("GetParentNode", reply);
    });
}

// The ID of the new node comes from the server's reply, not from the name passed in, so later
// requests must use `created`.
bool VantleNodeClientAPI::createNode(const VantleNodeId& parent, const char* name, NodeType type,
                                     const char* typeText, const VantleClipFormat& format,
                                     VantleNodeId& created) {
    return guarded(*this, [&] {
        created = Protocol::readNodeId(
            "CreateNode",
            call("CreateNode", Protocol::createNodeParams(parent, name, type, typeText, format)));
    });
}

// Works as createNode does, but sends a stream and metadata text in the same request, so the node
// needs no separate setMetaData call after it.
bool VantleNodeClientAPI::createNodeEx(const VantleNodeId& parent, const char* name, NodeType type,
                                       const char* typeText, const char* stream,
                                       const char* metadata, const VantleClipFormat& format,
                                       VantleNodeId& created) {
    return guarded(*this, [&] {
        created = Protocol::readNodeId(
            "CreateNodeEx",
            call("CreateNodeEx", Protocol::createNodeExParams(parent, name, type, typeText, stream,
                                                              metadata, format)));
    });
}

// Two answers that must not be confused: the server's permission goes into `allowed`, while the
// return value is that of guarded and says nothing about permission. Read `allowed` only after a
// true return.
bool VantleNodeClientAPI::canCreateNode(const VantleNodeId& parent, const char* type,
                                        bool& allowed) {
    return guarded(*this, [&] {
        allowed = Protocol::readAllowed(
            call("CanCreateNode", Protocol::canCreateNodeParams(parent, type)));
    });
}

bool VantleNodeClientAPI::renameNode(VantleNodeId& node, const char* name) {
    return guarded(*this, [&] {
        // The node is both input and output: the parameters are built from the old ID before the
        // reply's ID replaces it. Copies of the old ID held elsewhere are not updated.
        node = Protocol::readNodeId("RenameNode",
                                    call("RenameNode", Protocol::renameNodeParams(node, name)));
    });
}

bool VantleNodeClientAPI::destroyNode(const VantleNodeId& node) {
    // The reply is dropped; success means only that nothing threw. The caller's node object keeps
    // its ID.
    return guarded(*this, [&] { call("DestroyNode", Protocol::nodeIdParam(node)); });
}

// The parent comes before the node to copy, and both have the same type, so swapped arguments
// would still compile.
bool VantleNodeClientAPI::duplicateNode(const VantleNodeId& parent, const VantleNodeId& node,
                                        const char* name, VantleNodeId& copy) {
    return guarded(*this, [&] {
        copy = Protocol::readNodeId(
            "DuplicateNode",
            call("DuplicateNode", Protocol::duplicateNodeParams(parent, node, name)));
    });
}

bool VantleNodeClientAPI::getChildren(const VantleNodeId& node, std::vector<NodeInfo>& children) {
    return guarded(*this, [&] {
        // Checked inside the guarded body and ahead of callKept, so a throw for a bad ID takes the
        // same path as a failed request, and nothing is sent.
        Protocol::checkNodeId(node);
        callKept("GetChildren", Protocol::nodeIdParam(node),
                 [&](const std::string& reply) { Protocol::readChildren(reply, children); });
    });
}

bool VantleNodeClientAPI::getChildrenEx(const VantleNodeId& node, std::vector<NodeInfo>& children) {
    return guarded(*this, [&] {
        // Sends the bare ID text, without the nodeIdParam builder and the checkNodeId step of
        // getChildren.
        callKept("GetChildrenEx", node.id(),
                 [&](const std::string& reply) { Protocol::readChildrenEx(reply, children); });
    });
}

// One reply fills two results, the type as this client's enum and the server's own number in
// `serverType`.
bool VantleNodeClientAPI::getNodeType(const VantleNodeId& node, NodeType& type, int& serverType) {
    return guarded(*this, [&] {
        callKept("GetNodeType", Protocol::nodeIdParam(node), [&](const std::string& reply) {
            Protocol::readNodeType(reply, type, serverType);
        });
    });
}

bool VantleNodeClientAPI::getNodeTypeStr(const VantleNodeId& node, std::string& type) {
    return guarded(*this, [&] { call("GetNodeTypeStr", Protocol::nodeIdParam(node), type); });
}

bool VantleNodeClientAPI::getDisplayName(const VantleNodeId& node, std::string& name) {
    return guarded(*this, [&] {
        Protocol::checkNodeId(node);
        call("GetDisplayName", Protocol::nodeIdParam(node), name);
    });
}

bool VantleNodeClientAPI::getDisplayNameEx(const VantleNodeId& node, std::string& name) {
    return guarded(*this, [&] {
        call("GetDisplayNameEx", node.id(), name);
        // Only the Ex reply is converted, in place and after the call has returned; getDisplayName
        // hands its text on as it arrived.
        utf8ToLocale(name);
    });
}

// Frames and formats ---------------------------------------------------------------------

bool VantleNodeClientAPI::allocateFrames(const VantleNodeId& clip, int count,
                                         const VantleClipFormat& format,
                                         std::vector<VantleFrameId>& frames) {
    return guarded(*this, [&] {
        const std::string reply =
            call("AllocateFrames", Protocol::allocateFramesParams(clip, count, format));
        // The reader gets the caller's vector directly, unlike getFrames, which collects into a
        // local one first. The COMMA form belongs to this request; the Ex request below is read as
        // ATTR.
        Protocol::appendFrameIds(reply, ListItems::COMMA, frames);
    });
}

bool VantleNodeClientAPI::allocateFramesEx(const VantleNodeId& clip, int count,
                                           const VantleClipFormat& format,
                                           std::vector<VantleFrameId>& frames) {
    return guarded(*this, [&] {
        const std::string reply =
            call("AllocateFramesEx", Protocol::allocateFramesExParams(clip, count, format));
        Protocol::appendFrameIds(reply, ListItems::ATTR, frames);
    });
}

bool VantleNodeClientAPI::getFrames(const VantleNodeId& clip, std::vector<VantleFrameId>& frames) {
    return guarded(*this, [&] {
        Protocol::checkNodeId(clip);
        // The IDs are gathered here and swapped in at the end. A throw while asking or parsing
        // therefore leaves the caller's list untouched, and a success replaces its old content
        // instead of adding to it.
        std::vector<VantleFrameId> read;
        callKept("GetFrames", Protocol::nodeIdParam(clip), [&](const std::string& reply) {
            Protocol::appendFrameIds(reply, ListItems::COMMA, read);
        });
        frames.swap(read);
    });
}

bool VantleNodeClientAPI::getFramesEx(const VantleNodeId& clip,
                                      std::vector<VantleFrameId>& frames) {
    return guarded(*this, [&] {
        std::vector<VantleFrameId> read;
        // The parameter is an attribute stream holding the ID under "Node", where getFrames sends
        // the nodeIdParam form. The Ex requests share no single parameter form, so they cannot be
        // given one common builder.
        callKept("GetFramesEx", Protocol::nodeIdStream("Node", clip),
                 [&](const std::string& reply) {
                     Protocol::appendFrameIds(reply, ListItems::ATTR, read);
                 });
        frames.swap(read);
    });
}

bool VantleNodeClientAPI::getFramePaths(const VantleNodeId& clip, std::vector<std::string>& paths) {
    return guarded(*this, [&] {
        const std::string reply =
            call("GetFramePaths", Protocol::getFramePathsParams(clip, thisHost()));
        // The list is parsed in full before it is assigned, so a reply that makes the reader throw
        // leaves the earlier paths in place.
        paths = Protocol::readCommaList(reply, "file");
    });
}

bool VantleNodeClientAPI::getFramePathsEx(const VantleNodeId& clip,
                                          std::vector<std::string>& paths) {
    return guarded(*this, [&] {
        const std::string reply =
            call("GetFramePathsEx", Protocol::getFramePathsExParams(clip, thisHost()));
        paths = Protocol::readAttrList(reply, "file");
    });
}

bool VantleNodeClientAPI::setFramePaths(const VantleNodeId& clip,
                                        const std::vector<std::string>& paths,
                                        const VantleClipFormat& format) {
    // Sends the paths, this host's description and the clip format in a single request, so the
    // server gets the files and their format together. The reply is not looked at.
    return guarded(*this, [&] {
        call("SetFramePaths", Protocol::setFramePathsParams(clip, paths, thisHost(), format));
    });
}

bool VantleNodeClientAPI::setFramePathsEx(const VantleNodeId& clip,
                                          const std::vector<std::string>& paths,
                                          const VantleClipFormat& format) {
    return guarded(*this, [&] {
        call("SetFramePathsEx", Protocol::setFramePathsExParams(clip, paths, thisHost(), format));
    });
}

bool VantleNodeClientAPI::getClipFormat(const VantleNodeId& clip, VantleClipFormat& format) {
    return guarded(*this, [&] {
        clipFormatFromText(call("GetClipFormat", Protocol::nodeIdParam(clip)), format);
    });
}

bool VantleNodeClientAPI::getClipFormatEx(const VantleNodeId& clip, VantleClipFormat& format) {
    return guarded(*this, [&] {
        // The request carries the same parameter as GetClipFormat; only the reply differs, an
        // attribute stream here and a text there, hence the separate decoder.
        const Vantle::rcAttrStream reply(call("GetClipFormatEx", Protocol::nodeIdParam(clip)));
        clipFormatFromAttrStream(reply, format);
    });
}

bool VantleNodeClientAPI::getNbReadAheads(const VantleNodeId& clip, int& count) {
    return guarded(*this, [&] {
        count = Protocol::readNbReadAheads(call("GetNbReadAheads", Protocol::nodeIdParam(clip)));
    });
}

// Metadata, streams and the server -------------------------------------------------------

bool VantleNodeClientAPI::getMetaData(const VantleNodeId& node, const char* stream,
                                      const char* filter, int depth, std::string& metadata) {
    return guarded(*this, [&] {
        call("GetMetaData", Protocol::getMetaDataParams(node, stream, filter, depth), metadata);
    });
}

bool VantleNodeClientAPI::setMetaData(const VantleNodeId& node, const char* stream,
                                      const char* metadata) {
    return guarded(
        *this, [&] { call("SetMetaData", Protocol::setMetaDataParams(node, stream, metadata)); });
}

bool VantleNodeClientAPI::queryMetaDataSupport(const VantleNodeId& node,
                                               std::vector<std::string>& streams) {
    return guarded(*this, [&] {
        // The reader replaces the caller's list as a whole, so streams from an earlier query do
        // not remain.
        callKept(
            "QueryMetaDataSupport", Protocol::nodeIdParam(node),
            [&](const std::string& reply) { streams = Protocol::readCommaList(reply, "stream"); });
    });
}

bool VantleNodeClientAPI::getStreamId(const VantleNodeId& node, VantleStr& id) {
    // Passed on as C text, so the length is lost and anything behind an embedded NUL in the reply
    // would be cut off.
    return guarded(*this, [&] { id = call("GetStreamId", Protocol::nodeIdParam(node)).c_str(); });
}

// This and the plug-in queries below concern the server as a whole, so they take no node and send
// an empty parameter text.
bool VantleNodeClientAPI::getStorageId(std::string& id) {
    return guarded(*this, [&] { call("GetStorageId", "", id); });
}

bool VantleNodeClientAPI::queryNodePlugInVendor(std::string& vendor) {
    return guarded(*this, [&] { call("QueryNodePlugInVendor", "", vendor); });
}

bool VantleNodeClientAPI::queryNodePlugInProduct(std::string& product) {
    return guarded(*this, [&] { call("QueryNodePlugInProduct", "", product); });
}

bool VantleNodeClientAPI::queryNodePlugInVersion(int& major, int& minor) {
    return guarded(*this, [&] {
        // Both numbers come from one reply, so major and minor belong to the same answer.
        VantleReplyText::readNumberPair("QueryNodePlugInVersion",
                                        call("QueryNodePlugInVersion", ""), major, minor);
    });
}
