#include "EventChannel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "NodePort.h"
#include "rcAPI.h"
#include "rcAttrStream.h"

namespace Vantle::test {

namespace {

constexpr unsigned kCallTimeoutMs = 10000;
constexpr int kMaxThreads = 16;
constexpr int kMaxCount = 100000;

const rcParam::Info kOneText[] = {{&rcParamString::getType(), "text"}, {nullptr, nullptr}};

std::string streamValue(const rcAttrStream& in, const char* key) {
    std::string value;
    in.getStringValue(key, value);
    return value;
}

// The address the client's socket showed, in the form a connect takes.
std::string callbackHost(const std::string& peer) {
    const std::string mapped = "::ffff:";
    if (peer.compare(0, mapped.size(), mapped) == 0 && peer.find('.') != std::string::npos)
        return peer.substr(mapped.size());
    return peer;
}

std::string eventStream(const std::string& node, const std::string& type,
                        const std::string& details) {
    rcAttrStream event;
    event.addStringValue("NodeId", node.c_str());
    event.addStringValue("Type", type.c_str());
    event.addStringValue("Details", details.c_str());
    return event.str();
}

// One sender's connections, one per client event server, kept for its events.
class Sender {
public:
    bool call(const std::string& host, int port, int connection, const std::string& stream) {
        std::unique_ptr<rcAPI>& api = _apis[host + "/" + std::to_string(port)];
        if (api == nullptr || !api->isConnected(false)) {
            api = std::make_unique<rcAPI>();
            if (!api->connect(host.c_str(), port, kCallTimeoutMs))
                return false;
        }
        std::string reply;
        return api->call(connection, "NodeEvent", stream.c_str(), true, reply, kCallTimeoutMs);
    }

private:
    std::map<std::string, std::unique_ptr<rcAPI>> _apis;
};

}  // namespace

void EventChannel::registerOn(rcServerContext& server) {
    server.registerMethod(
        rcMethod(server, "SendTestEvents", &sendTestEvents, rcParamString::getType(), kOneText));
}

void EventChannel::afterCall(const std::string& method, const std::string& value,
                             const std::string& peer) {
    const rcAttrStream in(value.c_str());
    if (method == "RegisterEvents") {
        _registrations.push_back({callbackHost(peer), std::atoi(streamValue(in, "Port").c_str()),
                                  std::atoi(streamValue(in, "Connection").c_str()),
                                  streamValue(in, "Subject")});
    } else if (method == "UnregisterEvents") {
        const std::string host = callbackHost(peer);
        const int port = std::atoi(streamValue(in, "Port").c_str());
        const int connection = std::atoi(streamValue(in, "Connection").c_str());
        const std::string node = streamValue(in, "Subject");
        _registrations.erase(std::remove_if(_registrations.begin(), _registrations.end(),
                                            [&](const Registration& r) {
                                                return r.host == host && r.port == port &&
                                                       r.connection == connection &&
                                                       (node.empty() || r.node == node);
                                            }),
                             _registrations.end());
    } else if (method == "CreateNodeEx") {
        send(streamValue(in, "Parent"), "ChildAdded", "");
    } else if (method == "RenameNode") {
        send(streamValue(in, "Node"), "Renamed", "");
    }
}

unsigned EventChannel::send(const std::string& node, const std::string& type,
                            const std::string& details) {
    Sender sender;
    unsigned failed = 0;
    for (const Registration& r : _registrations)
        if (r.node == node &&
            !sender.call(r.host, r.port, r.connection, eventStream(node, type, details)))
            ++failed;
    return failed;
}

bool EventChannel::sendTestEvents(void*, const rcMethod& method, const rcParam::Array& args,
                                  rcParam& result) {
    EventChannel& channel = static_cast<NodePort&>(method.getContext())._events;
    const rcAttrStream in(args[0].stringValue().c_str());
    const std::string node = streamValue(in, "Node");
    const std::string type = streamValue(in, "Type");
    const int count = std::clamp(std::atoi(streamValue(in, "Count").c_str()), 0, kMaxCount);
    const int threads = std::clamp(std::atoi(streamValue(in, "Threads").c_str()), 1, kMaxThreads);
    std::vector<Registration> targets;
    for (const Registration& r : channel._registrations)
        if (r.node == node)
            targets.push_back(r);
    std::atomic<unsigned> sent{0};
    std::atomic<unsigned> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            Sender sender;
            for (int i = 0; i < count; ++i) {
                rcAttrStream details;
                details.addStringValue("Thread", std::to_string(t).c_str());
                details.addStringValue("Seq", std::to_string(i).c_str());
                const std::string stream = eventStream(node, type, details.str());
                for (const Registration& r : targets)
                    ++(sender.call(r.host, r.port, r.connection, stream) ? sent : failed);
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    result.setStringValue("sent " + std::to_string(sent.load()) + " failed " +
                          std::to_string(failed.load()));
    return true;
}

}  // namespace Vantle::test
