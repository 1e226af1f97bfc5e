// The node tree of the test server, apart from any wire: nodes with their names, types,
// clip formats, frames, frame paths and metadata streams, and the server's translation
// rules. It starts as a fixed fixture (below) that every test can count on, and changes
// as clients create, rename, duplicate and destroy nodes.
//
// Fixture (IDs as the server gives them; names are UTF-8):
//   root                       "Root"            ROOT
//     proj                     "Project"         PROJECT
//       lib 1                  "Library one"     LIBRARY
//         clip 1               "Clip One"        CLIP  frames fr_1 fr_2 fr_3, streams BLOB XML
//                                                      (the frame port serves each frame's
//                                                      ID as its content)
//         clip"2\x             "Café"            CLIP  no frames
//         a,b                  "Comma"           FOLDER
//       reel                   "Reel"            REEL
// --generate-nodes N grows it to N nodes: "g0" ("Node 0", FOLDER) under proj, and "g<k>"
// under "g<(k-1)/10>", folders where they have children and clips with two frames (and
// their paths) where they have none.
// --chain-depth N adds "c1" ("Chain 1", FOLDER) under "reel", "c2" under "c1", and so on
// to "c<N>".
// With --demo (addDemo) a small production stands beside it, for the tour of the tools:
//     demo                     "Demo project"    PROJECT
//       demo-library           "Demo library"    LIBRARY
//         demo-reel            "Demo reel"       REEL
//           shot-010           "Shot 010"        CLIP  4 frames of 16x8 RGB (384 bytes each,
//                                                      content from addDemo), stream XML
//           shot-010-audio     "Shot 010 audio"  AUDIO a clip of one frame of 192000 bytes
//                                                      (a triangle wave from addDemo), the
//                                                      media file
// Created nodes get the ID "n<k>:<name>" (k counting from 1), so a name with a blank gives
// an ID with a blank; a renamed node gets a new ID the same way. Frames get "fr_<k>".
//
// Changes fail with a std::runtime_error whose text the server sends as its error reply.
// Every change is also recorded as the node event that tells of it (takeChanges), the node
// named first in its details:
//   a node made (created, or copied by a duplication)  "ChildAdded" of its parent, Child
//   a node renamed                                     "Renamed" of its old ID, NewId, Displ
//   a node destroyed (and each node under it)          "Destroyed" of it, and "ChildRemoved"
//                                                      of its parent, Child
//   metadata set                                       "MetaDataChanged", Stream
//   frames allocated or linked to media files          "FramesChanged", NumFrames
// Used by the one thread that runs the server's loop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Vantle/VantleClipFormat.h"

namespace Vantle::test {

// The ID of the fixture's clip with frames.
inline constexpr const char* kFixtureClip = "clip 1";

struct Node {
    std::string id;
    std::string name;
    int type = 0;  // 0 node, 1 clip
    int serverType = 0;
    std::string typeText;
    std::string parent;
    std::vector<std::string> children;
    VantleClipFormat format;
    std::vector<std::string> frames;
    std::vector<std::string> paths;
    std::map<std::string, std::string> metadata;
    std::string streamId;
};

// A change of the tree, as the node event that tells of it.
struct NodeChange {
    std::string node;
    std::string type;
    std::vector<std::pair<std::string, std::string>> details;  // in order
};

struct HostRule {
    std::string srcHost, srcPath, dstHost, dstPath;
};

class NodeTree {
public:
    NodeTree();

    const std::string& rootId() const { return _rootId; }
    std::size_t size() const { return _nodes.size(); }
    // Adds generated nodes (above) until the tree holds `total`.
    void grow(std::size_t total);
    // Adds the chain of --chain-depth (above): `depth` folders under "reel".
    void addChain(std::size_t depth);
    // The node of that ID; throws "Unknown node: '<id>'" when there is none.
    const Node& get(const std::string& id) const;
    Node& get(const std::string& id);
    const Node* find(const std::string& id) const;

    // Whether a node of that type text may be made under the parent.
    bool canCreate(const std::string& parent, const std::string& typeText) const;
    // The new node's ID.
    std::string create(const std::string& parent, const std::string& name, int type,
                       const std::string& typeText, const VantleClipFormat& format);
    // The node's new ID.
    std::string rename(const std::string& id, const std::string& name);
    void destroy(const std::string& id);
    // A copy of the node and everything under it, under `parent`, named `name`.
    std::string duplicate(const std::string& parent, const std::string& id,
                          const std::string& name);
    // The new frame IDs, appended to the clip's.
    std::vector<std::string> allocateFrames(const std::string& clip, int count,
                                            const VantleClipFormat& format);
    void setFramePaths(const std::string& clip, const std::vector<std::string>& paths,
                       const VantleClipFormat& format);
    void setMetaData(const std::string& id, const std::string& stream, const std::string& metadata);
    // A clip under "lib 1" whose ID and name are `id`, with `frames` frames of `bytes` bytes
    // (its format's frame buffer size) and a media path for each.
    void addSeededClip(const std::string& id, int frames, std::size_t bytes);

    // Adds the demo tree under the root; the content of its frames, by frame ID.
    std::map<std::string, std::string> addDemo();

    // The changes made since the last call, in order.
    std::vector<NodeChange> takeChanges();

    // Path translation: the first host rule from `source` to `destination` whose source
    // path starts the path replaces that start; other paths stay as they are.
    std::string translate(const std::string& path, const std::string& source,
                          const std::string& destination) const;

    struct Group {
        std::string name;
        int osType;
        std::vector<std::string> hosts;
    };
    const std::vector<Group>& groups() const { return _groups; }
    const std::vector<HostRule>& hostRules() const { return _hostRules; }
    // srcType, srcPath, dstType, dstPath.
    const std::vector<HostRule>& osTypeRules() const { return _osTypeRules; }

private:
    Node& add(const std::string& parent, std::string id, const std::string& name, int type,
              const std::string& typeText, const VantleClipFormat& format);
    std::string nextNodeId(const std::string& name);
    void copyUnder(const Node& source, const std::string& parent, const std::string& name);
    void changed(const std::string& node, const char* type,
                 std::vector<std::pair<std::string, std::string>> details = {});

    std::map<std::string, std::unique_ptr<Node>> _nodes;
    std::string _rootId;
    unsigned _nextNode = 1;
    unsigned _nextFrame = 1;
    std::vector<Group> _groups;
    std::vector<HostRule> _hostRules;
    std::vector<HostRule> _osTypeRules;
    std::vector<NodeChange> _changes;
};

}  // namespace Vantle::test
