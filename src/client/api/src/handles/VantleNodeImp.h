// The private part of a node handle: the node's ID (its base), what the handle has
// learnt of the node with one dirty flag per cache, and the server handle it is bound to.
//
// One thread at a time, as its handle.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleFrameId.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleServerId.h"
#include "remote/VantleNodeInterface.h"

class VantleServerHandle;
class VantleServerImp;

// A clip format that a node handle holds only from the moment one is set: most handles
// never hold one, and every handle made and ended would otherwise make and end it. Until
// then it reads as the default format.
class VantleKeptClipFormat {
public:
    VantleKeptClipFormat() = default;
    VantleKeptClipFormat(const VantleKeptClipFormat& other) : _format(other.copy()) {}
    VantleKeptClipFormat(VantleKeptClipFormat&&) noexcept = default;
    VantleKeptClipFormat& operator=(const VantleKeptClipFormat& other) {
        if (this != &other)
            _format = other.copy();
        return *this;
    }
    VantleKeptClipFormat& operator=(VantleKeptClipFormat&&) noexcept = default;
    ~VantleKeptClipFormat() = default;

    const VantleClipFormat& value() const { return _format != nullptr ? *_format : none(); }
    // The format to write into, made (as the default one) when there was none. Throws
    // std::bad_alloc.
    VantleClipFormat& set() {
        if (_format == nullptr)
            _format = std::make_unique<VantleClipFormat>();
        return *_format;
    }
    // Holds `format` from now on; false, holding what it held, without the memory.
    bool assign(const VantleClipFormat& format) noexcept {
        if (_format == nullptr) {
            _format.reset(new (std::nothrow) VantleClipFormat(format));
            return _format != nullptr;
        }
        *_format = format;
        return true;
    }

private:
    static const VantleClipFormat& none();
    std::unique_ptr<VantleClipFormat> copy() const {
        return _format != nullptr ? std::make_unique<VantleClipFormat>(*_format) : nullptr;
    }

    std::unique_ptr<VantleClipFormat> _format;
};

class VantleNodeImp : public VantleNodeId {
public:
    // Bound to `server`, which is read for its identifier.
    VantleNodeImp(const VantleServerHandle* server, const VantleNodeId& id);
    VantleNodeImp(const VantleServerHandle* server, const char* id);
    // For `id`, bound where `other` is, without reading that server handle: it may be gone
    // by the time a handle is bound elsewhere.
    VantleNodeImp(const VantleNodeImp& other, const VantleNodeId& id);

    VantleServerImp& serverImp() const;
    // Whether `other` is bound to this node's server: the same handle, or another handle
    // of the same server.
    bool sameServer(const VantleNodeImp& other) const {
        return server == other.server || serverId == other.serverId || *serverId == *other.serverId;
    }

    VantleNodeId parentId;
    std::vector<VantleNodeInterface::NodeInfo> children;
    std::vector<VantleFrameId> frames;
    std::vector<std::string> framePaths;
    std::vector<std::string> metaDataStreams;
    VantleKeptClipFormat clipFormat;
    VantleKeptClipFormat pendingClipFormat;
    VantleNodeInterface::NodeType nodeType = VantleNodeInterface::NODE;
    int nodeTypeNumber = 0;
    std::string nodeTypeText;
    std::string displayName;
    VantleServerHandle* server;
    // The identifier of that server, shared with it: binding to another handle of the
    // same server keeps the caches.
    std::shared_ptr<const VantleServerId> serverId;
    bool parentDirty = true;
    bool childrenDirty = true;
    bool metaDataStreamsDirty = true;
    bool framesDirty = true;
    bool clipFormatDirty = true;
    bool nodeTypeDirty = true;
    bool displayNameDirty = true;
    bool framePathsDirty = true;
    bool pendingFormatSet = false;
    bool readAheadUnknown = true;
    int readAheadCount = 0;
};
