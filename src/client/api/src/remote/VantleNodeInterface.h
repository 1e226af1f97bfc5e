// The node protocol of a server as the client speaks it: walking and changing the node
// tree, the frames and formats of clips, and the metadata of nodes. Each operation is one
// remote call; failures are a false result with the text in lastError(), which a success
// leaves as it was.
//
// No lock: one thread at a time per object (the server handle's mutex).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleFrameId.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleStr.h"
#include "types/VantleBaseInterface.h"

class VantleNodeInterface : public VantleBaseInterface {
public:
    // The generic kind of a node, sent and received as a decimal number; a number a
    // server answers outside these passes through unchanged.
    enum NodeType : int { NODE = 0, CLIP = 1 };

    // One child of a node.
    class NodeInfo {
    public:
        NodeInfo(std::string displayName, std::string id)
            : _displayName(std::move(displayName)), _id(std::move(id)) {}
        const char* displayName() const { return _displayName.c_str(); }
        const char* id() const { return _id.c_str(); }

    private:
        std::string _displayName;
        std::string _id;
    };

    ~VantleNodeInterface() override = default;

    virtual bool getRootNode(VantleNodeId& root) = 0;
    virtual bool getParentNode(const VantleNodeId& node, VantleNodeId& parent) = 0;
    // Kept for implementations of their own; nothing here makes nodes this way.
    virtual bool createNode(const VantleNodeId& /*parent*/, const char* /*name*/, NodeType /*type*/,
                            int /*serverType*/, const char* /*typeText*/, const char* /*stream*/,
                            const VantleClipFormat& /*format*/, VantleNodeId& /*created*/) {
        return false;
    }
    virtual bool canCreateNode(const VantleNodeId& parent, const char* type, bool& allowed) = 0;
    virtual bool renameNode(VantleNodeId& /*node*/, const char* /*name*/) { return false; }
    virtual bool destroyNode(const VantleNodeId& node) = 0;
    virtual bool duplicateNode(const VantleNodeId& parent, const VantleNodeId& node,
                               const char* name, VantleNodeId& copy) = 0;
    virtual bool getChildren(const VantleNodeId& node, std::vector<NodeInfo>& children) = 0;
    virtual bool getNodeType(const VantleNodeId& node, NodeType& type, int& serverType) = 0;
    virtual bool getNodeTypeStr(const VantleNodeId& node, std::string& type) = 0;
    virtual bool getDisplayName(const VantleNodeId& node, std::string& name) = 0;
    virtual bool allocateFrames(const VantleNodeId& clip, int count, const VantleClipFormat& format,
                                std::vector<VantleFrameId>& frames) = 0;
    virtual bool getFrames(const VantleNodeId& clip, std::vector<VantleFrameId>& frames) = 0;
    virtual bool getFramePaths(const VantleNodeId& clip, std::vector<std::string>& paths) = 0;
    virtual bool setFramePaths(const VantleNodeId& clip, const std::vector<std::string>& paths,
                               const VantleClipFormat& format) = 0;
    virtual bool getClipFormat(const VantleNodeId& clip, VantleClipFormat& format) = 0;
    virtual bool getNbReadAheads(const VantleNodeId& clip, int& count) = 0;
    virtual bool getMetaData(const VantleNodeId& node, const char* stream, const char* filter,
                             int depth, std::string& metadata) = 0;
    virtual bool setMetaData(const VantleNodeId& node, const char* stream,
                             const char* metadata) = 0;
    virtual bool queryMetaDataSupport(const VantleNodeId& node,
                                      std::vector<std::string>& streams) = 0;
    virtual bool getStreamId(const VantleNodeId& node, VantleStr& id) = 0;
};
