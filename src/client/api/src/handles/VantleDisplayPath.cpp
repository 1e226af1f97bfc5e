// Finding nodes by their display names.
#include <algorithm>
#include <cstring>
#include <string>

#include "CoFilePath.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"
#include "handles/VantleServerImp.h"

using namespace Vantle;

namespace {

// The longest display path resolved: a longer one is refused rather than cut, which
// would resolve a node above the one meant.
constexpr size_t kMaxDisplayPathLength = 1024;

// The first child of `parent` named `name` into `result`; `found` tells a name that is not
// there from a failure of the server.
bool findChild(const VantleNodeHandle& parent, const char* name, VantleNodeHandle& result,
               bool& failed) {
    failed = true;
    if (name == nullptr)
        return false;
    // A copy: the result may be the parent itself, whose child list goes when it moves.
    const VantleNodeHandle children(parent);
    int count = 0;
    if (!children.getNumChildren(count))
        return false;
    VantleStr childName;
    for (int i = 0; i < count; ++i) {
        if (!children.getChild(i, result) || !result.getDisplayName(childName))
            return false;
        if (std::strcmp(childName.c_str(), name) == 0)
            return true;
    }
    failed = false;
    return false;
}

}  // namespace

bool VantleFindChild(const VantleNodeHandle& parent, const char* name, VantleNodeHandle& result) {
    bool failed = false;
    return findChild(parent, name, result, failed);
}

bool VantleResolveDisplayPath(const VantleServerHandle& server, const char* path,
                              VantleNodeHandle& result) {
    VantleServerImp& imp = VantleHandleAccess::server(server);
    CoFilePath cleaned(std::string(path != nullptr ? path : ""));
    cleaned.clean();
    std::string text;
    cleaned.genericPath(text);
    if (text.size() > kMaxDisplayPathLength) {
        imp.setLastError("Display path longer than " + std::to_string(kMaxDisplayPathLength) +
                         " characters");
        return false;
    }
    if (!server.getRootNode(result))
        return false;
    size_t position = 0;
    while (position < text.size()) {
        if (text[position] == '/')
            ++position;
        const size_t end = std::min(text.find('/', position), text.size());
        const std::string component = text.substr(position, end - position);
        position = end;
        if (component.empty())
            continue;
        bool failed = false;
        if (findChild(result, component.c_str(), result, failed))
            continue;
        // Either the server's reason, or one of our own: an old text would mislead.
        imp.setLastError(failed ? std::string(result.lastError())
                                : "No node named '" + component + "' in '" + text + "'");
        return false;
    }
    return true;
}
