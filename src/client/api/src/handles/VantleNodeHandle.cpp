/*
 * Turns calls on a node handle into remote calls of the server it is bound to, and keeps much of
 * what it learns in the handle's private part. Cached queries go through refresh, which asks the
 * server only while that answer is marked dirty; several changes mark answers dirty again. Where
 * servers differ by protocol version, the newer call is used if the server has it, otherwise an
 * older call, a fixed answer or an error. Frames are addressed by ID, so reads and writes fetch
 * the frame list first. An output handle may be the very handle asked, so what is still needed of
 * its private part is copied or kept alive before the output is bound.
 */
#include "Vantle/VantleNodeHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "CoFilePath.h"
#include "Vantle/VantleServerHandle.h"
#include "handles/VantleClientLifecycle.h"
#include "handles/VantleNodeImp.h"
#include "handles/VantleServerImp.h"
#include "zkAssert.h"

using namespace Vantle;
namespace PV = VantleProtocolVersions;

namespace {

// Lets callers pass null for a text: it is sent or compared as the empty text, and its first
// character can be read without a check.
const char* text(const char* p) {
    return p != nullptr ? p : "";
}

// The server of default-made handles until they are bound; never freed, as handles may
// be destroyed at any time.
const VantleServerHandle& placeholderServer() {
    static const VantleServerHandle* const server = new VantleServerHandle(VantleServerId(""));
    return *server;
}

// One cache: answered as it is while clean; otherwise fetched, and clean only when that
// succeeded.
template <class Fetch>
bool refresh(VantleNodeImp& node, bool& dirty, Fetch&& fetch) {
    // A clean answer is given even while the API is stopped; only a fetch needs it running.
    if (!dirty)
        return true;
    if (!VantleClientLifecycle::started()) {
        node.serverImp().setLastError(VantleServerImp::kNotInitialized);
        return false;
    }
    // A failed fetch may leave the cached list cleared or half filled. The flag stays dirty, so
    // that content is not handed out and the next query fetches again.
    if (!fetch())
        return false;
    dirty = false;
    return true;
}

// One operation whose remote call depends on the server's protocol version: `body` gets
// whether the server has what came with `first`.
template <class Body>
bool byVersion(VantleServerImp& server, const VantleProtocolVersion& first, Body&& body) {
    // Both outcomes reach the body as a bool, so the choice between the newer and the older call
    // is made inside the same withNode operation that performs it.
    return server.withNodeSince(first, body);
}

// Which node types a server older than "CanCreateNode" lets be made under which.
struct CreationRule {
    // Places not filled in a row are null, so loops over either array must skip null entries.
    const char* parents[3];
    const char* children[2];
};
// A parent type stands in one row only, since creationRule stops at the first match. The last two
// rows have no children: those types are known but take none of these, which canCreateNode answers
// with "not allowed", whereas a type missing from the table is an error.
const CreationRule kCreationRules[] = {
    {{"HOST"}, {"VOLUME"}},
    {{"VOLUME"}, {"PROJECT"}},
    {{"PROJECT"}, {"SHARED_VAULT"}},
    {{"SHARED_VAULT", "WORKSPACE", "BINENTRY"}, {"BIN", "LIBRARY"}},
    {{"BIN", "LIBRARY", "FOLDER"}, {"FOLDER", "CLIP"}},
    {{"REEL"}, {"CLIP"}},
    {{"DIR"}, {"DIR"}},
    {{"CLIP", "HIRES", "LOWRES"}, {}},
    {{"SLATE", "FILE"}, {}},
};

// Null when the parent type is not known.
const CreationRule* creationRule(const std::string& parentType) {
    for (const CreationRule& rule : kCreationRules)
        for (const char* parent : rule.parents)
            if (parent != nullptr && parentType == parent)
                return &rule;
    return nullptr;
}

}  // namespace

// Reads the server handle, which must therefore exist at this moment. Only a pointer to it is
// kept, but the server's ID is shared, so setServer can still compare IDs after that handle is
// gone.
VantleNodeImp::VantleNodeImp(const VantleServerHandle* server, const VantleNodeId& id)
    : VantleNodeId(id),
      server(const_cast<VantleServerHandle*>(server)),
      serverId(VantleHandleAccess::server(*server).sharedId()) {}

VantleNodeImp::VantleNodeImp(const VantleServerHandle* server, const char* id)
    : VantleNodeId(id),
      server(const_cast<VantleServerHandle*>(server)),
      serverId(VantleHandleAccess::server(*server).sharedId()) {}

// Same server binding, another ID, and none of the answers the other node had learnt. Unlike the
// two constructors above, it does not read the server handle.
VantleNodeImp::VantleNodeImp(const VantleNodeImp& other, const VantleNodeId& id)
    : VantleNodeId(id), server(other.server), serverId(other.serverId) {}

const VantleClipFormat& VantleKeptClipFormat::none() {
    // Never destroyed: a handle may be read while the program's statics go.
    static const VantleClipFormat* const format = new VantleClipFormat();
    return *format;
}

// Follows the plain pointer to the server handle, so operations that come through here need that
// handle to be alive still.
VantleServerImp& VantleNodeImp::serverImp() const {
    return VantleHandleAccess::server(*server);
}

VantleNodeHandle::VantleNodeHandle()
    : _imp(std::make_unique<VantleNodeImp>(&placeholderServer(), VantleNodeId())) {}

VantleNodeHandle::VantleNodeHandle(const VantleServerHandle& server, const VantleNodeId& id)
    : _imp(std::make_unique<VantleNodeImp>(&server, id)) {}

VantleNodeHandle::VantleNodeHandle(const VantleServerHandle& server, const char* id)
    : _imp(std::make_unique<VantleNodeImp>(&server, id)) {}

// The copy gets a private part of its own, including what was already learnt, so it can answer
// from that without a remote call, and a later refresh of one handle does not touch the other.
VantleNodeHandle::VantleNodeHandle(const VantleNodeHandle& other)
    : _imp(std::make_unique<VantleNodeImp>(other.imp())) {}

// The handle moved from is left without a private part. It may be destroyed or assigned to; other
// uses run into the assertion in imp().
VantleNodeHandle::VantleNodeHandle(VantleNodeHandle&& other) noexcept
    : _imp(std::move(other._imp)) {}

VantleNodeHandle& VantleNodeHandle::operator=(const VantleNodeHandle& other) {
    // Equal pointers mean the handle itself, or two handles that were both moved from; either way
    // there is nothing to copy.
    if (_imp == other._imp)
        return *this;
    const VantleNodeImp& source = other.imp();
    // A target that was moved from has no private part to assign into, so it gets a new one.
    // Otherwise the existing one is overwritten in place.
    if (_imp == nullptr)
        _imp = std::make_unique<VantleNodeImp>(source);
    else
        *_imp = source;
    return *this;
}

VantleNodeHandle& VantleNodeHandle::operator=(VantleNodeHandle&& other) noexcept {
    // Assigning a handle to itself must leave its private part where it is.
    if (_imp != other._imp)
        _imp = std::move(other._imp);
    return *this;
}

VantleNodeHandle::~VantleNodeHandle() = default;

// Gives a const handle's private part for writing: const queries fill their caches through it, so
// a const handle still changes when it is asked something.
VantleNodeImp& VantleNodeHandle::imp() const {
    ZK_ASSERT_TEXT(_imp != nullptr, "imp_ != 0");
    return *_imp;
}

const VantleNodeId& VantleNodeHandle::getNodeId() const {
    return imp();
}

namespace {

// setNodeId on the private part of a handle, with the ID's text. The private part it
// replaces, if any, comes back to the caller, which may still be reading it.
std::unique_ptr<VantleNodeImp> setIdOf(std::unique_ptr<VantleNodeImp>& imp, const char* id) {
    // The same ID keeps the private part, and with it everything already learnt about the node.
    if (std::strcmp(imp->id(), id) == 0)
        return nullptr;
    // A handle that has no ID yet takes the new one in its present private part. Nothing is
    // replaced, so nothing goes back to the caller.
    if (imp->id()[0] == '\0') {
        imp->setId(id);
        return nullptr;
    }
    // Built completely before the swap, so an allocation that throws leaves the handle as it was.
    // After the swap `fresh` holds the old part, which the caller keeps for as long as it reads
    // from it.
    std::unique_ptr<VantleNodeImp> fresh = std::make_unique<VantleNodeImp>(*imp, VantleNodeId(id));
    imp.swap(fresh);
    return fresh;
}

}  // namespace

void VantleNodeHandle::setNodeId(const VantleNodeId& id) {
    // Called for its assertion alone: setIdOf reads the private part without checking that there
    // is one.
    imp();
    // The replaced private part is dropped right here, so references into it end with this call. A
    // caller that still needs them has to copy first, as getParentNode does, or use setIdOf
    // itself, as getChild does.
    setIdOf(_imp, id.id());
}

VantleServerHandle* VantleNodeHandle::getServer() const {
    return imp().server;
}

void VantleNodeHandle::setServer(const VantleServerHandle& server) {
    VantleNodeImp& node = imp();
    VantleServerHandle* target = const_cast<VantleServerHandle*>(&server);
    if (node.server == target)
        return;
    // What the handle learnt came from the server it was bound to: kept for another
    // handle on the same server, forgotten for another server, where the same ID may
    // name another node. The former server handle is not read: it may be gone.
    const std::shared_ptr<const VantleServerId>& id = VantleHandleAccess::server(server).sharedId();
    // Handles that share one ID object are settled by the pointer comparison; the texts are
    // compared only for separately made handles. In both cases the caches stay and only the
    // pointer moves to the new handle.
    if (node.serverId == id || *node.serverId == *id)
        node.server = target;
    else
        node = VantleNodeImp(target, VantleNodeId(node));  // allocates nothing that throws
}

// The text belongs to the server handle, not to this node, so an operation of another node on the
// same server handle can replace it.
const char* VantleNodeHandle::lastError() const {
    return imp().server->lastError();
}

// ---- queries ----

bool VantleNodeHandle::getParentNode(VantleNodeHandle& parent) const {
    VantleNodeImp& node = imp();
    if (!refresh(node, node.parentDirty, [&] {
            return node.serverImp().withNode(
                [&](VantleNodeClientAPI& api) { return api.getParentNode(node, node.parentId); });
        }))
        return false;
    // Both are copied out before the output is bound: `parent` may be this handle (a walk up the
    // tree with one handle), and setNodeId then destroys the private part that `node` refers to.
    const VantleNodeId parentId = node.parentId;
    VantleServerHandle* server = node.server;
    parent.setNodeId(parentId);
    parent.setServer(*server);
    return true;
}

namespace {

bool refreshChildren(VantleNodeImp& node) {
    return refresh(node, node.childrenDirty, [&] {
        // Emptied before the call, so that a fetch after an earlier failure or a change does not
        // start on top of old entries.
        node.children.clear();
        return byVersion(node.serverImp(), PV::kChildrenEx, [&](VantleNodeClientAPI& api, bool ex) {
            return ex ? api.getChildrenEx(node, node.children)
                      : api.getChildren(node, node.children);
        });
    });
}

// One fetch serves getIsClipNode, getNodeType and getNodeTypeStr. Both remote calls have to
// succeed before the answers count as clean, so the number and the text are not kept one without
// the other.
bool refreshNodeType(VantleNodeImp& node) {
    return refresh(node, node.nodeTypeDirty, [&] {
        return node.serverImp().withNode([&](VantleNodeClientAPI& api) {
            return api.getNodeType(node, node.nodeType, node.nodeTypeNumber) &&
                   api.getNodeTypeStr(node, node.nodeTypeText);
        });
    });
}

bool refreshClipFormat(VantleNodeImp& node) {
    return refresh(node, node.clipFormatDirty, [&] {
        return byVersion(node.serverImp(), PV::kClipFormatEx,
                         [&](VantleNodeClientAPI& api, bool ex) {
                             return ex ? api.getClipFormatEx(node, node.clipFormat.set())
                                       : api.getClipFormat(node, node.clipFormat.set());
                         });
    });
}

bool refreshMetaDataStreams(VantleNodeImp& node) {
    return refresh(node, node.metaDataStreamsDirty, [&] {
        node.metaDataStreams.clear();
        return node.serverImp().withNode([&](VantleNodeClientAPI& api) {
            return api.queryMetaDataSupport(node, node.metaDataStreams);
        });
    });
}

// True means refused, with the message set as the server's last error. With a count of 3, indexes
// 0 to 2 pass while -1 and 3 are refused; an empty list refuses every index.
bool outOfRange(VantleNodeImp& node, int i, size_t count, const char* message) {
    if (i >= 0 && static_cast<size_t>(i) < count)
        return false;
    node.serverImp().setLastError(message);
    return true;
}

}  // namespace

bool VantleNodeHandle::getNumChildren(unsigned int& count) const {
    if (!refreshChildren(imp()))
        return false;
    count = static_cast<unsigned int>(imp().children.size());
    return true;
}

bool VantleNodeHandle::getNumChildren(int& count) const {
    if (!refreshChildren(imp()))
        return false;
    count = static_cast<int>(imp().children.size());
    return true;
}

bool VantleNodeHandle::getChild(int i, VantleNodeHandle& child) const {
    VantleNodeImp& node = imp();
    if (!refreshChildren(node) ||
        outOfRange(node, i, node.children.size(), "Child node index out of range"))
        return false;
    const VantleNodeInterface::NodeInfo& info = node.children[static_cast<size_t>(i)];
    // The child may be this very handle (a walk down the tree with one handle): the private
    // part that the binding replaces, and the list with it, stay until the child has taken
    // what it needs of them.
    std::unique_ptr<VantleNodeImp> replaced;
    // On the same server the child may keep what it knew if it already has this ID. When the child
    // is this handle, `replaced` takes over the old private part, so `info` and `node` stay
    // readable in the lines that follow.
    if (child.imp().sameServer(node)) {
        replaced = setIdOf(child._imp, info.id());
        child.setServer(*node.server);
    } else {
        // Bound to another server, it keeps nothing of what it knew (as setServer would
        // have it): made anew for the child, in place, which allocates nothing that throws.
        *child._imp = VantleNodeImp(node.server, info.id());
    }
    VantleNodeImp& made = child.imp();
    // The child list already brought the name, so it is stored as clean. A getDisplayName on the
    // child then needs no remote call, which spares a search through the children by name one call
    // per child.
    made.displayName = info.displayName();
    made.displayNameDirty = false;
    return true;
}

bool VantleNodeHandle::getIsClipNode(bool& isClip) const {
    if (!refreshNodeType(imp()))
        return false;
    // Compares the kind of node, not the server's type number that getNodeType gives out; the two
    // are stored apart.
    isClip = imp().nodeType == VantleNodeInterface::CLIP;
    return true;
}

bool VantleNodeHandle::getNodeType(int& type) const {
    if (!refreshNodeType(imp()))
        return false;
    type = imp().nodeTypeNumber;
    return true;
}

bool VantleNodeHandle::getNodeTypeStr(VantleStr& type) const {
    if (!refreshNodeType(imp()))
        return false;
    type = imp().nodeTypeText.c_str();
    return true;
}

bool VantleNodeHandle::getDisplayName(VantleStr& name) const {
    VantleNodeImp& node = imp();
    if (!refresh(node, node.displayNameDirty, [&] {
            return byVersion(node.serverImp(), PV::kDisplayNameEx,
                             [&](VantleNodeClientAPI& api, bool ex) {
                                 return ex ? api.getDisplayNameEx(node, node.displayName)
                                           : api.getDisplayName(node, node.displayName);
                             });
        }))
        return false;
    name = node.displayName.c_str();
    return true;
}

bool VantleNodeHandle::getClipFormat(VantleClipFormat& format) const {
    if (!refreshClipFormat(imp()))
        return false;
    format = imp().clipFormat.value();
    return true;
}

bool VantleNodeHandle::getMetaData(const char* stream, const char* filter, int depth,
                                   VantleStr& metadata) const {
    VantleNodeImp& node = imp();
    // Not cached: each call asks the server, as the answer depends on stream, filter and depth.
    // The local result leaves the caller's text alone when the call fails.
    std::string result;
    if (!node.serverImp().withNode([&](VantleNodeClientAPI& api) {
            return api.getMetaData(node, text(stream), text(filter), depth, result);
        }))
        return false;
    metadata = result.c_str();
    return true;
}

bool VantleNodeHandle::getNumAvailableMetaDataStreams(int& count) const {
    if (!refreshMetaDataStreams(imp()))
        return false;
    count = static_cast<int>(imp().metaDataStreams.size());
    return true;
}

bool VantleNodeHandle::getAvailableMetaDataStream(int i, VantleStr& stream) const {
    VantleNodeImp& node = imp();
    if (!refreshMetaDataStreams(node) ||
        outOfRange(node, i, node.metaDataStreams.size(), "Metadata stream index out of range"))
        return false;
    stream = node.metaDataStreams[static_cast<size_t>(i)].c_str();
    return true;
}

bool VantleNodeHandle::getIsMetaDataStreamAvailable(const char* stream, bool& available) const {
    if (!refreshMetaDataStreams(imp()))
        return false;
    // Set only once the streams are known, so a failure leaves the caller's value unchanged. A
    // null stream is looked for as the empty name.
    available = false;
    for (const std::string& name : imp().metaDataStreams)
        if (name == text(stream))
            available = true;
    return true;
}

bool VantleNodeHandle::getStreamId(VantleStr& id) const {
    VantleNodeImp& node = imp();
    VantleStr result;
    if (!byVersion(node.serverImp(), PV::kStreamId, [&](VantleNodeClientAPI& api, bool has) {
            // A server without this call is not a failure: the query succeeds and gives the empty
            // text of a new VantleStr.
            return !has || api.getStreamId(node, result);
        }))
        return false;
    id = result;
    return true;
}

// ---- frames ----

namespace {

// More frames than any server reads ahead: a larger count from a server is taken as this.
constexpr int kMaxReadAheadFrames = 1024;

bool refreshFrames(VantleNodeImp& node) {
    return refresh(node, node.framesDirty, [&] {
        node.frames.clear();
        return byVersion(node.serverImp(), PV::kFramesEx, [&](VantleNodeClientAPI& api, bool ex) {
            return ex ? api.getFramesEx(node, node.frames) : api.getFrames(node, node.frames);
        });
    });
}

bool refreshFramePaths(VantleNodeImp& node) {
    return refresh(node, node.framePathsDirty, [&] {
        node.framePaths.clear();
        VantleServerImp& server = node.serverImp();
        // Held from the version questions to the call, so that another thread using this mutex
        // cannot come between them.
        CoMutexGuard guard(server.mutex());
        bool ex = false;
        bool plain = false;
        // The return value tells whether the question could be answered, and the second argument
        // is the answer. Only the former is a failure here; a server that has neither call is
        // dealt with next.
        if (!server.has(PV::kFramePathsEx, ex) || !server.has(PV::kFramePaths, plain))
            return false;
        // Older servers know no paths: every frame has the empty one.
        if (!ex && !plain)
            return true;
        return server.withNode([&](VantleNodeClientAPI& api) {
            return ex ? api.getFramePathsEx(node, node.framePaths)
                      : api.getFramePaths(node, node.framePaths);
        });
    });
}

}  // namespace

bool VantleNodeHandle::getNumFrames(unsigned int& count) const {
    if (!refreshFrames(imp()))
        return false;
    count = static_cast<unsigned int>(imp().frames.size());
    return true;
}

bool VantleNodeHandle::getNumFrames(int& count) const {
    if (!refreshFrames(imp()))
        return false;
    count = static_cast<int>(imp().frames.size());
    return true;
}

bool VantleNodeHandle::getFrameId(int i, VantleStr& id) const {
    VantleNodeImp& node = imp();
    if (!refreshFrames(node) || outOfRange(node, i, node.frames.size(), "Frame index out of range"))
        return false;
    id = node.frames[static_cast<size_t>(i)].id();
    return true;
}

bool VantleNodeHandle::getFrameIdPath(int i, VantleStr& path) const {
    VantleNodeImp& node = imp();
    // The limit is not the number of paths but the largest int, so in practice only negative
    // indexes are refused.
    if (!refreshFramePaths(node) ||
        outOfRange(node, i, static_cast<size_t>(std::numeric_limits<int>::max()),
                   "Frame index out of range"))
        return false;
    const size_t index = static_cast<size_t>(i);
    // A frame beyond the list has the empty path and the query succeeds: with 3 paths, index 5
    // gives "" and true. This is also how servers that know no paths are answered, as their list
    // is empty.
    path = index < node.framePaths.size() ? node.framePaths[index].c_str() : "";
    return true;
}

namespace {

// Learns how many frames the server reads ahead; true when it is known afterwards.
bool fetchReadAhead(VantleNodeImp& node) {
    // Plays the part of a dirty flag: once the count is known it is not asked for again, and after
    // a failure it stays unknown, so the next read tries once more.
    if (!node.readAheadUnknown)
        return true;
    if (!VantleClientLifecycle::started()) {
        node.serverImp().setLastError(VantleServerImp::kNotInitialized);
        return false;
    }
    // The count assumed for a server that cannot tell its own: the lambda then succeeds without a
    // call and leaves the 2 in place.
    int count = 2;
    if (!byVersion(node.serverImp(), PV::kNbReadAheads, [&](VantleNodeClientAPI& api, bool has) {
            return !has || api.getNbReadAheads(node, count);
        }))
        return false;
    // Each read announces a multiple of this count, one request each: a count from a
    // broken or hostile server would flood it and stall the reader, and no server reads
    // further ahead than kMaxReadAheadFrames. A negative count announces nothing.
    node.readAheadCount = std::clamp(count, 0, kMaxReadAheadFrames);
    node.readAheadUnknown = false;
    return true;
}

// Announces frames i, i + 1, ... up to h times the read-ahead count, not past the clip.
bool announceReadAhead(VantleNodeImp& node, int i, const void* params, size_t paramsSize,
                       size_t bufferSize, int hint) {
    // One more try: a failure to learn the count only drops the announcements.
    if (node.readAheadUnknown && !fetchReadAhead(node))
        return true;
    const int64_t n = node.readAheadCount;
    // 64 bits: h is the caller's and n the server's, and neither bounds the product in int.
    const int64_t frames = static_cast<int64_t>(hint) * n;
    // Covers a server that reads nothing ahead and a hint of zero or less. Having nothing to
    // announce counts as success, so the read goes on.
    if (n <= 0 || frames <= 0)
        return true;
    // The end is exclusive. From frame 10 with a hint of 3 and a count of 2, six frames are wanted
    // and the end would be 16; in a clip of 12 frames it is cut to 12, so only 10 and 11 are
    // announced.
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(i) + frames,
                                          static_cast<int64_t>(node.frames.size()));
    VantleServerImp& server = node.serverImp();
    for (int64_t k = i; k < end; ++k) {
        const char* id = node.frames[static_cast<size_t>(k)].id();
        // Without a frame ID and a buffer of its own, the request only names the frame to get
        // ready. Frame i itself is announced too, ahead of the read that readFrame makes next. The
        // first failure ends the loop and makes that read fail as well.
        if (!server.readFrame(nullptr, params, paramsSize, nullptr, bufferSize, id, nullptr))
            return false;
    }
    return true;
}

}  // namespace

bool VantleNodeHandle::activateReadAhead() {
    return fetchReadAhead(imp());
}

bool VantleNodeHandle::getNbReadAheads(int& count) const {
    // Does not ask the server: the answer is 0 until activateReadAhead or a readFrame has learnt
    // the count.
    count = imp().readAheadUnknown ? 0 : imp().readAheadCount;
    return true;
}

bool VantleNodeHandle::readFrame(int i, const void* params, size_t paramsSize, void* buffer,
                                 size_t bufferSize, ReadAheadHint hint) {
    VantleNodeImp& node = imp();
    if (!refreshFrames(node) || outOfRange(node, i, node.frames.size(), "Frame index out of range"))
        return false;
    // Learnt at the first read whatever the hint, so that a later hint finds it known.
    fetchReadAhead(node);
    // Frame 0 starts a clip: the server is not asked to fetch ahead yet.
    if (i > 0 && hint != NO_READ_AHEAD &&
        !announceReadAhead(node, i, params, paramsSize, bufferSize, hint))
        return false;
    // The ID comes from the list refreshed above; neither learning the count nor announcing frames
    // changes that list, so the index checked there still holds.
    const char* id = node.frames[static_cast<size_t>(i)].id();
    return node.serverImp().readFrame(id, params, paramsSize, buffer, bufferSize, nullptr, nullptr);
}

bool VantleNodeHandle::readFrame(int i, void* buffer, size_t bufferSize, bool noReadAhead) {
    return readFrame(i, nullptr, 0, buffer, bufferSize, noReadAhead ? NO_READ_AHEAD : READ_AHEAD);
}

bool VantleNodeHandle::writeFrame(int i, const void* data, size_t size) {
    VantleNodeImp& node = imp();
    if (!refreshFrames(node) || outOfRange(node, i, node.frames.size(), "Frame index out of range"))
        return false;
    return node.serverImp().writeFrame(node.frames[static_cast<size_t>(i)].id(), data, size);
}

// ---- changes ----

namespace {

// Makes the node on the server. `exists` tells whether it was made, even when the
// metadata that had to follow it could not be set.
bool createOnServer(VantleNodeImp& parent, const char* name, VantleNodeInterface::NodeType kind,
                    const char* type, const char* stream, const char* metadata,
                    const VantleClipFormat& format, VantleNodeId& created, bool& exists) {
    VantleServerImp& server = parent.serverImp();
    // Held over the version look-up, the creation and the separate metadata call, so that another
    // thread using this mutex cannot act on the server between them.
    CoMutexGuard guard(server.mutex());
    VantleDaemonInfo info;
    if (!server.getDaemonInfo(info))
        return false;
    // Either text alone is enough to count as metadata. A null is taken as empty.
    const bool hasMetaData = text(stream)[0] != '\0' || text(metadata)[0] != '\0';
    // With createNodeEx the metadata goes along in the same call, except on a server before 2020
    // that lacks kCreateNodeExMetadata. A 2019 server of that kind gets createNodeEx with empty
    // texts and then setMetaData; a 2020 one gets everything at once.
    const bool ex = PV::has(info, PV::kCreateNodeEx);
    // Older servers take the metadata only in a call of its own after the creation.
    const bool separate =
        hasMetaData &&
        (!ex || (info.versionMajor < 2020 && !PV::has(info, PV::kCreateNodeExMetadata)));
    VantleNodeId id;
    if (!server.withNode([&](VantleNodeClientAPI& api) {
            return ex ? api.createNodeEx(parent, text(name), kind, text(type),
                                         separate ? "" : text(stream),
                                         separate ? "" : text(metadata), format, id)
                      : api.createNode(parent, text(name), kind, text(type), format, id);
        }))
        return false;
    created = id;
    // Set before the metadata step: from here on a failure still leaves a node on the server, and
    // the caller has to bind and list it.
    exists = true;
    if (!separate)
        return true;
    if (!PV::has(info, PV::kSetMetaData)) {
        server.setLastError("Functionality not supported on remote Vantle server.");
        return false;
    }
    return server.withNode([&](VantleNodeClientAPI& api) {
        return api.setMetaData(id, text(stream), text(metadata));
    });
}

// The new node is bound to `created` and listed among the parent's children.
void adoptChild(VantleNodeImp& parent, const char* name, const VantleNodeId& id,
                VantleNodeHandle& created) {
    VantleServerHandle* server = parent.server;
    // Keeps a clean child list in step without a fetch. If the list is dirty, the next refresh
    // clears it and the entry comes from the server instead.
    parent.children.emplace_back(text(name), id.id());
    // `created` may be the parent's own handle, so the parent's private part may be gone after
    // this line; the list entry and the server pointer have to be taken before it.
    created.setNodeId(id);
    created.setServer(*server);
}

}  // namespace

bool VantleNodeHandle::createNode(const char* name, int type, VantleNodeHandle& created) {
    // Room for the longest int: "-2147483648" is 11 characters and the terminating zero.
    char number[16];
    std::snprintf(number, sizeof number, "%d", type);
    return createNode(name, number, created);
}

bool VantleNodeHandle::createNode(const char* name, const char* type, VantleNodeHandle& created) {
    return createNode(name, type, nullptr, nullptr, created);
}

bool VantleNodeHandle::createNode(const char* name, const char* type, const char* stream,
                                  const char* metadata, VantleNodeHandle& created) {
    VantleNodeImp& node = imp();
    VantleNodeId id;
    bool exists = false;
    const bool ok = createOnServer(node, name, VantleNodeInterface::NODE, type, stream, metadata,
                                   VantleClipFormat(), id, exists);
    // Also done when the result is false because only the metadata failed: the caller then gets
    // false together with a handle to the node that was made.
    if (exists)
        adoptChild(node, name, id, created);
    return ok;
}

bool VantleNodeHandle::createClipNode(const char* name, const VantleClipFormat& format, int type,
                                      VantleNodeHandle& created) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", type);
    return createClipNode(name, format, number, created);
}

bool VantleNodeHandle::createClipNode(const char* name, const VantleClipFormat& format,
                                      const char* type, VantleNodeHandle& created) {
    VantleNodeImp& node = imp();
    VantleNodeId id;
    bool exists = false;
    const bool ok =
        createOnServer(node, name, VantleNodeInterface::CLIP, type, "", "", format, id, exists);
    if (!exists)
        return false;
    // `created` may be this handle, whose private part the binding replaces.
    VantleServerImp& server = node.serverImp();
    adoptChild(node, name, id, created);
    VantleNodeImp& clip = created.imp();
    // The format stored below is the one asked for, so a later getClipFormat still fetches what
    // the server has.
    clip.clipFormatDirty = true;
    clip.readAheadUnknown = true;
    if (!clip.clipFormat.assign(format) || !clip.pendingClipFormat.assign(format)) {
        server.setLastError(VantleServerImp::kOutOfMemory);
        return false;
    }
    // Set only after both copies succeeded, so frameFormat does not take up a format that could
    // not be stored.
    clip.pendingFormatSet = true;
    return ok;
}

bool VantleNodeHandle::canCreateNode(const char* type, bool& allowed) const {
    VantleNodeImp& node = imp();
    VantleServerImp& server = node.serverImp();
    CoMutexGuard guard(server.mutex());
    bool asked = false;
    if (!server.has(PV::kCanCreateNode, asked))
        return false;
    // A server that can judge for itself is asked; the table of rules is used only for one that
    // cannot.
    if (asked)
        return server.withNode(
            [&](VantleNodeClientAPI& api) { return api.canCreateNode(node, text(type), allowed); });
    std::string parentType;
    if (!server.withNode(
            [&](VantleNodeClientAPI& api) { return api.getNodeTypeStr(node, parentType); }))
        return false;
    const CreationRule* rule = creationRule(parentType);
    if (rule == nullptr) {
        server.setLastError("Unhandled parent node type '" + parentType + "'");
        return false;
    }
    // From here the question counts as answered, so the result is true even for "no". "CLIP" under
    // a "BIN" is allowed, under a "PROJECT" it is not, and a null type matches nothing.
    allowed = false;
    for (const char* child : rule->children)
        if (child != nullptr && std::strcmp(child, text(type)) == 0)
            allowed = true;
    return true;
}

bool VantleNodeHandle::renameNode(const char* name) {
    VantleNodeImp& node = imp();
    // The server may give the renamed node a new ID: the handle follows it.
    VantleNodeId id = node;
    if (!node.serverImp().withNode(
            [&](VantleNodeClientAPI& api) { return api.renameNode(id, text(name)); }))
        return false;
    // The ID changes in place, so the other answers stay; only the name has to be fetched again. A
    // failed call has worked on the copy and leaves the handle as it was.
    node.setId(id.id());
    node.displayNameDirty = true;
    return true;
}

bool VantleNodeHandle::destroyNode() {
    VantleNodeImp& node = imp();
    if (!node.serverImp().withNode([&](VantleNodeClientAPI& api) { return api.destroyNode(node); }))
        return false;
    // The handle keeps its server and ID but forgets its answers, so later queries go to the
    // server rather than report a node from memory. The new part is complete before the old one,
    // which `node` refers to, is freed.
    _imp = std::make_unique<VantleNodeImp>(node, VantleNodeId(node));
    return true;
}

bool VantleNodeHandle::duplicateNode(const VantleNodeHandle& source, const char* name,
                                     VantleNodeHandle& copy) {
    VantleNodeImp& node = imp();
    // A copy of the ID alone: of the source handle, nothing else goes into the call.
    const VantleNodeId sourceId = source.imp();
    VantleServerImp& server = node.serverImp();
    CoMutexGuard guard(server.mutex());
    bool has = false;
    if (!server.has(PV::kDuplicateNode, has))
        return false;
    if (!has) {
        server.setLastError(std::strerror(EACCES));
        return false;
    }
    VantleNodeId id;
    if (!server.withNode([&](VantleNodeClientAPI& api) {
            return api.duplicateNode(node, sourceId, text(name), id);
        }))
        return false;
    adoptChild(node, name, id, copy);
    return true;
}

bool VantleNodeHandle::setMetaData(const char* stream, const char* metadata) const {
    VantleNodeImp& node = imp();
    VantleServerImp& server = node.serverImp();
    CoMutexGuard guard(server.mutex());
    bool has = false;
    if (!server.has(PV::kSetMetaData, has))
        return false;
    if (!has) {
        server.setLastError("Functionality not supported on remote Vantle server.");
        return false;
    }
    return server.withNode([&](VantleNodeClientAPI& api) {
        return api.setMetaData(node, text(stream), text(metadata));
    });
}

namespace {

// The format new frames get: the one given at the clip's creation, else the clip's own.
bool frameFormat(VantleNodeImp& node) {
    if (node.pendingFormatSet) {
        // Copied into clipFormat because setNumFrames and linkToFrames read the format from there,
        // whichever way it was found. No remote call is made in this case.
        if (node.clipFormat.assign(node.pendingClipFormat.value()))
            return true;
        node.serverImp().setLastError(VantleServerImp::kOutOfMemory);
        return false;
    }
    return refreshClipFormat(node);
}

}  // namespace

bool VantleNodeHandle::setNumFrames(unsigned int count) {
    VantleNodeImp& node = imp();
    // The count travels as a signed 32-bit number.
    if (count > static_cast<unsigned>(std::numeric_limits<int>::max())) {
        char text[96];
        std::snprintf(text, sizeof text, "Frame count %u is more than a clip can have (%d)", count,
                      std::numeric_limits<int>::max());
        node.serverImp().setLastError(text);
        return false;
    }
    if (!frameFormat(node))
        return false;
    // The list is filled anew by the allocation itself, which answers with the clip's frames; no
    // separate fetch follows a success.
    node.frames.clear();
    // Whatever happens, the list no longer holds the clip's frames until it is fetched.
    node.framesDirty = true;
    const VantleClipFormat format = node.clipFormat.value();
    if (!byVersion(node.serverImp(), PV::kAllocateFramesEx, [&](VantleNodeClientAPI& api, bool ex) {
            const int n = static_cast<int>(count);
            return ex ? api.allocateFramesEx(node, n, format, node.frames)
                      : api.allocateFrames(node, n, format, node.frames);
        }))
        return false;
    node.framesDirty = false;
    // The clip was given its frames with this format, but what the server made of it is fetched at
    // the next question.
    node.clipFormatDirty = true;
    return true;
}

bool VantleNodeHandle::linkToFrames(const VantleStr* paths, int count) {
    VantleNodeImp& node = imp();
    // Null is accepted when the count is 0 or less, as the array is not read then and an empty
    // list is sent.
    if (count > 0 && node.serverImp().refuseNull(paths, "No paths given"))
        return false;
    if (!frameFormat(node))
        return false;
    VantleServerImp& server = node.serverImp();
    // Checked here as well because frameFormat, when it has a pending format, answers without
    // asking whether the API runs.
    if (!VantleClientLifecycle::started()) {
        server.setLastError(VantleServerImp::kNotInitialized);
        return false;
    }
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(paths[i].c_str());
    const VantleClipFormat format = node.clipFormat.value();
    CoMutexGuard guard(server.mutex());
    bool ex = false;
    bool plain = false;
    if (!server.has(PV::kSetFramePathsEx, ex) || !server.has(PV::kSetFramePaths, plain))
        return false;
    // Unlike reading paths, where an old server gets an empty answer, linking has nothing to fall
    // back on and fails.
    if (!ex && !plain) {
        server.setLastError("Server does not support linking to existing media files.");
        return false;
    }
    if (!server.withNode([&](VantleNodeClientAPI& api) {
            return ex ? api.setFramePathsEx(node, list, format)
                      : api.setFramePaths(node, list, format);
        }))
        return false;
    // The linked files replace what both lists described, so IDs and paths are fetched again when
    // next needed. A failed call returns before this and keeps them.
    node.framesDirty = true;
    node.framePathsDirty = true;
    return true;
}
