#include "zkDsoMgr.h"

#include <cstring>

namespace Vantle {

ZkDsoMgr* ZkDsoMgr::getInstance() {
    // Kept for the life of the process: callers hold on to its modules.
    static ZkDsoMgr* const instance = new ZkDsoMgr;
    return instance;
}

ZkDso* ZkDsoMgr::getDso(const char* pattern) {
    std::lock_guard<std::mutex> guard(_mutex);
    for (const auto& dso : _dsos) {
        const char* name = dso->getDsoName();
        if (pattern == nullptr ? name == nullptr
                               : name != nullptr && std::strstr(name, pattern) != nullptr)
            return dso.get();
    }
    std::unique_ptr<ZkDso> opened = ZkDso::openDso(pattern);
    if (!opened)
        return nullptr;
    _dsos.push_back(std::move(opened));
    return _dsos.back().get();
}

bool ZkDsoMgr::locationInMapLine(const std::string& line, const char* pattern,
                                 std::string& location) {
    if (pattern == nullptr)
        return false;
    const size_t firstSlash = line.find('/');
    const size_t lastSlash = line.rfind('/');
    const size_t at = line.find(pattern);
    if (firstSlash == std::string::npos || at == std::string::npos)
        return false;
    if (at < firstSlash) {
        location = line.substr(firstSlash);
    } else if (at < lastSlash) {
        // A pattern that begins a component cuts the path before the slash in front of
        // it; one that begins at the first slash leaves the root, "".
        const size_t end = at > firstSlash ? at - 1 : firstSlash;
        location = line.substr(firstSlash, end - firstSlash);
    } else {
        location = line.substr(firstSlash, lastSlash - firstSlash);
    }
    return true;
}

}  // namespace Vantle
