// The handle on one node of a server: a node ID bound to a VantleServerHandle. It caches
// what it learns of its node (parent, children, type, display name, clip format,
// metadata stream names), so that a query asks the server only the first time, and the
// changes made through it keep those caches true. Operations return false on failure
// and lastError() (the server handle's) tells why.
//
// Threads: one thread at a time per node handle; its remote calls are serialised with
// those of every handle bound to the same server handle, which must outlive it.
#pragma once

#include <cstddef>
#include <memory>

#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleExport.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleStr.h"

class VantleServerHandle;
class VantleNodeImp;

class VANTLE_API VantleNodeHandle {
public:
    // How many frames a read announces to the server to fetch ahead: h times the number
    // the server reads ahead, from the frame read on. Any positive value may be given.
    enum ReadAheadHint : int {
        NO_READ_AHEAD = 0,
        READ_AHEAD = 1,
    };

    // An empty ID on a placeholder server, until setNodeId and setServer.
    VantleNodeHandle();
    VantleNodeHandle(const VantleServerHandle& server, const VantleNodeId& id);
    VantleNodeHandle(const VantleServerHandle& server, const char* id);
    // The handle keeps a pointer to its server handle: a temporary one would be gone
    // before the first query.
    VantleNodeHandle(const VantleServerHandle&& server, const VantleNodeId& id) = delete;
    VantleNodeHandle(const VantleServerHandle&& server, const char* id) = delete;
    // A copy starts with the source's caches.
    VantleNodeHandle(const VantleNodeHandle& other);
    // The source is left only to be destroyed or assigned to.
    VantleNodeHandle(VantleNodeHandle&& other) noexcept;
    VantleNodeHandle& operator=(const VantleNodeHandle& other);
    VantleNodeHandle& operator=(VantleNodeHandle&& other) noexcept;
    virtual ~VantleNodeHandle();

    const VantleNodeId& getNodeId() const;
    // Another ID forgets every cache (unless the handle had none yet).
    void setNodeId(const VantleNodeId& id);
    VantleServerHandle* getServer() const;
    // Keeps the caches when `server` is a handle on the same server; forgets them for
    // another server, where the same ID may name another node.
    void setServer(const VantleServerHandle& server);
    void setServer(const VantleServerHandle&& server) = delete;
    const char* lastError() const;

    // Queries; an output is written only on success.
    bool getParentNode(VantleNodeHandle& parent) const;
    bool getNumChildren(unsigned int& count) const;
    bool getNumChildren(int& count) const;
    // `child` may be this handle itself (a walk down with one handle); its display name
    // is then known.
    bool getChild(int i, VantleNodeHandle& child) const;
    bool getIsClipNode(bool& isClip) const;
    bool getNodeType(int& type) const;
    bool getNodeTypeStr(VantleStr& type) const;
    bool getDisplayName(VantleStr& name) const;
    bool getClipFormat(VantleClipFormat& format) const;
    bool getMetaData(const char* stream, const char* filter, int depth, VantleStr& metadata) const;
    bool getNumAvailableMetaDataStreams(int& count) const;
    bool getAvailableMetaDataStream(int i, VantleStr& stream) const;
    bool getIsMetaDataStreamAvailable(const char* stream, bool& available) const;
    bool getStreamId(VantleStr& id) const;

    // The frames of a clip, cached as the other queries.
    bool getNumFrames(unsigned int& count) const;
    bool getNumFrames(int& count) const;
    bool getFrameId(int i, VantleStr& id) const;
    // The media path of frame i; the empty text for a frame the server names no path for.
    bool getFrameIdPath(int i, VantleStr& path) const;
    // Fetches how many frames the server reads ahead, once; true when it is known.
    bool activateReadAhead();
    // That number, 0 while it is not known; never asks the server.
    bool getNbReadAheads(int& count) const;
    // Reads frame i straight into `buffer`, announcing first the frames to fetch ahead
    // (none for frame 0); the request data goes with each of them.
    bool readFrame(int i, const void* params, size_t paramsSize, void* buffer, size_t bufferSize,
                   ReadAheadHint hint);
    // The same with no request data, and READ_AHEAD unless `noReadAhead`.
    bool readFrame(int i, void* buffer, size_t bufferSize, bool noReadAhead);
    bool writeFrame(int i, const void* data, size_t size);

    // Changes; this handle is the parent of what is created or duplicated. When a
    // creation succeeded but its metadata could not be set, the result is false and
    // `created` is bound to the new node all the same, so that it can be removed.
    bool createNode(const char* name, int type, VantleNodeHandle& created);
    bool createNode(const char* name, const char* type, VantleNodeHandle& created);
    bool createNode(const char* name, const char* type, const char* stream, const char* metadata,
                    VantleNodeHandle& created);
    bool createClipNode(const char* name, const VantleClipFormat& format, int type,
                        VantleNodeHandle& created);
    bool createClipNode(const char* name, const VantleClipFormat& format, const char* type,
                        VantleNodeHandle& created);
    bool canCreateNode(const char* type, bool& allowed) const;
    bool renameNode(const char* name);
    // The handle keeps the ID; its caches are forgotten.
    bool destroyNode();
    bool duplicateNode(const VantleNodeHandle& source, const char* name, VantleNodeHandle& copy);
    bool setMetaData(const char* stream, const char* metadata) const;
    // Allocates the clip's frames; a count above 2147483647 is refused.
    bool setNumFrames(unsigned int count);
    // Links the clip's frames to existing media files.
    bool linkToFrames(const VantleStr* paths, int count);

private:
    VantleNodeImp& imp() const;

    std::unique_ptr<VantleNodeImp> _imp;
};

// The first child of `parent` whose display name is `name`; `result` may be `parent`.
VANTLE_API bool VantleFindChild(const VantleNodeHandle& parent, const char* name,
                                VantleNodeHandle& result);
// The node at a path of display names from the server's root ("/Project/Library one");
// the empty path and "/" name the root.
VANTLE_API bool VantleResolveDisplayPath(const VantleServerHandle& server, const char* path,
                                         VantleNodeHandle& result);
// `result` would be bound to a server handle gone at the end of the statement.
bool VantleResolveDisplayPath(const VantleServerHandle&& server, const char* path,
                              VantleNodeHandle& result) = delete;
