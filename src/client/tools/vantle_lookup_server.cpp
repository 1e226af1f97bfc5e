// Finds a server by its storage ID through discovery and prints its address form, or its
// display name: vantle_lookup_server -s <storage ID> [-N]
//
// The look-up goes through the discovery client itself, as no public operation does: this
// tool is built with the library's internals.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"
#include "types/VantleServerInfoAccess.h"

namespace {

// The servers that discovery knows, and look-ups of one of them. One thread at a time.
class VantleServerList {
    struct Imp {
        std::string lastError;
        std::string database;
        std::string host;
        int port = 0;
        std::vector<VantleDaemonInfo> servers;
    };

public:
    // Null texts are empty; a host (with its port) names a server whose daemon list is
    // merged into the list.
    VantleServerList(const char* database, const char* host, int port)
        : _imp(std::make_unique<Imp>()) {
        _imp->database = database != nullptr ? database : "";
        _imp->host = host != nullptr ? host : "";
        _imp->port = port;
    }
    // A copy starts with an empty list and no error.
    VantleServerList(const VantleServerList& other)
        : VantleServerList(other._imp->database.c_str(), other._imp->host.c_str(),
                           other._imp->port) {}
    VantleServerList& operator=(const VantleServerList& other) {
        if (this != &other)
            _imp = std::move(VantleServerList(other)._imp);
        return *this;
    }

    // Fetches the list anew, sorted.
    bool update(int& count) {
        count = 0;
        return attempt([&] {
            Imp& imp = *_imp;
            const int found = VantleMulticastClient::getInstance()->getServers(
                &imp.servers, imp.database.empty() ? nullptr : imp.database.c_str(),
                imp.host.empty() ? nullptr : imp.host.c_str(), static_cast<unsigned>(imp.port));
            std::sort(imp.servers.begin(), imp.servers.end());
            count = found;
            return true;
        });
    }

    bool getServer(int index, VantleServerInfo& info) {
        const int size = static_cast<int>(_imp->servers.size());
        if (index < 0 || index >= size) {
            _imp->lastError = "Index " + std::to_string(index) + " is out of the bounds 0," +
                              std::to_string(size) + ".";
            return false;
        }
        VantleServerInfoAccess::assign(info, _imp->servers[static_cast<size_t>(index)]);
        return true;
    }

    bool refresh() {
        return attempt([] {
            VantleMulticastClient::getInstance()->refresh(nullptr);
            return true;
        });
    }

    bool resolve(const VantleServerId& id, VantleServerInfo& info) {
        return attempt([&] {
            VantleMulticastClient::Resolution found;
            if (!VantleMulticastClient::getInstance()->lookUp(id, found)) {
                // Two servers claim the storage ID: neither is the answer.
                _imp->lastError = !found.conflict.empty()
                                      ? found.conflict
                                      : std::string("Server not found: ") + id.getId();
                return false;
            }
            VantleServerInfoAccess::assign(info, found.info);
            return true;
        });
    }

    bool resolveStorageId(const char* storageId, VantleServerId& id) {
        VantleServerId wanted;
        wanted.storageId = storageId;
        VantleServerInfo info;
        if (!resolve(wanted, info))
            return false;
        id = info.getId();
        return true;
    }

    const char* getHost() const { return _imp->host.c_str(); }
    int getPort() const { return _imp->port; }
    const char* getLastError() const { return _imp->lastError.c_str(); }

private:
    // Runs a step of the discovery client; its exception becomes the last error.
    template <class Step>
    bool attempt(Step step) {
        try {
            return step();
        } catch (const std::exception& e) {
            _imp->lastError = e.what();
        }
        return false;
    }

    std::unique_ptr<Imp> _imp;
};

}  // namespace

int main(int argc, char** argv) {
    std::string storageId;
    bool displayName = false;
    VantleTool::Tool tool(argc, argv,
                          {"  -s <Storage ID>", " [-N ] show display name (default = show IP:DB)"});
    tool.text('s', storageId).flag('N', displayName).required('s', nullptr);
    return tool.run([&](VantleTool::Session&) {
        VantleServerList list(nullptr, nullptr, 0);
        VantleServerId id;
        id.storageId = storageId.c_str();
        VantleServerInfo info;
        // A failure is this tool's answer, on standard output.
        if (!list.resolve(id, info)) {
            VantleTool::print("%s.\n", list.getLastError());
            return 1;
        }
        VantleTool::print("%s\n", displayName ? info.getDisplayName() : info.getId().getId());
        return 0;
    });
}
