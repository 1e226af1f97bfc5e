/*
 * Builds the descriptions a test server gives out (its own, those of simulated servers and those
 * that appear in the daemon list alone) together with the node tree. The constructor makes one
 * description from the options and derives the others by copying it. The bound ports come later:
 * setNodePort() and setFramePort() put them into the descriptions. The daemon list text is cached
 * and rebuilt by those two and by addServer(), so it is empty until one of them has run.
 */
#include "TestServerState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "CoIoTcpDescriptor.h"
#include "discovery/VantleMulticastProtocol.h"

namespace Vantle::test {

namespace {

// The IPv4 address `offset` places after `first`; another text as it is.
std::string nthAddress(const std::string& first, int offset) {
    in_addr address{};
    if (::inet_pton(AF_INET, first.c_str(), &address) != 1)
        return first;
    address.s_addr = htonl(ntohl(address.s_addr) + static_cast<uint32_t>(offset));
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

TestServerState::TestServerState(const TestServerOptions& options)
    : _describedNodePort(options.describedNodePort),
      _describedFramePort(options.describedFramePort) {
    const std::string pid = std::to_string(getpid());
    VantleDaemonInfo self;
    // Frames go to the data addresses: the metadata ones unless --data-address names one.
    const bool dataElsewhere = !options.dataAddress.empty();
    self.setMetadataIP(0, options.address.c_str());
    self.setDataIP(0, dataElsewhere ? options.dataAddress.c_str() : options.address.c_str());
    // Index 0 holds the main address, so the extra ones start at 1. With --data-address they
    // become metadata addresses only.
    for (size_t i = 0; i < options.extraAddresses.size(); ++i) {
        self.setMetadataIP(static_cast<unsigned>(i + 1), options.extraAddresses[i].c_str());
        if (!dataElsewhere)
            self.setDataIP(static_cast<unsigned>(i + 1), options.extraAddresses[i].c_str());
    }
    self.setHostName(options.hostName.empty() ? CoIoTcpDescriptor::getHostName().c_str()
                                              : options.hostName.c_str());
    self.setDisplayName(options.displayName.empty() ? ("Test server " + pid).c_str()
                                                    : options.displayName.c_str());
    self.setOsType(VantleOS::OS_TYPE_LINUX);
    self.setDatabase(options.database.c_str());
    self.setFramePort(options.framePort);
    self.versionMajor = options.version[0];
    self.versionMinor = options.version[1];
    self.versionMaint = options.version[2];
    self.versionBuild = options.version[3];
    self.setProduct("Vantle test server");
    self.setVendor("Vantle");
    self.setProductVersionMajorNumber(1);
    self.setProductVersionString("1.0.0");
    self.setProductBuildNumber(1);
    // TestServer::restart() repeats this default, and the display name's, with the first process's
    // ID. Changing the text in one place alone would give a restarted server a new identity.
    self.setStorageId(options.storageId.empty() ? ("vts-" + pid).c_str()
                                                : options.storageId.c_str());
    self.setHostUUID(options.hostUUID.c_str());
    _servers.push_back(self);
    _tree.grow(static_cast<size_t>(options.generateNodes));
    _tree.addChain(static_cast<size_t>(options.chainDepth));
    for (const FrameOptions::SeededClip& clip : options.frames.seededClips)
        _tree.addSeededClip(clip.id, clip.frames, clip.bytes);

    _servers.reserve(static_cast<size_t>(options.simulateServers) + 1);
    for (int i = 0; i < options.simulateServers; ++i) {
        char suffix[32];
        // Storage ID "S" gives "S-0000", "S-0001" and so on; from 10000 the number just grows
        // longer.
        std::snprintf(suffix, sizeof suffix, "-%04d", i);
        VantleDaemonInfo simulated = self;
        simulated.setStorageId((std::string(self.getStorageId()) + suffix).c_str());
        simulated.setDisplayName((std::string(self.getDisplayName()) + suffix).c_str());
        if (!options.simulateAddress.empty()) {
            const std::string address = nthAddress(options.simulateAddress, i);
            simulated.setMetadataIP(0, address.c_str());
            simulated.setDataIP(0, address.c_str());
        }
        _servers.push_back(simulated);
    }

    for (const auto& listed : options.listedServers) {
        VantleDaemonInfo other = self;
        other.setStorageId(listed.first.c_str());
        other.setDisplayName(("Listed " + listed.first).c_str());
        // The copy starts with this server's addresses, extra ones included, which a listed server
        // must not name.
        other.resetIPs();
        other.setMetadataIP(0, listed.second.c_str());
        other.setDataIP(0, listed.second.c_str());
        _listedOnly.push_back(other);
    }

    if (options.demo)
        _demoFrames = _tree.addDemo();
    // The tree a client first sees is no change.
    _tree.takeChanges();
}

VantleDaemonInfo TestServerState::describedAt(const VantleDaemonInfo& info,
                                              const std::string& address) {
    if (!info.listsAddress(address.c_str()))
        return info;
    VantleDaemonInfo moved = info;
    // The metadata and the data addresses get the same treatment through pointers to their getter
    // and setter. An address found in only one of the lists leaves the other in its order.
    for (auto [get, set] :
         {std::make_pair(&VantleDaemonInfo::getMetadataIP, &VantleDaemonInfo::setMetadataIP),
          std::make_pair(&VantleDaemonInfo::getDataIP, &VantleDaemonInfo::setDataIP)}) {
        std::vector<std::string> order;
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*get)(i)[0] != '\0'; ++i)
            order.emplace_back((info.*get)(i));
        auto at = std::find(order.begin(), order.end(), address);
        if (at == order.end())
            continue;
        // Moves the address to the front and shifts those before it by one: A, B, C asked at C
        // becomes C, A, B, where a swap would give C, B, A.
        std::rotate(order.begin(), at, at + 1);
        for (unsigned i = 0; i < order.size(); ++i)
            (moved.*set)(i, order[i].c_str());
    }
    return moved;
}

void TestServerState::encodeList() {
    std::vector<VantleDaemonInfo> all = _servers;
    all.insert(all.end(), _listedOnly.begin(), _listedOnly.end());
    VantleMulticastProtocol::encode(all, _daemonList);
}

void TestServerState::addServer(const VantleDaemonInfo& server) {
    // push_back() may move the elements, so references from self() or servers() must not be kept
    // across this call.
    _servers.push_back(server);
    encodeList();
}

void TestServerState::setNodePort(int port) {
    for (auto* list : {&_servers, &_listedOnly}) {
        // A described port other than 0 wins: 40001 described and 35000 bound gives 40001. Servers
        // added before this call are changed too.
        for (VantleDaemonInfo& server : *list)
            server.setNodePort(_describedNodePort != 0 ? _describedNodePort : port);
    }
    encodeList();
}

void TestServerState::setFramePort(int port) {
    for (auto* list : {&_servers, &_listedOnly}) {
        for (VantleDaemonInfo& server : *list)
            server.setFramePort(_describedFramePort != 0 ? _describedFramePort : port);
    }
    encodeList();
}

}  // namespace Vantle::test
