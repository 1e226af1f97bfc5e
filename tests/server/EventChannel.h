// The event channel of the test server: the registrations that clients made with
// "RegisterEvents" and the "NodeEvent" calls back to them. An event goes out for every
// change of the tree (NodeTree.h tells which) and on demand: the method "SendTestEvents"
// (Node, Count, Threads, Type, and Pad, at most 64 KiB) makes that many server threads each
// send Count events of the node to every registration of it, each event's details holding
// "Thread" and "Seq" (and "Pad", that many bytes, when Pad is given), and answers once all
// were delivered ("sent N failed M").
//
// Events never go out from the server's loop: a client's handler may call the server
// while its event is delivered, and the loop goes on serving it. The changes' events leave
// one at a time, in order, from a thread of the channel; each "SendTestEvents" has threads
// of its own, and its answer waits (a delayed reply) until they are done.
//
// Threads: registerOn, afterCall, post and the answers run on the thread of the server's
// loop; the sending threads read the registrations under the channel's mutex. The
// destructor stops and joins every thread of the channel (each call has a time-out).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoIoDescriptor.h"
#include "CoIoHandler.h"
#include "NodeTree.h"
#include "rcServerContext.h"

namespace Vantle::test {

class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // Adds "SendTestEvents" to the server, and to its loop the wake-up through which the
    // sending threads have their answers sent.
    void registerOn(rcServerContext& server);
    // Seen after every successful call of `method` with `value` from a client at `peer`:
    // registrations made and ended.
    void afterCall(const std::string& method, const std::string& value, const std::string& peer);
    // The events of the tree's changes, sent in order by the channel's thread.
    void post(std::vector<NodeChange> changes);

private:
    struct Registration {
        std::string host;
        int port;
        int connection;
        std::string node;
    };
    struct Event {
        std::string node;
        std::string stream;
    };
    // One "SendTestEvents" call: its threads and the client waiting for the answer.
    struct Batch {
        unsigned client = 0;
        std::vector<std::thread> threads;
        std::atomic<unsigned> sent{0};
        std::atomic<unsigned> failed{0};
        std::atomic<int> running{0};
        std::string refusal;  // the error answer of a call that sent nothing
    };
    // The loop's end of the pipe through which a batch that ended wakes it.
    class Wake : public CoIoHandler {
    public:
        explicit Wake(EventChannel& channel);
        ~Wake() override;
        bool valid() const { return _descriptor.isValid() && _writeEnd >= 0; }
        void signal();
        const CoIoDescriptor* descriptor() const override { return &_descriptor; }
        CoIoDescriptor* descriptor() override { return &_descriptor; }
        bool handleRead() override;

    private:
        EventChannel& _channel;
        CoIoDescriptor _descriptor;
        int _writeEnd = -1;
    };

    static bool sendTestEvents(void* target, const rcMethod& method, const rcParam::Array& args,
                               rcParam& result);
    // Starts a batch; false with `error` when it cannot.
    bool startBatch(unsigned client, const std::string& node, const std::string& type, int count,
                    int threads, int pad, std::string& error);
    // Answers the batches whose threads are done (the loop's thread).
    void answerEndedBatches();
    std::vector<Registration> registrationsOf(const std::string& node) const;
    void sendLoop();

    rcServerContext* _server = nullptr;
    std::unique_ptr<Wake> _wake;
    std::atomic<bool> _stopping{false};

    mutable std::mutex _mutex;  // the registrations and the queue
    std::condition_variable _queued;
    std::vector<Registration> _registrations;
    std::deque<Event> _queue;
    std::thread _sender;

    std::list<Batch> _batches;  // the loop's thread only
};

}  // namespace Vantle::test
