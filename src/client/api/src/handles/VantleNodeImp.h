// The private part of a node handle: the node's ID (its base), what the handle has
// learnt of the node with one dirty flag per cache, and the server handle it is bound to.
//
// One thread at a time, as its handle.
#pragma once

#include <string>
#include <vector>

#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleFrameId.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleServerId.h"
#include "remote/VantleNodeInterface.h"

class VantleServerHandle;
class VantleServerImp;

class VantleNodeImp : public VantleNodeId {
public:
    // Bound to `server`, which is read for its identifier.
    VantleNodeImp(const VantleServerHandle* server, const VantleNodeId& id);
    // For `id`, bound where `other` is, without reading that server handle: it may be gone
    // by the time a handle is bound elsewhere.
    VantleNodeImp(const VantleNodeImp& other, const VantleNodeId& id);

    VantleServerImp& serverImp() const;

    VantleNodeId parentId;
    std::vector<VantleNodeInterface::NodeInfo> children;
    std::vector<VantleFrameId> frames;
    std::vector<std::string> framePaths;
    std::vector<std::string> metaDataStreams;
    VantleClipFormat clipFormat;
    VantleClipFormat pendingClipFormat;
    VantleNodeInterface::NodeType nodeType = VantleNodeInterface::NODE;
    int nodeTypeNumber = 0;
    std::string nodeTypeText;
    std::string displayName;
    VantleServerHandle* server;
    // The identifier of that server: binding to another handle of the same server keeps
    // the caches.
    VantleServerId serverId;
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
