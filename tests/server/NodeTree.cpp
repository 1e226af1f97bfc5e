/*
 * Holds the node tree in memory: heap nodes owned by one map keyed by ID, with parents and
 * children linked by ID text instead of pointers. New nodes go through add, which links them to
 * their parent and enters them in the map. Whatever renames or removes a node has to keep three
 * things in step: the map key, the parent's child list and the children's parent field. Edits are
 * noted by changed and wait until takeChanges collects them. Bad requests throw through fail, with
 * the checks placed ahead of the edits.
 */
#include "NodeTree.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace Vantle::test {

namespace {

// The server's own type numbers of the type texts it knows.
int serverTypeOf(const std::string& typeText) {
    static const std::map<std::string, int> types = {{"ROOT", 1}, {"PROJECT", 2}, {"LIBRARY", 3},
                                                     {"CLIP", 4}, {"FOLDER", 5},  {"REEL", 6},
                                                     {"AUDIO", 7}};
    // A text outside the table gives 0, as AUDIOSTREAM does although the creation rules know it.
    const auto found = types.find(typeText);
    return found != types.end() ? found->second : 0;
}

// What may be made under what.
const std::map<std::string, std::set<std::string>>& creationRules() {
    // Keyed by the parent's type text; a type with no entry, such as AUDIO, can hold nothing. Only
    // canCreate reads the table. add does not, which lets addChain put a FOLDER under a REEL.
    static const std::map<std::string, std::set<std::string>> rules = {
        {"ROOT", {"PROJECT"}},
        {"PROJECT", {"LIBRARY", "REEL", "FOLDER"}},
        {"LIBRARY", {"CLIP", "AUDIO", "REEL", "FOLDER"}},
        {"REEL", {"CLIP", "AUDIO"}},
        {"FOLDER", {"CLIP", "AUDIO", "FOLDER"}},
        // The audio tracks of a clip.
        {"CLIP", {"AUDIOSTREAM"}},
    };
    return rules;
}

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

VantleClipFormat hdFormat() {
    // The buffer size is 1920 * 1080 * 4 = 8294400 bytes, so new dimensions need a new size too.
    VantleClipFormat format(1920, 1080, 30, 3, 8294400ul, 23.976f, 1.0f,
                            VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "dpx", "xmp",
                            "<x:xmpmeta a=\"1\"/>");
    format.setColourSpace("rec709");
    return format;
}

}  // namespace

NodeTree::NodeTree() {
    const VantleClipFormat none;
    // The empty parent marks the root: add then links nothing and notes no change.
    _rootId = add("", "root", "Root", 0, "ROOT", none).id;
    add("root", "proj", "Project", 0, "PROJECT", none);
    add("proj", "lib 1", "Library one", 0, "LIBRARY", none);
    // The reference stays good while further nodes are added, because the map owns the nodes
    // through pointers.
    Node& clip = add("lib 1", kFixtureClip, "Clip One", 1, "CLIP", hdFormat());
    allocateFrames(clip.id, 3, clip.format);
    clip.paths = {"/media/clip 1/f1.dpx", "/media/clip 1/f2.dpx", "/media/clip 1/f3.dpx"};
    // The BLOB text is itself a stream of name, byte count and value, so an edit has to keep the
    // counts right: xml takes 3 bytes and VERSION_MAJOR follows straight after it.
    clip.metadata = {{"BLOB", "FORMAT 3 xmlVERSION_MAJOR 1 1VERSION_MINOR 1 0DATA 4 blob"},
                     {"XML", "<meta a=\"1\"/>"}};
    clip.streamId = "stream-1";
    // These IDs hold a quote, a backslash and a comma, and the name a two-byte UTF-8 letter, so
    // the plain fixture already exercises quoting and splitting.
    add("lib 1", "clip\"2\\x", "Caf\xc3\xa9", 1, "CLIP", hdFormat());
    add("lib 1", "a,b", "Comma", 0, "FOLDER", none);
    add("proj", "reel", "Reel", 0, "REEL", none);

    _groups = {{"Linux boxes", 2, {"stone1", "stone2"}}, {"Macs", 4, {}}};
    _hostRules = {{"stone1", "/mnt/media", "mac1", "/Volumes/media"},
                  {"stone1", "/mnt", "stone2", "/net/stone1"}};
    _osTypeRules = {{"Linux", "/mnt", "MacOSX", "/Volumes"}};
}

// Returns the bytes of each demo frame by frame ID; the tree itself keeps only the IDs and paths.
std::map<std::string, std::string> NodeTree::addDemo() {
    constexpr int kWidth = 16, kHeight = 8, kFrames = 4;
    const VantleClipFormat none;
    add(_rootId, "demo", "Demo project", 0, "PROJECT", none);
    add("demo", "demo-library", "Demo library", 0, "LIBRARY", none);
    add("demo-library", "demo-reel", "Demo reel", 0, "REEL", none);

    const VantleClipFormat rgb(kWidth, kHeight, 24, 3, kWidth * kHeight * 3ul, 25.0f, 1.0f,
                               VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "rgb", nullptr, nullptr);
    Node& shot = add("demo-reel", "shot-010", "Shot 010", 1, "CLIP", rgb);
    // Has to precede the loop, which reads shot.frames[f] for the same kFrames.
    allocateFrames(shot.id, kFrames, rgb);
    shot.metadata = {{"XML", "<shot scene=\"12\" take=\"3\"/>"}};
    // A gradient that tells the frames apart by their blue.
    std::map<std::string, std::string> content;
    for (int f = 0; f < kFrames; ++f) {
        shot.paths.push_back("/media/demo/shot-010/" + std::to_string(f + 1) + ".rgb");
        std::string& pixels = content[shot.frames[f]];
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // The factors keep each byte below 256: x reaches 15 * 16 = 240, y 7 * 32 = 224
                // and the frame 3 * 64 = 192. A larger width, height or frame count would wrap.
                pixels += static_cast<char>(x * 16);
                pixels += static_cast<char>(y * 32);
                pixels += static_cast<char>(f * 64);
            }
        }
    }

    const VantleClipFormat audio(1, 1, 16, 2, 192000ul, 25.0f, 1.0f,
                                 VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "zkaudio_int16",
                                 nullptr, nullptr);
    Node& sound = add("demo-reel", "shot-010-audio", "Shot 010 audio", 1, "AUDIO", audio);
    // One path makes one frame, so frames[0] exists below.
    setFramePaths(sound.id, {"/media/demo/shot-010/sound.wav"}, audio);
    // Its one frame: 16-bit little-endian stereo samples of a triangle wave, 100 samples
    // from the bottom to the top.
    std::string& samples = content[sound.frames[0]];
    // Each pass adds one sample for two channels, 4 bytes, so a buffer size that is a multiple of
    // 4 is filled exactly.
    for (std::size_t i = 0; samples.size() < audio.frameBufferSize(); ++i) {
        const std::size_t step = i % 200;
        // Step 0 gives -30000, step 100 gives 30000 and step 199 is back at -29400, so the periods
        // join without a jump and the values fit 16 bits.
        const int value = static_cast<int>(step < 100 ? step : 200 - step) * 600 - 30000;
        for (int channel = 0; channel < 2; ++channel) {
            // Low byte first: -30000 is 0x8ad0 in 16 bits and goes out as d0, 8a.
            samples += static_cast<char>(value & 0xff);
            samples += static_cast<char>((value >> 8) & 0xff);
        }
    }
    return content;
}

void NodeTree::grow(std::size_t total) {
    // `total` includes the nodes already there. The comparison keeps the unsigned subtraction from
    // wrapping when the tree is large enough already.
    const std::size_t count = total > _nodes.size() ? total - _nodes.size() : 0;
    for (std::size_t k = 0; k < count; ++k) {
        // Ten children to a folder: g1 to g10 hang under g0, g11 to g20 under g1. A parent's
        // number is lower than its child's, so it exists by the time add looks it up.
        const std::string parent = k == 0 ? "proj" : "g" + std::to_string((k - 1) / 10);
        const std::string id = "g" + std::to_string(k);
        const std::string name = "Node " + std::to_string(k);
        // The first child of node k has the number 10k + 1. If that number will be made, k has to
        // be a folder, otherwise it is a leaf clip: with a count of 12, g0 and g1 are folders and
        // g2 to g11 clips.
        if (10 * k + 1 < count) {
            add(parent, id, name, 0, "FOLDER", VantleClipFormat());
            continue;
        }
        Node& clip = add(parent, id, name, 1, "CLIP", hdFormat());
        allocateFrames(id, 2, clip.format);
        clip.paths = {"/media/" + id + "/f1.dpx", "/media/" + id + "/f2.dpx"};
    }
}

// A depth of 3 nests c1 under reel, c2 under c1 and c3 under c2; a depth of 0 adds nothing.
void NodeTree::addChain(std::size_t depth) {
    std::string parent = "reel";
    for (std::size_t k = 1; k <= depth; ++k) {
        const std::string id = "c" + std::to_string(k);
        add(parent, id, "Chain " + std::to_string(k), 0, "FOLDER", VantleClipFormat());
        parent = id;
    }
}

// Asks neither the creation rules nor whether the ID is taken; both are for the caller to settle.
Node& NodeTree::add(const std::string& parent, std::string id, const std::string& name, int type,
                    const std::string& typeText, const VantleClipFormat& format) {
    auto node = std::make_unique<Node>();
    node->id = std::move(id);
    node->name = name;
    node->type = type;
    node->serverType = serverTypeOf(typeText);
    node->typeText = typeText;
    node->parent = parent;
    node->format = format;
    // Done before the map takes the node: an unknown parent throws here, and the tree stays as it
    // was.
    if (!parent.empty())
        get(parent).children.push_back(node->id);
    // `node` is empty after the move, so the reference to the heap object is taken first.
    Node& added = *node;
    _nodes[added.id] = std::move(node);
    if (!parent.empty())
        changed(parent, "ChildAdded", {{"Child", added.id}});
    return added;
}

void NodeTree::changed(const std::string& node, const char* type,
                       std::vector<std::pair<std::string, std::string>> details) {
    // Puts the Node pair ahead of the caller's details, so a change names its node first.
    details.insert(details.begin(), {"Node", node});
    _changes.push_back({node, type, std::move(details)});
}

std::vector<NodeChange> NodeTree::takeChanges() {
    std::vector<NodeChange> changes;
    // The swap empties the queue, so each change is handed out once. Those noted while the fixture
    // was built are in it too.
    changes.swap(_changes);
    return changes;
}

const Node* NodeTree::find(const std::string& id) const {
    const auto found = _nodes.find(id);
    return found != _nodes.end() ? found->second.get() : nullptr;
}

const Node& NodeTree::get(const std::string& id) const {
    const Node* node = find(id);
    if (node == nullptr)
        fail("Unknown node: '" + id + "'");
    return *node;
}

Node& NodeTree::get(const std::string& id) {
    return const_cast<Node&>(static_cast<const NodeTree&>(*this).get(id));
}

// The counter only goes up, so two nodes of one name still get different IDs: at 5, the name Shot
// gives n5:Shot.
std::string NodeTree::nextNodeId(const std::string& name) {
    return "n" + std::to_string(_nextNode++) + ":" + name;
}

// An unknown parent throws from get and does not count as a plain no.
bool NodeTree::canCreate(const std::string& parent, const std::string& typeText) const {
    const auto rule = creationRules().find(get(parent).typeText);
    return rule != creationRules().end() && rule->second.count(typeText) != 0;
}

std::string NodeTree::create(const std::string& parent, const std::string& name, int type,
                             const std::string& typeText, const VantleClipFormat& format) {
    if (!canCreate(parent, typeText))
        fail("Cannot create a " + typeText + " under '" + parent + "'");
    return add(parent, nextNodeId(name), name, type, typeText, format).id;
}

std::string NodeTree::rename(const std::string& id, const std::string& name) {
    if (id == _rootId)
        fail("The root cannot be renamed");
    Node& node = get(id);
    // The ID is the map key, so the node leaves the map and returns under its new one. `node`
    // stays valid meanwhile because `owned` holds the object.
    auto owned = std::move(_nodes[id]);
    _nodes.erase(id);
    node.id = nextNodeId(name);
    node.name = name;
    std::vector<std::string>& siblings = get(node.parent).children;
    // Replacing in place keeps the node's position among its siblings. The children then need the
    // new ID, as their link is text.
    std::replace(siblings.begin(), siblings.end(), id, node.id);
    for (const std::string& child : node.children)
        get(child).parent = node.id;
    _nodes[node.id] = std::move(owned);
    // Noted under the old ID, the one known until now; NewId carries its successor.
    changed(id, "Renamed", {{"NewId", node.id}, {"Displ", name}});
    return node.id;
}

void NodeTree::destroy(const std::string& id) {
    if (id == _rootId)
        fail("The root cannot be destroyed");
    const Node& node = get(id);
    // A copy, because each inner call removes its child from node.children.
    const std::vector<std::string> children = node.children;
    for (const std::string& child : children)
        destroy(child);
    // Copied too, since the erase frees `node` and the last change still needs the parent. Changes
    // come deepest first: for a folder F with a clip C, Destroyed for C, ChildRemoved for F,
    // Destroyed for F, then ChildRemoved for F's parent.
    const std::string parent = node.parent;
    std::vector<std::string>& siblings = get(parent).children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    _nodes.erase(id);
    changed(id, "Destroyed");
    changed(parent, "ChildRemoved", {{"Child", id}});
}

std::string NodeTree::duplicate(const std::string& parent, const std::string& id,
                                const std::string& name) {
    const Node& source = get(id);
    if (!canCreate(parent, source.typeText))
        fail("Cannot create a " + source.typeText + " under '" + parent + "'");
    // Climbs from the target to the root, whose empty parent finds no node and ends the loop. A
    // hit means that the target lies within the source, and the copy would become part of what is
    // copied.
    for (const Node* above = &get(parent); above != nullptr; above = find(above->parent)) {
        if (above->id == id)
            fail("Cannot copy '" + id + "' into itself");
    }
    // Works on a snapshot of the source, as add changes child lists. Descendants go under the
    // copy, not under `parent`, so the last child of `parent` is the top of the copy.
    copyUnder(Node(source), parent, name);
    return get(parent).children.back();
}

void NodeTree::copyUnder(const Node& source, const std::string& parent, const std::string& name) {
    Node& copy = add(parent, nextNodeId(name), name, source.type, source.typeText, source.format);
    copy.paths = source.paths;
    copy.metadata = source.metadata;
    copy.streamId = source.streamId;
    // The copy gets as many frames as the source but under new IDs, so no frame ID belongs to
    // both.
    for (std::size_t i = 0; i < source.frames.size(); ++i)
        copy.frames.push_back("fr_" + std::to_string(_nextFrame++));
    const std::string copyId = copy.id;
    // Descendants keep their names and get new IDs; only the top takes the name that was asked
    // for.
    for (const std::string& child : source.children) {
        const Node childCopy = get(child);
        copyUnder(childCopy, copyId, childCopy.name);
    }
}

std::vector<std::string> NodeTree::allocateFrames(const std::string& clip, int count,
                                                  const VantleClipFormat& format) {
    Node& node = get(clip);
    // The demo's AUDIO node has type 1 as well, so it passes as a clip here and in setFramePaths.
    if (node.type != 1)
        fail("Not a clip: '" + clip + "'");
    // Both 0 and 100000 are accepted; 0 adds no frame but still replaces the format and notes a
    // change.
    if (count < 0 || count > 100000)
        fail("Invalid frame count: " + std::to_string(count));
    node.format = format;
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back("fr_" + std::to_string(_nextFrame++));
    // New frames go behind the old ones: with 3 present and a count of 2, the change reports 5
    // while the caller gets just the 2 new IDs.
    node.frames.insert(node.frames.end(), frames.begin(), frames.end());
    changed(clip, "FramesChanged", {{"NumFrames", std::to_string(node.frames.size())}});
    return frames;
}

void NodeTree::setFramePaths(const std::string& clip, const std::vector<std::string>& paths,
                             const VantleClipFormat& format) {
    Node& node = get(clip);
    if (node.type != 1)
        fail("Not a clip: '" + clip + "'");
    node.paths = paths;
    node.format = format;
    // Frames are added up to the number of paths but not taken away: 3 frames with 5 paths become
    // 5, and 3 frames with 1 path stay 3.
    while (node.frames.size() < paths.size())
        node.frames.push_back("fr_" + std::to_string(_nextFrame++));
    changed(clip, "FramesChanged", {{"NumFrames", std::to_string(node.frames.size())}});
}

void NodeTree::setMetaData(const std::string& id, const std::string& stream,
                           const std::string& metadata) {
    if (stream.empty())
        fail("No metadata stream given");
    get(id).metadata[stream] = metadata;
    // Reached only if get found the node, so an unknown ID notes no change.
    changed(id, "MetaDataChanged", {{"Stream", stream}});
}

void NodeTree::addSeededClip(const std::string& id, int frames, std::size_t bytes) {
    // Refused first, because add would put the new clip in place of the node that holds this ID.
    if (find(id) != nullptr)
        fail("Node '" + id + "' exists");
    VantleClipFormat format = hdFormat();
    format.setFrameBufferSize(bytes);
    Node& clip = add("lib 1", id, id, 1, "CLIP", format);
    allocateFrames(clip.id, frames, format);
    for (int k = 1; k <= frames; ++k)
        clip.paths.push_back("/media/" + id + "/f" + std::to_string(k) + ".dpx");
}

std::string NodeTree::translate(const std::string& path, const std::string& source,
                                const std::string& destination) const {
    // The first rule that fits both hosts and the start of the path wins, so a longer prefix has
    // to stand before a shorter one for the same hosts. From stone1 to mac1, /mnt/media/a becomes
    // /Volumes/media/a; with no fitting rule the path comes back unchanged.
    for (const HostRule& rule : _hostRules) {
        if (rule.srcHost == source && rule.dstHost == destination &&
            path.compare(0, rule.srcPath.size(), rule.srcPath) == 0)
            return rule.dstPath + path.substr(rule.srcPath.size());
    }
    return path;
}

}  // namespace Vantle::test
