#include "remote/VantleEventMonitor.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoThreadMgr.h"
#include "StringUtil.h"
#include "Vantle/VantleDictionary.h"
#include "Vantle/VantleStr.h"
#include "rcAttrStream.h"
#include "rcParam.h"
#include "remote/VantleBaseClientAPI.h"
#include "zkAssert.h"

namespace {

constexpr unsigned kPingTimeoutMs = 5000;
constexpr const char* kNotConfigured = "Vantle client not correctly configured to receive events.";

const Vantle::rcParam::Info kStreamParam[] = {{&Vantle::rcParamString::getType(), "stream"},
                                              {nullptr, nullptr}};

bool traceEvents() {
    static const bool on = std::getenv("ZK_DEBUG_VANTLE_EVENTS") != nullptr;
    return on;
}

#define EVENT_TRACE(...)              \
    do {                              \
        if (traceEvents())            \
            CO_MSG_USER(__VA_ARGS__); \
    } while (false)

// The singleton, the port range of its next creation, every live connection (a new
// monitor serves them all) and every connection ID handed out.
struct ProcessState {
    std::mutex mutex;
    VantleEventMonitor* instance = nullptr;
    int lowPort = -1;
    int highPort = -1;
    std::set<VantleEventMonitor::Connection*> live;
    std::set<int> ids;
    bool exitHookSet = false;
};

ProcessState& state() {
    static ProcessState* s = new ProcessState;  // outlives every static destructor
    return *s;
}

// A server told of an ID may call any connection of that ID; a number nobody can guess
// keeps other servers off the connections they were not told of.
int newConnectionId(std::set<int>& taken) {
    std::random_device source;
    std::uniform_int_distribution<int> pick(1, INT_MAX);
    for (;;) {
        const int id = pick(source);
        if (taken.insert(id).second)
            return id;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// VantleEventMonitor::Connection

class VantleEventMonitor::Connection::ConnectCallback
    : public VantleClientConnection::ConnectCallback {
public:
    explicit ConnectCallback(Connection& connection) : _connection(connection) {}
    void connected() override { _connection.reconnect(); }

private:
    Connection& _connection;
};

VantleEventMonitor::Connection::Connection(VantleBaseClientAPI& api)
    : _id([] {
          std::lock_guard<std::mutex> guard(state().mutex);
          return newConnectionId(state().ids);
      }()),
      _api(api),
      _connectCallback(new ConnectCallback(*this)) {
    _api.addConnectCallback(_connectCallback);
    ProcessState& s = state();
    std::unique_lock<std::mutex> guard(s.mutex);
    s.live.insert(this);
    if (s.instance != nullptr) {
        s.instance->addConnection(this);
        return;
    }
    guard.unlock();
    getInstance(false);  // creation adds every live connection, this one included
}

VantleEventMonitor::Connection::~Connection() {
    _api.removeConnectCallback(_connectCallback);
    {
        // No event reaches this connection once it is out of the monitor.
        ProcessState& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.live.erase(this);
        if (s.instance != nullptr)
            s.instance->removeConnection(this);
    }
    const int port = listeningPort();
    if (port > 0 && _api.isConnected() && !_api.unregisterEventsOn(port, _id, VantleNodeId()))
        CO_MSG_DEBUG("%s", _api.lastError().c_str());
    lockSubscriptions();
    flushQueuedEvents();
    _subscriptions.clear();
    _subscriptionsOwner = std::thread::id();
    _subscriptionsMutex.unlock();
    delete _connectCallback;
}

void VantleEventMonitor::Connection::lockSubscriptions() {
    _subscriptionsMutex.lock();
    _subscriptionsOwner = std::this_thread::get_id();
}

void VantleEventMonitor::Connection::releaseSubscriptions() {
    for (;;) {
        flushQueuedEvents();
        _subscriptionsOwner = std::thread::id();
        _subscriptionsMutex.unlock();
        // An event queued after the flush found the mutex held and left its delivery to
        // this thread; without a look here it would wait for the next event.
        if (_arrivals.load() == 0 || !_subscriptionsMutex.tryLock())
            return;
        _subscriptionsOwner = std::this_thread::get_id();
    }
}

void VantleEventMonitor::Connection::notify(const VantleNodeEvent& event) {
    EVENT_TRACE("Received node event %s/%s [%s].", event.getNodeId().id(), event.getType().c_str(),
                event.getDetails().getStream());
    {
        Vantle::CoMutexGuard guard(_queueMutex);
        _queue.push_back(event);
        ++_arrivals;
    }
    if (_subscriptionsMutex.tryLock()) {
        _subscriptionsOwner = std::this_thread::get_id();
        releaseSubscriptions();
    }
}

void VantleEventMonitor::Connection::flushQueuedEvents() {
    Vantle::CoMutexGuard guard(_queueMutex);
    std::list<VantleNodeEvent> waiting;
    while (!_queue.empty()) {
        const VantleNodeEvent& event = _queue.front();
        const std::string node = event.getNodeId().id();
        if (_pendingNodes.count(node) != 0) {
            waiting.splice(waiting.end(), _queue, _queue.begin());
            continue;
        }
        for (const auto& [subject, handlers] : _subscriptions) {
            if (node != subject.nodeId.id())
                continue;
            for (VantleNodeEvent::Handler* handler : handlers) {
                EVENT_TRACE("Notifying event handler %p of event %s/%s [%s].",
                            static_cast<void*>(handler), event.getNodeId().id(),
                            event.getType().c_str(), event.getDetails().getStream());
                handler->notify(event);
            }
        }
        _queue.pop_front();
    }
    _queue.swap(waiting);
    _arrivals = 0;
}

bool VantleEventMonitor::Connection::registerEventHandler(const VantleNodeId& node,
                                                          VantleNodeEvent::Handler* handler,
                                                          const char* format,
                                                          const char* metadata) {
    EVENT_TRACE("Registering event handler %p for '%s'", static_cast<void*>(handler), node.id());
    if (handler == nullptr) {
        postError("Invalid handler pointer");
        ZK_TSY_ASSERT(handler);
        return false;
    }
    if (!_api.ping(kPingTimeoutMs)) {
        postError("%s", _api.lastError().c_str());
        return false;
    }
    const int port = listeningPort();
    if (port <= 0) {
        // A registration the server cannot call back would only look like success.
        postError("%s", kNotConfigured);
        return false;
    }
    const VantleEventSubject subject{node, format == nullptr ? "" : format,
                                     metadata == nullptr ? "" : metadata};
    const std::string nodeText = node.id();
    lockSubscriptions();
    const auto found = _subscriptions.find(subject);
    if (found != _subscriptions.end()) {
        found->second.push_back(handler);
        releaseSubscriptions();
        return true;
    }
    // The server may send events as soon as it accepted; they wait for the subject.
    const auto pending = _pendingNodes.insert(nodeText);
    releaseSubscriptions();
    const bool registered = _api.registerEventsOn(static_cast<unsigned>(port), _id, subject);
    if (registered)
        learnPeers();
    lockSubscriptions();
    _pendingNodes.erase(pending);
    if (registered)
        _subscriptions[subject].push_back(handler);
    releaseSubscriptions();
    if (!registered)
        postError("%s", _api.lastError().c_str());
    return registered;
}

bool VantleEventMonitor::Connection::unregisterEventHandler(const VantleNodeId& node,
                                                            VantleNodeEvent::Handler* handler) {
    EVENT_TRACE("Unregistering event handler %p for '%s'.", static_cast<void*>(handler), node.id());
    if (handler == nullptr) {
        postError("Invalid handler pointer");
        ZK_TSY_ASSERT(handler);
        return false;
    }
    _api.ping(kPingTimeoutMs);
    const std::string nodeText = node.id();
    lockSubscriptions();
    // Every subject of the node loses the handler: a removed handler is never called.
    std::vector<std::map<VantleEventSubject, std::list<VantleNodeEvent::Handler*>>::iterator>
        emptied;
    bool nodeInUse = false;
    for (auto it = _subscriptions.begin(); it != _subscriptions.end(); ++it) {
        if (nodeText != it->first.nodeId.id())
            continue;
        it->second.remove(handler);
        if (it->second.empty())
            emptied.push_back(it);
        else
            nodeInUse = true;
    }
    bool ok = true;
    // "UnregisterEvents" names the node alone and would cancel the subjects of the node
    // still in use: it goes out only with the node's last subject.
    const int port = listeningPort();
    if (!emptied.empty() && !nodeInUse && port > 0 && _api.isConnected() &&
        !_api.unregisterEventsOn(static_cast<unsigned>(port), _id, node)) {
        postError("%s", _api.lastError().c_str());
        ok = false;  // the server still reports them: the emptied subjects stay
    }
    if (ok)
        for (const auto& it : emptied)
            _subscriptions.erase(it);
    releaseSubscriptions();
    return ok;
}

bool VantleEventMonitor::Connection::reregisterAll(int port) {
    bool ok = true;
    for (const auto& entry : _subscriptions) {
        if (!_api.isConnected())
            break;
        if (!_api.registerEventsOn(static_cast<unsigned>(port), _id, entry.first)) {
            postError("%s", _api.lastError().c_str());
            ++_reregistrationFailures;
            ok = false;
        }
    }
    return ok;
}

bool VantleEventMonitor::Connection::reconnect() {
    const int port = listeningPort();
    if (port <= 0)
        return true;
    VantleDaemonInfo info;
    if (_api.getDaemonInfo(info) && !info.hasSessions())
        _api.unregisterEventsOn(static_cast<unsigned>(port), _id, VantleNodeId());
    if (!_api.isConnected())
        return true;
    learnPeers();
    // A reconnection inside a call of this thread's unregistration finds the mutex
    // already held here; the walk only reads the subjects.
    if (_subscriptionsOwner.load() == std::this_thread::get_id())
        return reregisterAll(port);
    lockSubscriptions();
    const bool ok = reregisterAll(port);
    releaseSubscriptions();
    return ok;
}

void VantleEventMonitor::Connection::learnPeers() {
    std::set<std::string> peers;
    peers.insert(normalisedAddress(_api.getServerId().getIPAddr()));
    VantleDaemonInfo info;
    if (_api.getDaemonInfo(info)) {
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
            const char* address = info.getMetadataIP(i);
            if (address == nullptr || *address == '\0')
                break;
            peers.insert(normalisedAddress(address));
        }
    }
    peers.erase(std::string());
    Vantle::CoMutexGuard guard(_peersMutex);
    _peers.insert(peers.begin(), peers.end());
}

bool VantleEventMonitor::Connection::servesPeer(const std::string& address) const {
    const std::string normalised = normalisedAddress(address);
    Vantle::CoMutexGuard guard(_peersMutex);
    return _peers.count(normalised) != 0;
}

// ---------------------------------------------------------------------------------------
// VantleEventMonitor

VantleEventMonitor::VantleEventMonitor(int lowPort, int highPort)
    : rcServerContext(lowPort, highPort) {
    if (!hasListeningSocket()) {
        CO_MSG_WARN("%s", kNotConfigured);
        return;
    }
    registerMethod(Vantle::rcMethod(*this, "NodeEvent", &receiveNodeEvent,
                                    Vantle::rcParamString::getType(), kStreamParam));
    _thread = Vantle::CoThreadMgr::createThread(
        "VL Event Mtr", "VL Event Mtr", Vantle::CoThread::UNMANAGED_THREAD, &threadCB, this);
}

VantleEventMonitor::~VantleEventMonitor() {
    _stop = true;
    if (_thread != nullptr) {
        cancel();
        _thread->wait();
        delete _thread;
        _thread = nullptr;
    }
}

VantleEventMonitor* VantleEventMonitor::getInstance(bool destroy) {
    ProcessState& s = state();
    std::unique_lock<std::mutex> guard(s.mutex);
    if (destroy) {
        VantleEventMonitor* old = s.instance;
        s.instance = nullptr;
        guard.unlock();
        delete old;
        return nullptr;
    }
    if (s.instance == nullptr) {
        s.instance = new VantleEventMonitor(s.lowPort, s.highPort);
        // The live connections of a stopped monitor are served again.
        for (Connection* connection : s.live)
            s.instance->addConnection(connection);
        if (!s.exitHookSet) {
            s.exitHookSet = true;
            std::atexit([] { stop(); });
        }
    }
    return s.instance;
}

void VantleEventMonitor::setPortRange(int lowPort, int highPort) {
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.lowPort = lowPort;
    s.highPort = highPort;
}

void VantleEventMonitor::stop() {
    getInstance(true);
}

int VantleEventMonitor::listeningPort() {
    getInstance(false);
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.instance != nullptr && s.instance->hasListeningSocket() ? s.instance->getPort() : -1;
}

void VantleEventMonitor::addConnection(Connection* connection) {
    if (!hasListeningSocket())
        return;
    std::lock_guard<std::mutex> guard(_mutex);
    _connections[connection->getId()] = connection;
    // The object is a tag: the call finds its connection in the map, under the mutex.
    if (!registerObject(connection->getId(),
                        reinterpret_cast<void*>(static_cast<intptr_t>(connection->getId()))))
        CO_MSG_WARN("Could not register connection '%d'", connection->getId());
}

void VantleEventMonitor::removeConnection(Connection* connection) {
    if (!hasListeningSocket())
        return;
    std::unique_lock<std::mutex> guard(_mutex);
    if (_connections.erase(connection->getId()) == 0)
        return;
    if (!unregisterObject(connection->getId()))
        CO_MSG_WARN("Could not unregister connection '%d'", connection->getId());
    // A delivery that started before is over before the connection may go.
    _delivered.wait(guard, [&] { return connection->_deliveries == 0; });
}

void VantleEventMonitor::threadCB(void* monitor) {
    static_cast<VantleEventMonitor*>(monitor)->threadCB();
}

void VantleEventMonitor::threadCB() {
    while (!_stop)
        callIOHandlers(nullptr);
}

std::string VantleEventMonitor::normalisedAddress(const std::string& address) {
    std::string text;
    text.reserve(address.size());
    for (const char c : address)
        text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    static const std::string kMapped = "::ffff:";
    if (text.compare(0, kMapped.size(), kMapped) == 0 &&
        text.find(':', kMapped.size()) == std::string::npos &&
        text.find('.', kMapped.size()) != std::string::npos)
        text.erase(0, kMapped.size());
    return text;
}

VantleNodeEvent VantleEventMonitor::parseNodeEvent(const char* stream) {
    const Vantle::rcAttrStream in(stream == nullptr ? "" : stream);
    std::string values[3];
    const char* const keys[3] = {"NodeId", "Type", "Details"};
    for (int i = 0; i < 3; ++i)
        if (!in.getStringValue(keys[i], values[i]))
            CO_THROW(Vantle::StringUtil::sprintf("Missing '%s' parameter", keys[i]).c_str());
    return VantleNodeEvent(VantleNodeId(values[0].c_str()), VantleStr(values[1].c_str()),
                           VantleDictionary(values[2].c_str()));
}

bool VantleEventMonitor::acceptConnectionInfo(const Vantle::rcConnectionInfo& info) {
    std::lock_guard<std::mutex> guard(_mutex);
    for (const auto& [id, connection] : _connections)
        if (connection->servesPeer(info.getIpAddr()))
            return true;
    CO_MSG_WARN("Refusing node events from %s: no server of that address was registered with",
                info.getIpAddr().c_str());
    return false;
}

bool VantleEventMonitor::receiveNodeEvent(void* target, const Vantle::rcMethod& method,
                                          const Vantle::rcParam::Array& args,
                                          Vantle::rcParam& result) {
    auto& monitor = static_cast<VantleEventMonitor&>(method.getContext());
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(target));
    const VantleNodeEvent event = parseNodeEvent(args[0].stringValue().c_str());
    const Vantle::rcConnectionInfo* caller = monitor.getCurrentConnectionInfo();
    const std::string peer = caller != nullptr ? caller->getIpAddr() : std::string();
    Connection* connection = nullptr;
    {
        std::lock_guard<std::mutex> guard(monitor._mutex);
        const auto found = monitor._connections.find(id);
        // Only the server the connection registered with may report to it.
        if (found != monitor._connections.end() && found->second->servesPeer(peer)) {
            connection = found->second;
            ++connection->_deliveries;
        }
    }
    if (connection == nullptr) {
        method.setErrorText(Vantle::StringUtil::sprintf("No event connection %d", id));
        return false;
    }
    connection->notify(event);
    {
        std::lock_guard<std::mutex> guard(monitor._mutex);
        --connection->_deliveries;
    }
    monitor._delivered.notify_all();
    result.setStringValue("");
    return true;
}
