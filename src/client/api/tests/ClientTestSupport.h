// Fixtures of the tests of discovery, the resolver and connections: a network.cfg of the
// test's own (discovery on the test server's port), registered settings changed for one
// test, an observer that records what discovery tells, and what was posted. Bounded
// waits are the thread tests' eventually().
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoMsgTestSupport.h"
#include "CoMulticast.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "TempDir.h"
#include "ThreadTestSupport.h"
#include "discovery/VantleMulticastClient.h"
#include "discovery/VantleMulticastProtocol.h"
#include "discovery/VantleResolver.h"
#include "envVar.h"

namespace Vantle::test {

// What was posted with `part` in its text, in order.
inline std::vector<std::string> messagesWith(const CollectingRouter& router,
                                             const std::string& part) {
    std::vector<std::string> found;
    for (const CoMsg::Msg& msg : router.msgs()) {
        const std::string text = msg.text();
        if (text.find(part) != std::string::npos)
            found.push_back(text);
    }
    return found;
}

// Registered settings changed by name for one test; the old values come back when it goes.
class Settings {
public:
    Settings() = default;
    ~Settings() {
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it)
            apply(it->first, it->second);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    void set(const char* name, const std::string& value) {
        EnvVarRegistryImp* registry = EnvVarRegistryImp::getInstance();
        const std::vector<int> found = registry->search(name, EnvVarRegistryImp::NAME_FIELD, true);
        ASSERT_FALSE(found.empty()) << name << " is not registered";
        char old[EnvVarRegistryImp::kFieldBufferSize] = "";
        registry->getEnvVar(found[0])->getValueStr(old, sizeof old);
        _saved.emplace_back(name, old);
        apply(name, value);
    }
    void set(const char* name, int value) { set(name, std::to_string(value)); }

private:
    static void apply(const std::string& name, const std::string& value) {
        EnvVarRegistryImp::getInstance()->withMatches(
            name.c_str(), EnvVarRegistryImp::NAME_FIELD, true, [&](BaseRegEnvVar* var) {
                switch (var->getType()) {
                    case 2:
                        var->dynSetValue(value == "true" || value == "1");
                        break;
                    case 3:
                        var->dynSetValue(std::atoi(value.c_str()));
                        break;
                    default:
                        var->dynSetValue(value);
                        break;
                }
            });
    }

    std::vector<std::pair<std::string, std::string>> _saved;
};

// The network layer with a network.cfg of the test's own. The discovery client made
// during the test goes with it, and so does what the resolver's memory learned.
class ClientNetwork {
public:
    // `sections` is appended to the file ("[Filtering]\nAccept=...\n").
    explicit ClientNetwork(unsigned discoveryPort = 0, const std::string& sections = "") {
        setenv("ZK_NETWORK_CFG_FILE", _dir.file("network.cfg").c_str(), 1);
        configure(discoveryPort, sections);
        CoNetwork::init();
        forgetFailures();
    }
    ~ClientNetwork() {
        VantleMulticastClient::stop();
        forgetFailures();
        CoNetwork::uninit();
    }

    // What earlier connections learned must not make this test skip an address.
    static void forgetFailures() {
        if (UnresolvableCache* cache = UnresolvableCache::existing())
            cache->forgetAll();
    }
    ClientNetwork(const ClientNetwork&) = delete;
    ClientNetwork& operator=(const ClientNetwork&) = delete;

    // Rewrites the file; the next query reads it.
    void configure(unsigned discoveryPort, const std::string& sections = "") {
        std::string text = "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n";
        if (discoveryPort != 0)
            text += "[SelfDiscovery]\nPort=" + std::to_string(discoveryPort) + "\n";
        _dir.write("network.cfg", text + sections);
        CoNetworkConfig::getInstance().reset(false);
    }

    const TempDir& dir() const { return _dir; }

private:
    TempDir _dir;
};

// The environment of a test server: a network.cfg of its own beside the test's.
inline std::vector<std::string> serverEnvironment(const ClientNetwork& network) {
    return {"ZK_NETWORK_CFG_FILE=" + network.dir().file("server.cfg")};
}

// What discovery told, in order; safe to read while the discovery thread tells more.
class RecordingObserver : public VantleMulticastClient::Observer {
public:
    struct Event {
        VantleMulticastClient::Observer::Event event;
        std::string storageId;
        std::string displayName;
    };

    void notify(VantleMulticastClient::Observer::Event event,
                const VantleDaemonInfo& info) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back({event, info.getStorageId(), info.getDisplayName()});
        _changed.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }

    // How many events of that kind named that storage ID.
    int count(VantleMulticastClient::Observer::Event event, const std::string& storageId) const {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (const Event& e : _events)
            n += e.event == event && e.storageId == storageId ? 1 : 0;
        return n;
    }

    // Waits, at most `ms`, until `done` holds for the events.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, int ms = 10000) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return done(_events); });
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Event> _events;
};

// Discovery's news of servers, heard from before discovery starts (making one starts it,
// on the network.cfg as it stands). The table holds a server before its observers are told
// of it, so a test that sets what that news resets (the resolver's memory of addresses that
// failed) sets it once heard() is true.
class DiscoveryNews {
public:
    DiscoveryNews() { VantleMulticastClient::addObserver(&_heard); }
    ~DiscoveryNews() { VantleMulticastClient::removeObserver(&_heard); }
    DiscoveryNews(const DiscoveryNews&) = delete;
    DiscoveryNews& operator=(const DiscoveryNews&) = delete;

    // Waits, at most `ms`, until each observer has been told that each of these storage IDs
    // was added, as often as it is named here (once per claim).
    bool heard(const std::vector<std::string>& storageIds, int ms = 10000) {
        const bool told = _heard.waitFor(
            [&](const std::vector<RecordingObserver::Event>& events) {
                for (const std::string& id : storageIds) {
                    const auto added = [&id](const RecordingObserver::Event& e) {
                        return e.event == VantleMulticastClient::Observer::ADDED &&
                               e.storageId == id;
                    };
                    if (std::count_if(events.begin(), events.end(), added) <
                        std::count(storageIds.begin(), storageIds.end(), id))
                        return false;
                }
                return true;
            },
            ms);
        // The observers are told one after the other under one lock, which a removal
        // takes: once this one is removed, the others have been told too.
        VantleMulticastClient::removeObserver(&_heard);
        return told;
    }

private:
    RecordingObserver _heard;
};

// Registers an observer for one scope.
class ObserverRegistration {
public:
    explicit ObserverRegistration(VantleMulticastClient::Observer* observer) : _observer(observer) {
        VantleMulticastClient::addObserver(observer);
    }
    ~ObserverRegistration() { VantleMulticastClient::removeObserver(_observer); }
    ObserverRegistration(const ObserverRegistration&) = delete;
    ObserverRegistration& operator=(const ObserverRegistration&) = delete;

private:
    VantleMulticastClient::Observer* _observer;
};

constexpr const char* kGroup = "224.0.0.1";

// A description of a server on another host.
inline VantleDaemonInfo remoteServer(const char* storageId, const char* displayName,
                                     const char* address = "10.9.9.9") {
    VantleDaemonInfo info;
    info.setMetadataIP(0, address);
    info.setDataIP(0, address);
    info.setDisplayName(displayName);
    info.setDatabase("PELIX");
    info.setNodePort(7549);
    info.setStorageId(storageId);
    return info;
}

// Sends discovery datagrams to the group from `from`: 127.0.0.1, as a server of this
// host does, or another address of lo (127.0.0.2 and up), which the client takes for
// another host.
class Announcer {
public:
    explicit Announcer(unsigned port, const char* from = "127.0.0.1")
        : _socket(port, kGroup, from) {
        _socket.setLoopback(true);
        _socket.bind(true);
    }
    void send(const std::string& datagram) { _socket.send(datagram.data(), datagram.size()); }
    void send(VantleMulticastProtocol::RequestType type, const VantleDaemonInfo& info) {
        send(VantleMulticastProtocol::create(type, info.toAttrStream()));
    }

private:
    CoMulticast _socket;
};

// The known servers, copied.
inline std::vector<VantleDaemonInfo> knownServers() {
    std::vector<VantleDaemonInfo> list;
    if (VantleMulticastClient* discovery = VantleMulticastClient::_getInstance(false))
        discovery->getServers(&list, nullptr, nullptr, 0);
    return list;
}

inline bool knows(const std::string& storageId) {
    for (const VantleDaemonInfo& info : knownServers()) {
        if (storageId == info.getStorageId())
            return true;
    }
    return false;
}

}  // namespace Vantle::test
