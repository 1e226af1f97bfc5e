// The private part of a server handle: the reference on the server's pooled connection,
// the base and node client APIs made on it at the first operation, the frame client API
// and its data connection made at the first frame or stream operation, the translation
// tables, the key of its last errors and the mutex that every operation of the handle and
// of its node handles holds. It is its data connection's source of the server's
// description.
//
// Threads: every member takes the recursive mutex, except isConnected and stop, which
// read only what the lazy connection, the event connection's and the frame client's
// creation published before setting their flags, and the last errors, which each thread keeps
// itself. The wait of unregisterEventHandler for a delivery in progress is made without the mutex,
// and so is the wait of a frame read for a daemon that confirms a redirection (other operations of
// the handle run meanwhile).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "CoMutex.h"
#include "Vantle/VantleServerHandle.h"
#include "Vantle/VantleServerId.h"
#include "connection/VantleClientConnection.h"
#include "connection/VantleDaemonInfoMgr.h"
#include "connection/VantleRawDataClientConnection.h"
#include "discovery/VantleDaemonInfo.h"
#include "remote/VantleBaseClientAPI.h"
#include "remote/VantleEventMonitor.h"
#include "remote/VantleFrameClientAPI.h"
#include "remote/VantleNodeClientAPI.h"
#include "remote/VantleProtocolVersions.h"

// The handle's recursive mutex, which counts how often its owner holds it, so that a frame
// read can let go of it wholly while a daemon confirms a redirection (and take it back as
// often).
class VantleHandleMutex final : public Vantle::CoMutex, public VantleFrameClientAPI::OwnerLock {
public:
    VantleHandleMutex() : CoMutex(true) {}
    void lock() override {
        CoMutex::lock();
        ++_holds;
    }
    bool tryLock() override {
        if (!CoMutex::tryLock())
            return false;
        ++_holds;
        return true;
    }
    void unlock() override {
        --_holds;
        CoMutex::unlock();
    }
    unsigned release() override {
        const unsigned holds = _holds;
        for (unsigned i = 0; i < holds; ++i)
            unlock();
        return holds;
    }
    void retake(unsigned holds) override {
        for (unsigned i = 0; i < holds; ++i)
            lock();
    }

private:
    unsigned _holds = 0;  // the owner's: changed and read only while held
};

class VantleServerImp : private VantleDaemonInfoMgr {
public:
    static constexpr const char* kNotInitialized = "API not initialized";
    static constexpr const char* kOutOfMemory = "Out of memory";
    // A null argument where the operation needs one fails with one of these.
    static constexpr const char* kNoFrameId = "No frame ID given";
    static constexpr const char* kNoData = "No data given";
    static constexpr const char* kNoBuffer = "No buffer given";
    static constexpr const char* kNoStreamName = "No stream name given";
    static constexpr const char* kNoLocalFile = "No local file given";

    explicit VantleServerImp(const VantleServerId& id);
    ~VantleServerImp() override;
    VantleServerImp(const VantleServerImp&) = delete;
    VantleServerImp& operator=(const VantleServerImp&) = delete;

    const VantleServerId& id() const { return *_id; }
    // The identifier as its node handles keep it: shared, so that a node handle made or
    // copied takes it without copying its texts, and kept by them after this handle went.
    const std::shared_ptr<const VantleServerId>& sharedId() const { return _id; }
    Vantle::CoMutex& mutex() const { return _mutex; }

    // Takes the pooled connection and makes the API objects once; sends nothing. A stop
    // that comes while the server's host name is looked up ends it at once.
    bool connect();

    // One operation of the handle from its first step, the lazy connection: a stop made
    // while it lasts ends it, in its name look-up at once, then in whatever it does on the
    // connection; one made before it began is forgotten. Made under the mutex by the
    // thread whose operation it is.
    class Call {
    public:
        explicit Call(VantleServerImp& imp) : _imp(imp), _before(imp._stops.load()) {}
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        // The lazy connection, and the operation on it begun; false, with the last error
        // set, when the connection failed or a stop came.
        bool connect();

    private:
        VantleServerImp& _imp;
        const uint64_t _before;
        std::optional<VantleClientConnection::Operation> _operation;
    };
    // A copy of the server's description, fetched when stale.
    bool getDaemonInfo(VantleDaemonInfo& info);
    // The server's protocol version, from its description; copies nothing.
    bool protocolVersion(VantleProtocolVersion& version);
    // Whether the server has what came with `first`; false when its description cannot
    // be had.
    bool has(const VantleProtocolVersion& first, bool& result);

    // The last error is kept per thread: the reason a call failed is the one that
    // thread's call set, whatever other threads do with the handle meanwhile, for any
    // number of threads and handles. Recording one allocates nothing while the thread has
    // room (a few handles, texts of a few hundred bytes), and otherwise never fails for
    // want of memory: without it, the least recently written text of the thread's makes
    // room, and a text that cannot be copied becomes kOutOfMemory.
    void setLastError(const std::string& text) noexcept;
    void setLastError(const char* text) noexcept;
    // This thread's last error; empty when its calls never failed. Throws std::bad_alloc.
    std::string lastErrorText() const;
    // The same in a text of this thread's, replaced by its next call of this; never null.
    const char* threadLastError() const noexcept;
    // The server's host name and host UUID, kept with the handle so that the texts
    // handed out stay valid until the handle's next operation; null without a
    // description.
    const char* hostName();
    const char* hostUUID();

    // One operation on the node (or base) client API under the mutex, after the lazy
    // connection; the API's error becomes the handle's when `body` fails.
    template <class Body>
    bool withNode(Body&& body) {
        return withApi(_node, body);
    }
    template <class Body>
    bool withBase(Body&& body) {
        return withApi(_base, body);
    }
    // has() and withNode() in one, under one lock and one lazy connection: `body` gets
    // the node client API and whether the server has what came with `first`.
    template <class Body>
    bool withNodeSince(const VantleProtocolVersion& first, Body&& body) {
        Vantle::CoMutexGuard guard(_mutex);
        Call operation(*this);
        if (!operation.connect())
            return false;
        VantleProtocolVersion version;
        auto readVersion = [&](VantleBaseClientAPI& base) {
            return base.getProtocolVersion(version);
        };
        if (!callApi(_base, readVersion))
            return false;
        const bool has = VantleProtocolVersions::atLeast(version, first);
        auto call = [&](VantleNodeClientAPI& api) { return body(api, has); };
        return callApi(_node, call);
    }

    bool registerEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler,
                              const char* format, const char* metadata);
    bool unregisterEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler);

    // The data path. Frame reads with no frame ID only announce the read-ahead IDs.
    bool readFrame(const char* frameId, const void* params, size_t paramsSize, void* buffer,
                   size_t bufferSize, const char* readAhead1, const char* readAhead2);
    bool writeFrame(const char* frameId, const void* data, size_t size);
    bool readStream(const char* name, void* buffer, size_t bufferSize, size_t firstPosition,
                    size_t unitSize, size_t& unitCount);
    bool pushStream(const char* name, const char* localPath);
    bool pullStream(const char* name, const char* localPath);
    bool invalidateCache();

    // True, with `reason` as the last error, when `argument` is null.
    bool refuseNull(const void* argument, const char* reason);

    void disconnect();
    bool isConnected() const;
    void stop(const char* reason) const;
    // stop() of every private part that lives now: what the API's last stop ends.
    static void stopEvery(const char* reason);

    // The rule tables, fetched once.
    bool translationGroups(const std::vector<VantlePathTranslationGroup>*& groups);
    bool hostTranslations(const std::vector<VantleHostTranslation>*& translations);
    bool osTypeTranslations(const std::vector<VantleOsTypeTranslation>*& translations);

private:
    // The API objects keep their own errors; what a body allocates around them (outputs,
    // caches) may still fail, and no exception leaves a handle.
    template <class Api, class Body>
    bool withApi(const std::unique_ptr<Api>& api, Body& body) {
        Vantle::CoMutexGuard guard(_mutex);
        Call operation(*this);
        if (!operation.connect())
            return false;
        return callApi(api, body);
    }
    // withApi() for a caller that holds the mutex and has connected.
    template <class Api, class Body>
    bool callApi(const std::unique_ptr<Api>& api, Body& body) {
        try {
            if (body(*api))
                return true;
        } catch (const std::bad_alloc&) {
            setLastError(kOutOfMemory);
            return false;
        }
        setLastError(api->lastError());
        return false;
    }
    template <class Table, class Fetch>
    bool fetchTable(Table& table, std::atomic<bool>& stale, Fetch&& fetch);
    // A field of the server's description, kept in `kept`.
    const char* describedText(std::string& kept, const char* (VantleDaemonInfo::*field)() const);

    // The frame client API, made at the first call. Throws CoException with the reason
    // when the server's description cannot be had.
    VantleFrameClientAPI& frameApi();
    // One stream operation: refused to servers older than streams, else `body` on the
    // frame client API under the mutex.
    template <class Body>
    bool withStreams(Body&& body);
    // `body` on the frame client API under the mutex, its exceptions the last error.
    template <class Body>
    bool withFrames(Body&& body);

    // The lazy connection of an operation that began when the stops were `before`.
    bool connect(uint64_t before);
    // Whether a stop came since the stops were `before`, and why.
    bool stoppedSince(uint64_t before, std::string& why) const;

    // What the data connection asks; the description is kept here until the next call.
    void invalidate() override {}
    const VantleDaemonInfo* getDaemonInfo() override;
    const char* lastError() const override;
    bool isReachedThroughForward() const override { return _throughForward; }
    bool whoTookNodeConnection(Vantle::CoTcpTaker::Taker& out) override;

    VantleClientConnection::Shared _shared;
    // Set before _connected and never changed after: read without the mutex.
    VantleClientConnection* _connection = nullptr;
    std::unique_ptr<VantleBaseClientAPI> _base;
    std::unique_ptr<VantleNodeClientAPI> _node;
    // Made at the first registration; goes before the APIs it uses. Made once under the
    // mutex, then published by _eventsMade for stop().
    std::unique_ptr<VantleEventMonitor::Connection> _events;
    std::atomic<bool> _eventsMade{false};
    std::atomic<bool> _connected{false};
    std::vector<VantlePathTranslationGroup> _groups;
    std::vector<VantleHostTranslation> _hostTranslations;
    std::vector<VantleOsTypeTranslation> _osTypeTranslations;
    std::atomic<bool> _groupsStale{true};
    std::atomic<bool> _hostTranslationsStale{true};
    std::atomic<bool> _osTypeTranslationsStale{true};
    // What keys this handle's texts in each thread's last errors (VantleServerHandle.cpp):
    // the threads keep weak references to it, so a key is never taken for another
    // handle's, not even one made where this one was, and the texts of a handle that went
    // are dropped as the thread needs the room, or with the thread.
    const std::shared_ptr<const void> _errorKey;
    std::string _hostName;
    std::string _hostUUID;
    mutable VantleHandleMutex _mutex;
    const std::shared_ptr<const VantleServerId> _id;
    // Made once under the mutex, then published by _framesMade for stop().
    std::unique_ptr<VantleRawDataClientConnection> _data;
    std::unique_ptr<VantleFrameClientAPI> _frames;
    std::atomic<bool> _framesMade{false};
    VantleDaemonInfo _dataInfo;
    // Set with _dataInfo: the server was named where its description does not put it.
    bool _throughForward = false;
    // The stops so far, and the last one's reason (under _stopMutex); the look-ups of the
    // lazy connection, which a stop ends.
    mutable std::atomic<uint64_t> _stops{0};
    mutable std::mutex _stopMutex;
    mutable std::string _stopReason;
    mutable VantleClientConnection::NamedHost::Waits _lookUps;
    // The list of the living private parts (stopEvery), through the parts themselves.
    VantleServerImp* _previousLive = nullptr;
    VantleServerImp* _nextLive = nullptr;
};

// How the library's own code reaches the private parts of a server handle and of its
// translation rules.
class VantleHandleAccess {
public:
    static VantleServerImp& server(const VantleServerHandle& handle) { return handle.imp(); }
    static void assign(VantleServerHandle::TranslationGroup& target,
                       const VantlePathTranslationGroup& rule);
    static void assign(VantleServerHandle::HostTranslation& target,
                       const VantleHostTranslation& rule);
    static void assign(VantleServerHandle::OsTypeTranslation& target,
                       const VantleOsTypeTranslation& rule);
};
