#include "CoNetworkLocal.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "CoMsgBuilder.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Prefixes compared against the exports are at most this long; a longer one cannot be
// an exported directory of this host.
constexpr size_t kMaxPrefix = 4095;
// Lines of /etc/exports longer than this are not taken.
constexpr size_t kMaxExportsLine = 64 * 1024;

std::string computerName() {
    std::string name;
    CoNetworkLocal::getHostName(name);
    return name;
}

std::vector<std::string> readExports(const char* file) {
    std::vector<std::string> exports;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxExportsLine)
            continue;
        // A commented-out example ("# /srv/homes  host(rw)", as distributions ship the
        // file) exports nothing.
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#')
            continue;
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        size_t blank = line.find_first_of(" \t", slash + 1);
        if (blank == std::string::npos)
            continue;
        exports.push_back(line.substr(slash, blank - slash));
    }
    return exports;
}

}  // namespace

bool CoNetworkLocal::getUUID(std::string& out) {
    CoNetworkConfig& config = CoNetworkConfig::getInstance();
    if (config.getUUID(out))
        return true;
    // Every login asks: a reason said already (by the configuration itself, or here) is
    // said again only once the file has been read anew.
    std::string reason;
    if (config.untoldLastError(reason))
        CO_MSG_ERROR("%s", reason.c_str());
    return false;
}

bool CoNetworkLocal::getDisplayName(std::string& out) {
    std::string name;
    if (CoNetworkConfig::getInstance().getDisplayName(name) && !name.empty()) {
        out = name;
        return true;
    }
    out = computerName();
    return true;
}

bool CoNetworkLocal::getHostName(std::string& out) {
    ZK_ASSERT(CoNetwork::isInitialized());
    char buffer[128] = "";
    if (gethostname(buffer, sizeof buffer) != 0) {
        CO_MSG_ERROR("Could not retrieve host name: %s",
                     CoNetworkUtil::strerror(CoNetworkUtil::SYSTEM_ERROR).c_str());
        out = "localhost";
        return true;
    }
    buffer[sizeof buffer - 1] = '\0';
    out = buffer;
    return true;
}

bool CoNetworkLocal::removeHostPath(std::string& path) {
    if (path.compare(0, 7, "/hosts/") != 0)
        return false;
    size_t slash = path.find('/', 8);
    if (slash == std::string::npos)
        return false;
    path.erase(0, slash);
    return true;
}

bool CoNetworkLocal::pathPrependHostForExportedDirectory(std::string& path) {
    return pathPrependHostForExportedDirectory(path, "/etc/exports");
}

bool CoNetworkLocal::pathPrependHostForExportedDirectory(std::string& path,
                                                         const char* exportsFile) {
    std::vector<std::string> exports = readExports(exportsFile);
    if (exports.empty())
        return false;
    for (size_t slash = path.find('/', 1); slash != std::string::npos && slash <= kMaxPrefix;
         slash = path.find('/', slash + 1)) {
        for (const std::string& exported : exports) {
            if (path.compare(0, slash, exported) != 0 || exported.size() != slash)
                continue;
            char host[65] = "";
            if (gethostname(host, 64) != 0)
                return false;
            path = "/hosts/" + std::string(host) + path;
            return true;
        }
    }
    return false;
}

}  // namespace Vantle
