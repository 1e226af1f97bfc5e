// The node protocol over a server's pooled connection: every operation is one
// synchronous remote call with the default time-outs, its request built and its reply
// read by VantleNodeProtocol. The plain and "Ex" forms of an operation exchange the same
// information; which one a server answers depends on its protocol version
// (VantleProtocolVersions), chosen by the caller.
//
// No lock: one thread at a time (the server handle's mutex); the connection orders the
// calls of all its users. The connection must outlive this object.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "CoKeptText.h"
#include "connection/VantleClientConnection.h"
#include "remote/VantleNodeInterface.h"

class VantleNodeClientAPI : public VantleNodeInterface {
public:
    explicit VantleNodeClientAPI(VantleClientConnection& connection);
    ~VantleNodeClientAPI() override;
    VantleNodeClientAPI(const VantleNodeClientAPI&) = delete;
    VantleNodeClientAPI& operator=(const VantleNodeClientAPI&) = delete;

    // On failure the outputs are as they were, unless said otherwise.
    bool getRootNode(VantleNodeId& root) override;
    bool getParentNode(const VantleNodeId& node, VantleNodeId& parent) override;
    using VantleNodeInterface::createNode;
    virtual bool createNode(const VantleNodeId& parent, const char* name, NodeType type,
                            const char* typeText, const VantleClipFormat& format,
                            VantleNodeId& created);
    bool createNodeEx(const VantleNodeId& parent, const char* name, NodeType type,
                      const char* typeText, const char* stream, const char* metadata,
                      const VantleClipFormat& format, VantleNodeId& created);
    bool canCreateNode(const VantleNodeId& parent, const char* type, bool& allowed) override;
    // `node` becomes the ID the server gives the renamed node.
    bool renameNode(VantleNodeId& node, const char* name) override;
    bool destroyNode(const VantleNodeId& node) override;
    bool duplicateNode(const VantleNodeId& parent, const VantleNodeId& node, const char* name,
                       VantleNodeId& copy) override;
    bool getChildren(const VantleNodeId& node, std::vector<NodeInfo>& children) override;
    bool getChildrenEx(const VantleNodeId& node, std::vector<NodeInfo>& children);
    bool getNodeType(const VantleNodeId& node, NodeType& type, int& serverType) override;
    // `type` holds no defined value after a failure.
    bool getNodeTypeStr(const VantleNodeId& node, std::string& type) override;
    // The name as the server sends it; `name` holds no defined value after a failure.
    bool getDisplayName(const VantleNodeId& node, std::string& name) override;
    // The name converted from UTF-8 to the locale's character set.
    bool getDisplayNameEx(const VantleNodeId& node, std::string& name);

    // The allocated frame IDs are appended to `frames`.
    bool allocateFrames(const VantleNodeId& clip, int count, const VantleClipFormat& format,
                        std::vector<VantleFrameId>& frames) override;
    virtual bool allocateFramesEx(const VantleNodeId& clip, int count,
                                  const VantleClipFormat& format,
                                  std::vector<VantleFrameId>& frames);
    bool getFrames(const VantleNodeId& clip, std::vector<VantleFrameId>& frames) override;
    virtual bool getFramesEx(const VantleNodeId& clip, std::vector<VantleFrameId>& frames);
    bool getFramePaths(const VantleNodeId& clip, std::vector<std::string>& paths) override;
    virtual bool getFramePathsEx(const VantleNodeId& clip, std::vector<std::string>& paths);
    bool setFramePaths(const VantleNodeId& clip, const std::vector<std::string>& paths,
                       const VantleClipFormat& format) override;
    virtual bool setFramePathsEx(const VantleNodeId& clip, const std::vector<std::string>& paths,
                                 const VantleClipFormat& format);
    // Every field but the colour space, which the plain form does not carry.
    bool getClipFormat(const VantleNodeId& clip, VantleClipFormat& format) override;
    bool getClipFormatEx(const VantleNodeId& clip, VantleClipFormat& format);
    bool getNbReadAheads(const VantleNodeId& clip, int& count) override;

    // `metadata` holds no defined value after a failure.
    bool getMetaData(const VantleNodeId& node, const char* stream, const char* filter, int depth,
                     std::string& metadata) override;
    bool setMetaData(const VantleNodeId& node, const char* stream, const char* metadata) override;
    bool queryMetaDataSupport(const VantleNodeId& node, std::vector<std::string>& streams) override;
    bool getStreamId(const VantleNodeId& node, VantleStr& id) override;
    // The texts hold no defined value after a failure.
    virtual bool getStorageId(std::string& id);
    bool queryNodePlugInVendor(std::string& vendor);
    bool queryNodePlugInProduct(std::string& product);
    // Both numbers must be in the reply.
    bool queryNodePlugInVersion(int& major, int& minor);

private:
    // One call with the default time-outs; the reply lands in `reply`.
    void call(const char* method, const std::string& params, std::string& reply);
    std::string call(const char* method, const std::string& params);
    // The same, the reply handed to `read` in a text kept from call to call, so that the
    // replies of the calls made for every node (children, frames, types) allocate nothing.
    // The room of a longer reply goes once it was read.
    template <class Read>
    void callKept(const char* method, const std::string& params, Read&& read) {
        const Vantle::CoKeptText kept(_reply, kKeptReplyCapacity);
        call(method, params, _reply);
        read(static_cast<const std::string&>(_reply));
    }

    // Longer replies do not keep their room past their call.
    static constexpr std::size_t kKeptReplyCapacity = 64 * 1024;

    VantleClientConnection& _connection;
    std::string _reply;
};
