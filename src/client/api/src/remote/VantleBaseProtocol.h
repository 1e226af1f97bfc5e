// The parameter texts and reply readers of the server-level methods (path translation,
// the lists of translation rules, event registration), apart from any connection, with
// the records those lists are read into. Every failure is a CoException whose text
// becomes the caller's last error; a reader that throws has not touched its outputs.
//
// Stateless: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleStrList.h"

// One group of hosts that share their path translations.
struct VantlePathTranslationGroup {
    std::string name;
    int osType = 0;  // a VantleOS::OsType number
    std::vector<std::string> hosts;
};

// A path prefix of one host that reads as another on another host.
struct VantleHostTranslation {
    std::string srcHost;
    std::string srcPath;
    std::string dstHost;
    std::string dstPath;
};

// The same between operating-system types, named as the server names them.
struct VantleOsTypeTranslation {
    std::string srcType;
    std::string srcPath;
    std::string dstType;
    std::string dstPath;
};

// The key of a node-event subscription: the node and, optionally, the format and the
// metadata the events should carry. Ordered by node ID, then format, then metadata.
struct VantleEventSubject {
    VantleNodeId nodeId;
    std::string format;
    std::string metadata;

    bool operator<(const VantleEventSubject& other) const;
    bool operator==(const VantleEventSubject& other) const;
};

namespace VantleBaseProtocol {

// Hosts and paths travel quoted; an absent or empty host throws "Invalid source host
// name given" or "Invalid destination host name given" (the source first), and a path
// that no field can carry (one holding a comma) throws.
std::string translatePathsParams(const VantleStrList& paths, const char* sourceHost,
                                 const char* destinationHost, VantleOS::OsType sourceType,
                                 VantleOS::OsType destinationType);
// The translated paths, appended; a reply holding a NUL byte throws "Invalid path list".
void readTranslatedPaths(const std::string& reply, VantleStrList& out);

// The three rule lists: a count ("numGroups", "numHostTranslations",
// "numOsTypeTranslations"; absent means none) and one record per index "0", "1", ....
// A malformed stream, a count that is no number or more than the records present, or a
// missing index throws "Invalid translation group list", "Invalid host translation list"
// or "Invalid OS type translation list".
void readTranslationGroups(const std::string& reply,
                           std::vector<VantlePathTranslationGroup>& groups);
void readHostTranslations(const std::string& reply,
                          std::vector<VantleHostTranslation>& translations);
void readOsTypeTranslations(const std::string& reply,
                            std::vector<VantleOsTypeTranslation>& translations);

// "Port", "Connection", "Subject", then "Fmt" and "Meta" when not empty.
std::string registerEventsParams(unsigned port, int connection, const VantleEventSubject& subject);
// "Port", "Connection", "Subject".
std::string unregisterEventsParams(unsigned port, int connection, const VantleNodeId& node);

}  // namespace VantleBaseProtocol
