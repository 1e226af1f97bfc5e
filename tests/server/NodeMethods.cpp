/*
 * Answers the calls of the node protocol by looking up a table that pairs a method name with the
 * first version having it and a handler working on the node tree. Registration offers a port those
 * methods its configured version has, all through one dispatch function. For each call, dispatch
 * sends a canned reply if one is configured; otherwise it runs the handler, which returns the
 * reply text or throws. A thrown text becomes the error of the call, and tree changes are posted
 * as events either way. The helpers ahead of the table parse and build the texts of the wire:
 * positional fields, comma lists and sized records.
 */
#include "NodeMethods.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoMsgBuilder.h"
#include "NodePort.h"
#include "PositionalFields.h"
#include "rcAttrList.h"
#include "rcAttrStream.h"
#include "rcParam.h"
#include "types/VantleClipFormatCodec.h"

namespace Vantle::test {

namespace {

// The members stand in order of weight, which atLeast relies on when it compares them one by one.
struct Version {
    int major, minor, maint, build;
};

// The first part that differs decides, and later parts no longer count. Against a wanted
// 2017.1.0.238, version 2017.1.0.144 fails on the fourth part (144 < 238), while 2018.0.0.0 passes
// on the first.
bool atLeast(const int (&version)[4], const Version& first) {
    const int wanted[4] = {first.major, first.minor, first.maint, first.build};
    for (int i = 0; i < 4; ++i) {
        if (version[i] != wanted[i])
            return version[i] > wanted[i];
    }
    // All four parts are equal: the version that introduced a method already has it.
    return true;
}

// Every method exists from these versions on; the others have always been there.
constexpr Version kAlways{0, 0, 0, 0};
// A version here gates a whole method through the table, except kExMetadata, which the
// CreateNodeEx handler checks itself because only two of its fields are newer.
constexpr Version kExNames{2012, 0, 0, 5134};    // GetDisplayNameEx, GetChildrenEx, CreateNodeEx
constexpr Version kExMetadata{2019, 2, 0, 138};  // "Stream" and "Meta" in CreateNodeEx
constexpr Version kClipFormatEx{2017, 1, 0, 238};
constexpr Version kFramesEx{2013, 1, 0, 6115};      // GetFramesEx, AllocateFramesEx
constexpr Version kFramePathsEx{2012, 1, 1, 5758};  // GetFramePathsEx, SetFramePathsEx
constexpr Version kFramePaths{2, 5, 0, 0};
constexpr Version kSetFramePaths{2, 6, 0, 0};
constexpr Version kCanCreateNode{2015, 0, 0, 0};
constexpr Version kDuplicateNode{2017, 0, 0, 144};
constexpr Version kSetMetaData{2, 5, 0, 0};
constexpr Version kStreamId{2007, 1, 0, 0};
constexpr Version kNbReadAheads{2010, 1, 1, 0};

// What a handler sees of the server.
struct Server {
    // References only: a Server is made for a single call in dispatch and must not outlive the
    // port it was made from.
    NodeTree& tree;
    const TestServerOptions& options;
    const TestServerState& state;
};

using Handler = std::function<std::string(Server&, const std::string& value)>;

// Ends the handler from any depth; dispatch catches the exception and sets its text as the error
// text of the call, so the text is what the caller gets to see.
[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

// The one field of a method that takes a whole quoted or plain text.
std::string unquoted(const std::string& value) {
    // The text passes as a C string, so it ends at its first null character.
    return rcParamEscapedStringToString(value.c_str());
}

// Fails only when the lookup itself reports failure; a field reported as found is returned even if
// its value is empty.
std::string required(const rcAttrStream& stream, const char* name) {
    std::string value;
    if (!stream.getStringValue(name, value))
        fail(std::string("Missing parameter: ") + name);
    return value;
}

// The outcome of the lookup is dropped, so a caller cannot tell a missing field from an empty one
// and has to treat both alike.
std::string optional(const rcAttrStream& stream, const char* name) {
    std::string value;
    stream.getStringValue(name, value);
    return value;
}

// Keeps empty items: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Only an entirely
// empty text gives no items, so that an empty list does not turn into a list of one empty name.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> items;
    if (text.empty())
        return items;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        // Without a further separator the count is npos, which makes substr take the rest of the
        // text.
        items.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return items;
        start = end + 1;
    }
}

// The items go in unescaped, separated by single commas; an empty list gives an empty text, which
// split turns back into an empty list.
std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : ",") + items[i];
    return text;
}

// The list form of the "Ex" methods, written by rcAttrList rather than with the bare commas of
// join.
std::string attrList(const std::vector<std::string>& items) {
    rcAttrList<std::string> list;
    list.setValues(items);
    return list.getText();
}

// One attribute as name, byte count and value: "Id" with "n7" gives "Id 2 n7". The count lets a
// value hold spaces or further records, and nothing separates a record from the next one, so it
// must match the value exactly.
std::string record(const std::string& name, const std::string& value) {
    return name + " " + std::to_string(value.size()) + " " + value;
}

// The positional clip format: eleven fields from `first` on.
VantleClipFormat formatFrom(const std::vector<std::string>& f, size_t first) {
    // The vector must reach index first + 10; callers therefore ask positionalFields for first +
    // 11 fields. Text that is not a number counts as 0 in these conversions.
    const auto number = [&](size_t i) { return std::atoi(f[first + i].c_str()); };
    const auto real = [&](size_t i) { return std::strtof(f[first + i].c_str(), nullptr); };
    // The constructor's order is not that of the fields: 6 goes before 5, and 8 before 7. The
    // field order is the one formatText writes, pixel ratio ahead of frame rate and format tag
    // ahead of scan format, so the two functions must change together.
    VantleClipFormat format(number(0), number(1), number(2), number(3),
                            std::strtoul(f[first + 4].c_str(), nullptr, 10), real(6), real(5),
                            static_cast<VantleClipFormat::ScanFormat>(number(8)),
                            f[first + 7].c_str(), f[first + 9].c_str(), f[first + 10].c_str());
    return format;
}

// The plain "GetClipFormat" reply: the metadata goes last, as it is; an empty tag is the
// quoted empty text, as the requests give it, so that it still fills its field.
std::string formatText(const VantleClipFormat& f) {
    char numbers[256];
    // %g keeps six significant digits, so a ratio of 1.7777778 goes out as 1.77778.
    std::snprintf(numbers, sizeof numbers, "%d %d %d %d %lu %g %g ", f.width(), f.height(),
                  f.bitsPerPixel(), f.numChannels(), f.frameBufferSize(),
                  static_cast<double>(f.pixelRatio()), static_cast<double>(f.frameRate()));
    const auto tag = [](const char* text) { return *text == '\0' ? std::string("\"\"") : text; };
    return numbers + tag(f.formatTag()) + " " + std::to_string(f.scanFormat()) + " " +
           tag(f.metaDataTag()) + " " + f.metaData();
}

VantleClipFormat formatFromStream(const std::string& text) {
    VantleClipFormat format;
    clipFormatFromAttrStream(rcAttrStream(text), format);
    return format;
}

// A type text for creation requests that give none.
std::string typeTextOf(int type, const std::string& typeText) {
    // A text given by the request wins over the number; without one, type 1 is a clip and every
    // other number a folder.
    if (!typeText.empty())
        return typeText;
    return type == 1 ? "CLIP" : "FOLDER";
}

// The plain form is one flat list of alternating IDs and names, "n7,abc,n8,def". The extended form
// nests records under the child's index: ID "n7" and name "abc" give an inner text of 7 + 11 = 18
// bytes, hence "0 18 Id 2 n7Displ 3 abc".
std::string children(const Node& node, const NodeTree& tree, bool ex) {
    std::string text;
    for (size_t i = 0; i < node.children.size(); ++i) {
        const Node& child = tree.get(node.children[i]);
        if (ex)
            text += record(std::to_string(i), record("Id", child.id) + record("Displ", child.name));
        else
            text += (i == 0 ? "" : ",") + child.id + "," + child.name;
    }
    return text;
}

// A rule list: its count, then one stream of the four texts of a rule per index.
std::string ruleList(const char* countKey, const std::vector<HostRule>& rules,
                     const std::vector<const char*>& keys) {
    // `keys` must hold four names, in the order source host, source path, destination host,
    // destination path.
    std::string text = record(countKey, std::to_string(rules.size()));
    for (size_t i = 0; i < rules.size(); ++i) {
        const HostRule& rule = rules[i];
        text += record(std::to_string(i),
                       record(keys[0], rule.srcHost) + record(keys[1], rule.srcPath) +
                           record(keys[2], rule.dstHost) + record(keys[3], rule.dstPath));
    }
    return text;
}

// `first` matters only at registration; once a method is registered, dispatch does not look at it
// again.
struct Method {
    const char* name;
    Version first;
    Handler handler;
};

// Builds a fresh table on each call. Both registerAll and handlers() use it, so a method added
// here is offered and answered without a second list to keep in step.
std::vector<Method> methods() {
    using S = Server;
    using V = const std::string&;
    return {
        // Server level.
        {"Ping", kAlways, [](S&, V) { return std::string(); }},
        {"Shutdown", kAlways, [](S&, V) { return std::string(); }},
        {"QueryVersion", kAlways,
         [](S& s, V) {
             // Only the first two of the four version parts go out: 2019.2.0.138 is answered as
             // "2019 2".
             return std::to_string(s.options.version[0]) + " " +
                    std::to_string(s.options.version[1]);
         }},
        {"TranslatePaths", kAlways,
         [](S& s, V value) {
             // Fields 0 and 2 steer the translation and field 4 is the comma list of paths; fields
             // 1 and 3 only hold their places. The reply keeps the paths in the order of the
             // request.
             const std::vector<std::string> f = positionalFields(value, 5);
             std::vector<std::string> paths = split(f[4], ',');
             for (std::string& path : paths)
                 path = s.tree.translate(path, f[0], f[2]);
             return join(paths);
         }},
        {"GetTranslationGroups", kAlways,
         [](S& s, V) {
             const auto& groups = s.tree.groups();
             std::string text = record("numGroups", std::to_string(groups.size()));
             for (size_t i = 0; i < groups.size(); ++i) {
                 // The hosts need no count of their own, as everything after the second item is a
                 // host: group "g" of type 2 with hosts a and b becomes "0 7 g,2,a,b".
                 std::vector<std::string> items = {groups[i].name,
                                                   std::to_string(groups[i].osType)};
                 items.insert(items.end(), groups[i].hosts.begin(), groups[i].hosts.end());
                 text += record(std::to_string(i), join(items));
             }
             return text;
         }},
        {"GetHostTranslations", kAlways,
         [](S& s, V) {
             return ruleList("numHostTranslations", s.tree.hostRules(),
                             {"srcHost", "srcPath", "dstHost", "dstPath"});
         }},
        {"GetOsTypeTranslations", kAlways,
         [](S& s, V) {
             // These rules share the struct of the host rules, their types standing in its host
             // members; only the key names differ on the wire.
             return ruleList("numOsTypeTranslations", s.tree.osTypeRules(),
                             {"srcType", "srcPath", "dstType", "dstPath"});
         }},
        {"RegisterEvents", kAlways,
         [](S& s, V value) {
             // Only checks the request: the three fields must be there and the subject is looked
             // up. After the handler returns, dispatch passes the argument and the caller's
             // address on to the port's events.
             const rcAttrStream in(value);
             required(in, "Port");
             required(in, "Connection");
             s.tree.get(required(in, "Subject"));
             return std::string();
         }},
        {"UnregisterEvents", kAlways,
         [](S&, V value) {
             // The subject is not looked up here, unlike in RegisterEvents, so a node that has
             // since been destroyed does not make the call fail.
             const rcAttrStream in(value);
             required(in, "Port");
             required(in, "Connection");
             required(in, "Subject");
             return std::string();
         }},
        {"GetStorageId", kAlways,
         [](S& s, V) { return std::string(s.state.self().getStorageId()); }},
        {"QueryNodePlugInVendor", kAlways, [](S&, V) { return std::string("Vantle"); }},
        {"QueryNodePlugInProduct", kAlways,
         [](S&, V) { return std::string("Vantle test node plug-in"); }},
        {"QueryNodePlugInVersion", kAlways, [](S&, V) { return std::string("3 12"); }},

        // Tree.
        {"GetRootNode", kAlways, [](S& s, V) { return s.tree.rootId(); }},
        {"GetParentNode", kAlways,
         [](S& s, V value) { return s.tree.get(required(rcAttrStream(value), "Node")).parent; }},
        {"GetChildren", kAlways,
         [](S& s, V value) { return children(s.tree.get(unquoted(value)), s.tree, false); }},
        {"GetChildrenEx", kExNames,
         [](S& s, V value) { return children(s.tree.get(value), s.tree, true); }},
        {"GetNodeType", kAlways,
         [](S& s, V value) {
             const Node& node = s.tree.get(unquoted(value));
             return std::to_string(node.type) + " " + std::to_string(node.serverType);
         }},
        {"GetNodeTypeStr", kAlways,
         [](S& s, V value) { return s.tree.get(unquoted(value)).typeText; }},
        {"GetDisplayName", kAlways, [](S& s, V value) { return s.tree.get(unquoted(value)).name; }},
        {"GetDisplayNameEx", kExNames, [](S& s, V value) { return s.tree.get(value).name; }},
        {"CreateNode", kAlways,
         [](S& s, V value) {
             // Four fields of the node's own, then the eleven of the format from index 4: 4 + 11 =
             // 15.
             const std::vector<std::string> f = positionalFields(value, 15);
             const int type = std::atoi(f[2].c_str());
             return s.tree.create(f[0], f[1], type, typeTextOf(type, f[3]), formatFrom(f, 4));
         }},
        {"CreateNodeEx", kExNames,
         [](S& s, V value) {
             const rcAttrStream in(value);
             const std::string stream = optional(in, "Stream");
             const std::string meta = optional(in, "Meta");
             // The method itself is older than these two fields, so the version is checked again
             // here, and before the node is created, so that a refused request leaves the tree as
             // it was.
             if ((!stream.empty() || !meta.empty()) && !atLeast(s.options.version, kExMetadata))
                 fail("CreateNodeEx: no metadata before protocol 2019.2.0.138");
             const int type = std::atoi(required(in, "Type").c_str());
             const std::string id = s.tree.create(required(in, "Parent"), required(in, "Displ"),
                                                  type, typeTextOf(type, optional(in, "ExType")),
                                                  formatFromStream(required(in, "Fmt")));
             // The metadata needs the ID of the new node, so it follows the creation, and it is
             // stored only under a named stream.
             if (!stream.empty())
                 s.tree.setMetaData(id, stream, unquoted(meta));
             return id;
         }},
        {"CanCreateNode", kCanCreateNode,
         [](S& s, V value) {
             const rcAttrStream in(value);
             // A refusal is a normal reply with the text "FALSE", not an error of the call.
             return std::string(s.tree.canCreate(required(in, "Node"), required(in, "ExtendedType"))
                                    ? "TRUE"
                                    : "FALSE");
         }},
        {"RenameNode", kAlways,
         [](S& s, V value) {
             const rcAttrStream in(value);
             return s.tree.rename(required(in, "Node"), required(in, "Displ"));
         }},
        {"DestroyNode", kAlways,
         [](S& s, V value) {
             s.tree.destroy(unquoted(value));
             return std::string();
         }},
        {"DuplicateNode", kDuplicateNode,
         [](S& s, V value) {
             const rcAttrStream in(value);
             return s.tree.duplicate(required(in, "ParentNodeId"), required(in, "DupeNodeId"),
                                     required(in, "DisplayName"));
         }},

        // Frames and formats.
        {"AllocateFrames", kAlways,
         [](S& s, V value) {
             // The node and the number of frames, then the format from index 2: 2 + 11 = 13
             // fields.
             const std::vector<std::string> f = positionalFields(value, 13);
             return join(s.tree.allocateFrames(f[0], std::atoi(f[1].c_str()), formatFrom(f, 2)));
         }},
        {"AllocateFramesEx", kFramesEx,
         [](S& s, V value) {
             const rcAttrStream in(value);
             return attrList(s.tree.allocateFrames(required(in, "Node"),
                                                   std::atoi(required(in, "NumFrames").c_str()),
                                                   formatFromStream(required(in, "Fmt"))));
         }},
        {"GetFrames", kAlways,
         [](S& s, V value) { return join(s.tree.get(unquoted(value)).frames); }},
        {"GetFramesEx", kFramesEx,
         [](S& s, V value) {
             return attrList(s.tree.get(required(rcAttrStream(value), "Node")).frames);
         }},
        {"GetFramePaths", kFramePaths,
         [](S& s, V value) {
             // Fields 1 and 3 must not be empty, yet the reply does not depend on them: the stored
             // paths are the same for every host.
             const std::vector<std::string> f = positionalFields(value, 4);
             if (f[1].empty() || f[3].empty())
                 fail("GetFramePaths: no host");
             return join(s.tree.get(f[0]).paths);
         }},
        {"GetFramePathsEx", kFramePathsEx,
         [](S& s, V value) {
             const rcAttrStream in(value);
             // Called for the check alone: a request lacking one of these fields fails, but their
             // values do not affect the paths.
             required(in, "HostName");
             required(in, "OSType");
             required(in, "OSVersion");
             return attrList(s.tree.get(required(in, "Parent")).paths);
         }},
        {"SetFramePaths", kSetFramePaths,
         [](S& s, V value) {
             // Field 1 is the comma list of paths, fields 2 to 4 are passed over, and the format
             // starts at index 5: 5 + 11 = 16 fields.
             const std::vector<std::string> f = positionalFields(value, 16);
             s.tree.setFramePaths(f[0], split(f[1], ','), formatFrom(f, 5));
             return std::string();
         }},
        {"SetFramePathsEx", kFramePathsEx,
         [](S& s, V value) {
             const rcAttrStream in(value);
             std::vector<std::string> paths;
             // A list that cannot be read ends the call before the tree is touched.
             if (!rcAttrList<std::string>(required(in, "Paths")).getValues(paths))
                 fail("SetFramePathsEx: invalid path list");
             required(in, "HostName");
             s.tree.setFramePaths(required(in, "Parent"), paths,
                                  formatFromStream(required(in, "Fmt")));
             return std::string();
         }},
        {"GetClipFormat", kAlways,
         [](S& s, V value) { return formatText(s.tree.get(unquoted(value)).format); }},
        {"GetClipFormatEx", kClipFormatEx,
         [](S& s, V value) {
             return clipFormatToAttrStream(s.tree.get(unquoted(value)).format).str();
         }},
        {"GetNbReadAheads", kNbReadAheads,
         [](S& s, V value) {
             // The node is looked up only so that a failing lookup fails the call; the reply is
             // the same for all nodes.
             s.tree.get(unquoted(value));
             return std::string("4");
         }},

        // Metadata and streams.
        {"GetMetaData", kAlways,
         [](S& s, V value) {
             // Only the node and the stream name are used of the four fields. A stream the node
             // lacks is an error, which keeps it apart from a stream that exists with empty
             // content.
             const std::vector<std::string> f = positionalFields(value, 4);
             const Node& node = s.tree.get(f[0]);
             const auto found = node.metadata.find(f[1]);
             if (found == node.metadata.end())
                 fail("No metadata stream '" + f[1] + "'");
             return found->second;
         }},
        {"SetMetaData", kSetMetaData,
         [](S& s, V value) {
             const std::vector<std::string> f = positionalFields(value, 3);
             s.tree.setMetaData(f[0], f[1], f[2]);
             return std::string();
         }},
        {"QueryMetaDataSupport", kAlways,
         [](S& s, V value) {
             std::vector<std::string> streams;
             for (const auto& stream : s.tree.get(unquoted(value)).metadata)
                 streams.push_back(stream.first);
             return join(streams);
         }},
        {"GetStreamId", kStreamId,
         [](S& s, V value) { return s.tree.get(unquoted(value)).streamId; }},
    };
}

// The methods, by name, of this process.
const std::map<std::string, Handler>& handlers() {
    // Built on the first call, which C++ guarantees to happen once even with several threads, and
    // constant afterwards, so lookups need no lock. It holds the methods of all versions, since
    // ports of different versions in one process share it.
    static const std::map<std::string, Handler> table = [] {
        std::map<std::string, Handler> byName;
        // The loop keeps the temporary vector alive until it ends, so the handlers can be moved
        // out of it.
        for (Method& method : methods())
            byName[method.name] = std::move(method.handler);
        return byName;
    }();
    return table;
}

}  // namespace

// A method too new for the port's version is left out altogether rather than refused by its
// handler. At 2017.1.0.144, for instance, DuplicateNode (from 2017.0.0.144) is registered and
// GetClipFormatEx (from 2017.1.0.238) is not.
void NodeMethods::registerAll(NodePort& port) {
    for (const Method& method : methods()) {
        if (atLeast(port._options.version, method.first))
            port.addMethod(method.name, &NodeMethods::dispatch);
    }
}

// The one callback behind all registered methods, which tells them apart by the name in `method`.
// Returns false with the error text set when anything in the try block throws a standard
// exception.
bool NodeMethods::dispatch(void*, const rcMethod& method, const rcParam::Array& args,
                           rcParam& result) {
    // The downcast holds only because registerAll registers this function on a NodePort; it must
    // not be registered on any other kind of context.
    NodePort& port = static_cast<NodePort&>(method.getContext());
    std::string canned;
    // A canned reply goes out before the tree, the purposeful failures or the events are involved,
    // so such a call changes nothing in the tree.
    if (port._options.cannedReply(method.getName(), canned))
        return port.answer(method, result, std::move(canned));
    Server server{port._state.tree(), port._options, port._state};
    // What the call changed is told whether it then succeeded or not.
    struct Changes {
        // Its destructor runs on both ways out of the try block, after the result or the error
        // text has been set. It also covers a handler that changed the tree and then threw.
        NodePort& port;
        ~Changes() {
            // A destructor is noexcept by default, so an exception leaving it would end the
            // process; a failed post is logged instead, and the call keeps its result.
            try {
                port._events.post(port._state.tree().takeChanges());
            } catch (const std::exception& e) {
                CO_MSG_ERROR("The events of a change are lost: %s", e.what());
            }
        }
    } changes{port};
    try {
        const std::string value = args[0].stringValue();
        // Fails the call when its argument contains the text configured for the method. This
        // stands before the handler, so the tree is not changed by a call made to fail.
        const auto failing = port._options.failRequests.find(method.getName());
        if (failing != port._options.failRequests.end() &&
            value.find(failing->second) != std::string::npos)
            fail("Failed on purpose");
        // The lookup finds every registered name, as registration and this map come from the same
        // table.
        std::string reply = handlers().at(method.getName())(server, value);
        const rcConnectionInfo* caller = port.getCurrentConnectionInfo();
        // Reached only when the handler did not throw, so a failed call does not get here. Without
        // connection information the address is passed as empty text.
        port._events.afterCall(method.getName(), value,
                               caller != nullptr ? caller->getIpAddr() : std::string());
        return port.answer(method, result, std::move(reply));
    } catch (const std::exception& e) {
        method.setErrorText(e.what());
        return false;
    }
}

}  // namespace Vantle::test
