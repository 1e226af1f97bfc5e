/*
 * Sends "NodeEvent" calls to registered clients from threads apart from the server's loop. Tree
 * changes pass from post through a queue to sendLoop, while startBatch gives each test call its
 * own threads. Both deliver through a Sender, to registrations copied under the mutex, so no lock
 * is held during a call. The last thread of a batch writes to the pipe of Wake, and the loop then
 * joins the threads and answers the client in answerEndedBatches.
 */
#include "EventChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "CoMsgBuilder.h"
#include "NodePort.h"
#include "rcAPI.h"
#include "rcAttrStream.h"

namespace Vantle::test {

namespace {

// Applies to the connect and to the call separately, so one unresponsive client can hold a sending
// thread for about 20 s per event.
constexpr unsigned kCallTimeoutMs = 10000;
constexpr int kMaxThreads = 16;
constexpr int kMaxCount = 100000;
constexpr int kMaxPad = 64 * 1024;
// "SendTestEvents" calls served at once, and changes' events waiting to be sent: what a
// client can make the server hold is bounded.
constexpr std::size_t kMaxBatches = 8;
// With kMaxThreads, 8 batches come to at most 128 sending threads.
constexpr std::size_t kMaxQueued = 100000;

const rcParam::Info kOneText[] = {{&rcParamString::getType(), "text"}, {nullptr, nullptr}};

// The value starts out empty, and an empty text becomes 0 in the callers' atoi.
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
    // The details are a stream of their own, nested as one text value in the event's stream.
    rcAttrStream event;
    event.addStringValue("NodeId", node.c_str());
    event.addStringValue("Type", type.c_str());
    event.addStringValue("Details", details.c_str());
    return event.str();
}

// One sender's connections, one per client event server, kept for its events.
class Sender {
public:
    // Not locked, so each sending thread needs a Sender of its own.
    bool call(const std::string& host, int port, int connection, const std::string& stream) {
        // The connection number is no part of the key: registrations of one client that differ
        // only in it share the rcAPI. A lost or failed connection is replaced at the next call.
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

// ---- the loop's wake-up ----

EventChannel::Wake::Wake(EventChannel& channel) : _channel(channel) {
    int ends[2];
    // Both ends are non-blocking: signal must not stall a sending thread, and handleRead reads
    // until the pipe is empty. If this fails, valid() stays false.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    _descriptor.setId(ends[0]);
    _writeEnd = ends[1];
}

EventChannel::Wake::~Wake() {
    if (_writeEnd >= 0)
        ::close(_writeEnd);
}

void EventChannel::Wake::signal() {
    const char byte = 'w';
    // A full pipe already wakes the loop.
    const ssize_t ignored = ::write(_writeEnd, &byte, 1);
    (void)ignored;
}

bool EventChannel::Wake::handleRead() {
    char bytes[64];
    // Emptied before the batches are looked at. A batch that ends after the scan then leaves a new
    // byte and wakes the loop again; in the opposite order its byte could be swallowed and its
    // answer left waiting.
    while (::read(_descriptor.getId(), bytes, sizeof bytes) > 0) {
    }
    _channel.answerEndedBatches();
    return true;
}

// ---- the channel ----

EventChannel::EventChannel() : _wake(std::make_unique<Wake>(*this)) {
    // Started in the body, when the mutex, the queue and the other members that sendLoop uses
    // exist.
    _sender = std::thread(&EventChannel::sendLoop, this);
}

EventChannel::~EventChannel() {
    // Set before the mutex is taken and released: the sender then either sees the flag when it
    // tests its condition or is already waiting when notify_all comes, so it cannot sleep through
    // the stop.
    _stopping = true;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _queue.clear();
    }
    _queued.notify_all();
    _sender.join();
    // Batch threads test _stopping between events, so each finishes at most its current one. They
    // use _wake and their batch, hence the join before any member goes; batches cut short here get
    // no answer.
    for (Batch& batch : _batches)
        for (std::thread& thread : batch.threads)
            thread.join();
    if (_server != nullptr)
        _server->unregisterIOHandler(_wake.get());
}

void EventChannel::registerOn(rcServerContext& server) {
    // Kept for the delayed answers and for the destructor, so the server must still exist when the
    // channel is destroyed.
    _server = &server;
    server.registerMethod(rcMethod(server, "SendTestEvents", &sendTestEvents,
                                   rcParamString::getType(), kOneText, rcMethod::DELAYED));
    if (_wake->valid())
        server.registerIOHandler(_wake.get());
    else
        CO_MSG_ERROR("The event channel has no wake-up: \"SendTestEvents\" is never answered");
}

void EventChannel::afterCall(const std::string& method, const std::string& value,
                             const std::string& peer) {
    const rcAttrStream in(value.c_str());
    std::lock_guard<std::mutex> guard(_mutex);
    if (method == "RegisterEvents") {
        // Duplicates are kept: a client that registers twice for a node gets its events twice, and
        // a single "UnregisterEvents" ends both.
        _registrations.push_back({callbackHost(peer), std::atoi(streamValue(in, "Port").c_str()),
                                  std::atoi(streamValue(in, "Connection").c_str()),
                                  streamValue(in, "Subject")});
    } else if (method == "UnregisterEvents") {
        const std::string host = callbackHost(peer);
        const int port = std::atoi(streamValue(in, "Port").c_str());
        const int connection = std::atoi(streamValue(in, "Connection").c_str());
        const std::string node = streamValue(in, "Subject");
        // An empty Subject ends all registrations of this host, port and connection; otherwise
        // just those of the named node.
        _registrations.erase(std::remove_if(_registrations.begin(), _registrations.end(),
                                            [&](const Registration& r) {
                                                return r.host == host && r.port == port &&
                                                       r.connection == connection &&
                                                       (node.empty() || r.node == node);
                                            }),
                             _registrations.end());
    }
}

void EventChannel::post(std::vector<NodeChange> changes) {
    if (changes.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (const NodeChange& change : changes) {
            // When the queue is full the new event is dropped and the older ones stay, so what is
            // delivered keeps its order.
            if (_queue.size() >= kMaxQueued) {
                CO_MSG_WARN("Dropping the %s event of '%s': %zu events wait to be sent",
                            change.type.c_str(), change.node.c_str(), _queue.size());
                continue;
            }
            rcAttrStream details;
            for (const auto& [key, text] : change.details)
                details.addStringValue(key.c_str(), text.c_str());
            _queue.push_back({change.node, eventStream(change.node, change.type, details.str())});
        }
    }
    _queued.notify_all();
}

std::vector<EventChannel::Registration> EventChannel::registrationsOf(
    const std::string& node) const {
    std::lock_guard<std::mutex> guard(_mutex);
    std::vector<Registration> targets;
    for (const Registration& r : _registrations)
        if (r.node == node)
            targets.push_back(r);
    return targets;
}

void EventChannel::sendLoop() {
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _queued.wait(lock, [&] { return _stopping || !_queue.empty(); });
            if (_stopping)
                return;
            // Taken out under the lock but sent without it, so a slow client does not hold up
            // post. registrationsOf locks the same mutex and must not be called while it is held.
            event = std::move(_queue.front());
            _queue.pop_front();
        }
        // The registrations as they are when the event leaves.
        Sender sender;
        for (const Registration& r : registrationsOf(event.node))
            if (!sender.call(r.host, r.port, r.connection, event.stream))
                CO_MSG_NOTICE("An event of '%s' did not reach %s:%d", event.node.c_str(),
                              r.host.c_str(), r.port);
    }
}

bool EventChannel::startBatch(unsigned client, const std::string& node, const std::string& type,
                              int count, int threads, int pad, std::string& error) {
    std::size_t running = 0;
    for (const Batch& batch : _batches)
        running += batch.running != 0 ? 1 : 0;
    if (running >= kMaxBatches) {
        error = "SendTestEvents: " + std::to_string(running) + " calls are sending already";
        return false;
    }
    const std::vector<Registration> targets = registrationsOf(node);
    // The threads keep a reference to the batch; a list leaves its elements in place when others
    // are added or erased.
    Batch& batch = _batches.emplace_back();
    batch.client = client;
    // Set to the full number before the first thread starts. Counted up one by one, it could drop
    // to 0 when an early thread ends, and the batch would be answered while others still send.
    batch.running = threads;
    for (int t = 0; t < threads; ++t) {
        batch.threads.emplace_back([this, &batch, targets, node, type, count, t, pad] {
            Sender sender;
            const std::string padding(static_cast<std::size_t>(pad), 'p');
            for (int i = 0; i < count && !_stopping; ++i) {
                rcAttrStream details;
                details.addStringValue("Thread", std::to_string(t).c_str());
                details.addStringValue("Seq", std::to_string(i).c_str());
                if (pad != 0)
                    details.addStringValue("Pad", padding.c_str());
                const std::string stream = eventStream(node, type, details.str());
                // Counts deliveries, not events: 2 threads with 5 events each and 3 registrations
                // give 30. The targets were copied at the start, so registrations made meanwhile
                // get nothing, and without any the answer is "sent 0 failed 0".
                for (const Registration& r : targets)
                    ++(sender.call(r.host, r.port, r.connection, stream) ? batch.sent
                                                                         : batch.failed);
            }
            // The decrement is atomic, so exactly one thread sees 0, and by then all counts are
            // final.
            if (--batch.running == 0)
                _wake->signal();
        });
    }
    return true;
}

// Looks at every batch, as one wake-up may stand for several that ended.
void EventChannel::answerEndedBatches() {
    for (auto batch = _batches.begin(); batch != _batches.end();) {
        if (batch->running != 0) {
            ++batch;
            continue;
        }
        // Waits briefly at most, since these threads have nothing left but to return. It must come
        // before the erase, which would otherwise destroy joinable threads and end the process.
        for (std::thread& thread : batch->threads)
            thread.join();
        // Nothing happens when the client has gone meanwhile.
        const std::string answer = batch->refusal.empty()
                                       ? "sent " + std::to_string(batch->sent.load()) + " failed " +
                                             std::to_string(batch->failed.load())
                                       : batch->refusal;
        _server->returnFromDelayedCommand(batch->client, batch->refusal.empty(), answer.c_str());
        batch = _batches.erase(batch);
    }
}

bool EventChannel::sendTestEvents(void*, const rcMethod& method, const rcParam::Array& args,
                                  rcParam&) {
    // The cast is unchecked, so registerOn must be given a NodePort whose _events is this channel.
    NodePort& port = static_cast<NodePort&>(method.getContext());
    EventChannel& channel = port._events;
    const rcAttrStream in(args[0].stringValue().c_str());
    const int count = std::clamp(std::atoi(streamValue(in, "Count").c_str()), 0, kMaxCount);
    // At least 1, as it is the last thread that signals the end: with 0 none would. "99" becomes
    // 16, and a text that is no number becomes 1. A Count of 0 is allowed, as its threads simply
    // end at once.
    const int threads = std::clamp(std::atoi(streamValue(in, "Threads").c_str()), 1, kMaxThreads);
    const int pad = std::clamp(std::atoi(streamValue(in, "Pad").c_str()), 0, kMaxPad);
    std::string error;
    if (!channel.startBatch(port.getCurrentClientId(), streamValue(in, "Node"),
                            streamValue(in, "Type"), count, threads, pad, error)) {
        // The answer is owed after the call, as for every call of this method: it goes
        // out with the next wake-up.
        Batch& refused = channel._batches.emplace_back();
        // `running` stays 0 and there are no threads, so the next scan takes this entry for an
        // ended batch and sends the refusal as an error.
        refused.client = port.getCurrentClientId();
        refused.refusal = error;
        channel._wake->signal();
    }
    return true;
}

}  // namespace Vantle::test
