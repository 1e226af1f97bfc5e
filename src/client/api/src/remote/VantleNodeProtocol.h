// The parameter texts and reply readers of the node methods, apart from any connection:
// the request builders give the exact text that goes out, the readers take a reply from
// a server and trust nothing in it. Every failure is a CoException whose text becomes
// the caller's last error; a reader that throws has not touched its outputs.
//
// Stateless: safe from any thread (the name conversions read the process's locale).
#pragma once

#include <string>
#include <vector>

#include "Vantle/VantleClipFormat.h"
#include "Vantle/VantleFrameId.h"
#include "Vantle/VantleNodeId.h"
#include "remote/VantleNodeInterface.h"
#include "remote/VantleReplyText.h"

namespace VantleNodeProtocol {

// This machine as frame-path requests describe it.
struct HostDescription {
    std::string hostName;
    int osType;
    std::string osVersion;
};

// Refuses an ID that holds a comma, which the comma-list methods cannot carry:
// "Invalid node id: '<id>'." (the text cut at 127 characters).
void checkNodeId(const VantleNodeId& id);

// A node ID as the whole parameter of a plain method: unchanged, or in quoted form when
// it holds a blank, a double quote or a backslash.
std::string nodeIdParam(const VantleNodeId& id);
// An attribute stream of one record holding the node ID (the "Ex" methods that take
// only a node).
std::string nodeIdStream(const char* key, const VantleNodeId& id);

// Requests. Names go out in UTF-8 where the method says so (converted from the locale's
// character set here); texts that no field can carry throw.
std::string createNodeParams(const VantleNodeId& parent, const char* name,
                             VantleNodeInterface::NodeType type, const char* typeText,
                             const VantleClipFormat& format);
std::string createNodeExParams(const VantleNodeId& parent, const char* name,
                               VantleNodeInterface::NodeType type, const char* typeText,
                               const char* stream, const char* metadata,
                               const VantleClipFormat& format);
std::string canCreateNodeParams(const VantleNodeId& parent, const char* type);
std::string renameNodeParams(const VantleNodeId& node, const char* name);
std::string duplicateNodeParams(const VantleNodeId& parent, const VantleNodeId& node,
                                const char* name);
std::string allocateFramesParams(const VantleNodeId& clip, int count,
                                 const VantleClipFormat& format);
std::string allocateFramesExParams(const VantleNodeId& clip, int count,
                                   const VantleClipFormat& format);
std::string getFramePathsParams(const VantleNodeId& clip, const HostDescription& host);
std::string getFramePathsExParams(const VantleNodeId& clip, const HostDescription& host);
std::string setFramePathsParams(const VantleNodeId& clip, const std::vector<std::string>& paths,
                                const HostDescription& host, const VantleClipFormat& format);
std::string setFramePathsExParams(const VantleNodeId& clip, const std::vector<std::string>& paths,
                                  const HostDescription& host, const VantleClipFormat& format);
std::string getMetaDataParams(const VantleNodeId& node, const char* stream, const char* filter,
                              int depth);
std::string setMetaDataParams(const VantleNodeId& node, const char* stream, const char* metadata);

// Replies. A list reply is read whole before anything is made of it, and what it turns
// into must fit its VantleReplyText::ResultBudget; otherwise it throws "Invalid <what>
// list", followed by the reason when the form alone does not say it.
// A node ID; an empty reply throws "<method>: Empty reply".
VantleNodeId readNodeId(const char* method, const std::string& reply);
// ID and display-name pairs; an odd count of items throws "Invalid children list".
void readChildren(const std::string& reply, std::vector<VantleNodeInterface::NodeInfo>& out);
// One attribute stream per child with "Id" and "Displ" (UTF-8, converted to the locale);
// a malformed stream or a child without either throws "Invalid children list".
void readChildrenEx(const std::string& reply, std::vector<VantleNodeInterface::NodeInfo>& out);
// "<generic type> <server type>"; anything else throws "GetNodeType: Invalid reply".
void readNodeType(const std::string& reply, VantleNodeInterface::NodeType& type, int& serverType);
// "TRUE" in any case.
bool readAllowed(const std::string& reply);
// A comma list; one holding a NUL byte throws "Invalid <what> list".
std::vector<std::string> readCommaList(const std::string& reply, const char* what);
// An attribute list of texts, the empty reply included as the empty list; anything that
// does not read whole throws "Invalid <what> list".
std::vector<std::string> readAttrList(const std::string& reply, const char* what);
// The frame IDs of a comma list or, in the attribute form, of an attribute list (the empty
// reply included as the empty list), appended to `out`. An empty frame ID, or one holding
// a NUL byte, is no frame ID: the list throws "Invalid frame list: ..." and `out` is
// unchanged.
void appendFrameIds(const std::string& reply, VantleReplyText::ListItems::Form form,
                    std::vector<VantleFrameId>& out);
// The count of read-ahead frames, as atoi reads it (0 without a number).
int readNbReadAheads(const std::string& reply);

}  // namespace VantleNodeProtocol
