#include "Vantle/VantleServerHandle.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CoException.h"
#include "CoMsg.h"
#include "CoNetwork.h"
#include "CoPerThread.h"
#include "Vantle/VantleNodeHandle.h"
#include "discovery/VantleThisHost.h"
#include "handles/VantleClientLifecycle.h"
#include "handles/VantleServerImp.h"
#include "types/VantleServerInfoAccess.h"
#include "zkAssert.h"

using namespace Vantle;

// ---- private part ----

namespace {

// Whether the description puts the server where it was named: at that node port, on the
// host named (for an address of this host: the server says it runs here).
bool placesAt(const VantleDaemonInfo& info, const char* address, int port) {
    if (info.nodePortOrDefault() != port)
        return false;
    return VantleThisHost::isThisHostAddress(address) ? info.isLocal() : info.listsAddress(address);
}

// The last errors of one thread: one text per handle its calls failed on, under the
// handle's key. Made at the thread's first use of a handle, with room for the texts of a
// few handles, so that recording a failure finds its room made. It lasts as long as its
// thread, the main thread's until the process is gone: a handle may be used from a static
// destructor or from a thread that outlives main.
class ThreadErrors {
public:
    using Key = std::shared_ptr<const void>;

    ThreadErrors() noexcept {
        for (Slot& slot : _inline) {
            try {
                slot.text.reserve(kTextRoom);
            } catch (const std::bad_alloc&) {
                // The text is copied when the failure comes, or kOutOfMemory.
            }
        }
    }

    const std::string* find(const Key& key) const noexcept {
        for (const Slot& slot : _inline)
            if (holds(slot, key))
                return &slot.text;
        for (const Slot& slot : _more)
            if (holds(slot, key))
                return &slot.text;
        return nullptr;
    }

    // The handle's text to overwrite: its own, else a free one (never written, or of a
    // handle that went), else a new one; without the memory for that, the text written
    // least recently.
    std::string& textFor(const Key& key) noexcept {
        Slot* free = nullptr;
        Slot* oldest = &_inline[0];
        for (Slot& slot : _inline) {
            if (holds(slot, key))
                return written(slot);
            if (free == nullptr && slot.handle.expired())
                free = &slot;
            if (slot.order < oldest->order)
                oldest = &slot;
        }
        for (Slot& slot : _more) {
            if (holds(slot, key))
                return written(slot);
            if (free == nullptr && slot.handle.expired())
                free = &slot;
        }
        if (free == nullptr) {
            try {
                free = &_more.emplace_back();
            } catch (const std::bad_alloc&) {
                free = oldest;
            }
        }
        free->handle = key;
        free->text.clear();  // keeps its room
        return written(*free);
    }

    // The copy of a text that lastError() hands out, valid until the thread's next one.
    std::string& shown() noexcept { return _shown; }

private:
    static constexpr std::size_t kInlineSlots = 4;
    static constexpr std::size_t kTextRoom = 256;

    struct Slot {
        std::weak_ptr<const void> handle;  // expired: free
        std::string text;
        unsigned long order = 0;  // of the last write; 0: never written
    };

    // The same key: the weak reference keeps the key's control block, so another
    // handle's key never compares equal to it.
    static bool holds(const Slot& slot, const Key& key) noexcept {
        return slot.order != 0 && !slot.handle.owner_before(key) && !key.owner_before(slot.handle);
    }
    std::string& written(Slot& slot) noexcept {
        slot.order = ++_writes;
        return slot.text;
    }

    std::array<Slot, kInlineSlots> _inline;
    std::vector<Slot> _more;
    unsigned long _writes = 0;
    std::string _shown;
};

ThreadErrors& threadErrors() noexcept {
    return CoPerThread<ThreadErrors>::get();
}

// The living private parts, for the API's last stop. Taken alone: a part's stop takes no
// lock that is ever held around this one.
std::mutex& liveMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
VantleServerImp* s_firstLive = nullptr;

}  // namespace

VantleServerImp::VantleServerImp(const VantleServerId& id)
    : _errorKey(std::make_shared<char>('\0')), _id(std::make_shared<const VantleServerId>(id)) {
    _id->getId();  // the text is built once, before threads share the handle
    std::lock_guard<std::mutex> guard(liveMutex());
    _nextLive = s_firstLive;
    if (_nextLive != nullptr)
        _nextLive->_previousLive = this;
    s_firstLive = this;
}

VantleServerImp::~VantleServerImp() {
    {
        // First: a stop of every part that is under way finishes with this one first.
        std::lock_guard<std::mutex> guard(liveMutex());
        if (_previousLive != nullptr)
            _previousLive->_nextLive = _nextLive;
        else
            s_firstLive = _nextLive;
        if (_nextLive != nullptr)
            _nextLive->_previousLive = _previousLive;
    }
    // First, while everything else stands: it waits for the handler being delivered,
    // which may still query this handle.
    _events.reset();
    // The frame client uses the data connection, which uses this object.
    _frames.reset();
    _data.reset();
    _node.reset();
    _base.reset();
    _shared.reset(nullptr);
}

bool VantleServerImp::connect() {
    return connect(_stops.load());
}

bool VantleServerImp::Call::connect() {
    if (!_imp.connect(_before))
        return false;
    _operation.emplace(*_imp._connection);
    // A stop that came before the operation on the connection began reached none of its
    // calls: it ends the operation here.
    std::string why;
    if (_imp.stoppedSince(_before, why)) {
        _imp.setLastError(why);
        return false;
    }
    return true;
}

bool VantleServerImp::stoppedSince(uint64_t before, std::string& why) const {
    if (_stops.load() == before)
        return false;
    std::lock_guard<std::mutex> guard(_stopMutex);
    why = !_stopReason.empty() ? _stopReason
                               : CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED);
    return true;
}

bool VantleServerImp::connect(uint64_t before) {
    // The thread's last errors are made at its first operation, not at its first failure.
    threadErrors();
    if (!VantleClientLifecycle::started()) {
        setLastError(kNotInitialized);
        return false;
    }
    if (_connected.load(std::memory_order_acquire))
        return true;
    CoMutexGuard guard(_mutex);
    if (_connected.load(std::memory_order_relaxed))
        return true;
    // The server's host name is looked up before the pool is asked, where a stop of this
    // operation ends the wait for the name service: the handle holds no connection yet
    // that a stop could reach.
    const VantleClientConnection::NamedHost host = VantleClientConnection::NamedHost::of(
        *_id, _lookUps, [&](std::string& why) { return stoppedSince(before, why); });
    if (host.stopped) {
        setLastError(host.error);
        return false;
    }
    try {
        _shared.reset(*_id, host);
    } catch (const CoException& e) {
        setLastError(e.what());
        return false;
    } catch (const std::exception& e) {
        setLastError(e.what());
        return false;
    }
    VantleClientConnection* connection = _shared.get();
    if (connection == nullptr) {
        setLastError(std::string("No connection to server '") + _id->getId() +
                     "': every pooled connection is in use");
        return false;
    }
    try {
        _base = std::make_unique<VantleBaseClientAPI>(*connection);
        _connection = connection;
        _node = std::make_unique<VantleNodeClientAPI>(*connection);
    } catch (const std::bad_alloc&) {
        // Made again at the next operation.
        setLastError(kOutOfMemory);
        return false;
    }
    // Sequentially consistent, as stop()'s look at it after it counts its stop: either the
    // stop finds the connection, or Call::connect() finds the stop.
    _connected.store(true);
    return true;
}

bool VantleServerImp::getDaemonInfo(VantleDaemonInfo& info) {
    return withBase([&](VantleBaseClientAPI& base) { return base.getDaemonInfo(info); });
}

bool VantleServerImp::protocolVersion(VantleProtocolVersion& version) {
    return withBase([&](VantleBaseClientAPI& base) { return base.getProtocolVersion(version); });
}

bool VantleServerImp::has(const VantleProtocolVersion& first, bool& result) {
    VantleProtocolVersion version;
    if (!protocolVersion(version))
        return false;
    result = VantleProtocolVersions::atLeast(version, first);
    return true;
}

void VantleServerImp::setLastError(const std::string& text) noexcept {
    setLastError(text.c_str());
}

void VantleServerImp::setLastError(const char* text) noexcept {
    std::string& kept = threadErrors().textFor(_errorKey);
    try {
        kept.assign(text != nullptr ? text : "");
    } catch (const std::bad_alloc&) {
        kept.assign(kOutOfMemory);  // short enough for the string's own room
    }
}

std::string VantleServerImp::lastErrorText() const {
    const std::string* text = threadErrors().find(_errorKey);
    return text != nullptr ? *text : std::string();
}

const char* VantleServerImp::threadLastError() const noexcept {
    std::string& text = threadErrors().shown();
    try {
        text = lastErrorText();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return text.c_str();
}

const char* VantleServerImp::describedText(std::string& kept,
                                           const char* (VantleDaemonInfo::*field)() const) {
    CoMutexGuard guard(_mutex);
    VantleDaemonInfo info;
    if (!getDaemonInfo(info))
        return nullptr;
    const char* text = (info.*field)();
    // Replaced only when it changed: another thread may be reading the same text.
    if (kept != text) {
        try {
            kept = text;
        } catch (const std::bad_alloc&) {
            setLastError(kOutOfMemory);
            return nullptr;
        }
    }
    return kept.c_str();
}

const char* VantleServerImp::hostName() {
    return describedText(_hostName, &VantleDaemonInfo::getHostName);
}

const char* VantleServerImp::hostUUID() {
    return describedText(_hostUUID, &VantleDaemonInfo::getHostUUID);
}

const VantleDaemonInfo* VantleServerImp::getDaemonInfo() {
    CoMutexGuard guard(_mutex);
    if (!getDaemonInfo(_dataInfo))
        return nullptr;
    const std::string named = _connection->getNamedAddress();
    _throughForward = !named.empty() && id().getPort() != 0 &&
                      !placesAt(_dataInfo, named.c_str(), id().getPort());
    // A server named by its address is reached there for frames too.
    _connection->keepToNamedAddress(_dataInfo);
    return &_dataInfo;
}

bool VantleServerImp::whoTookNodeConnection(Vantle::CoTcpTaker::Taker& out) {
    return _connection != nullptr && _connection->whoTookConnection(out);
}

const char* VantleServerImp::lastError() const {
    // Read by the data connection right away, in this thread.
    return threadLastError();
}

bool VantleServerImp::registerEventHandler(const VantleNodeId& node,
                                           VantleNodeEvent::Handler* handler, const char* format,
                                           const char* metadata) {
    ZK_ASSERT_TEXT(handler != nullptr, "hdlr");
    CoMutexGuard guard(_mutex);
    Call operation(*this);
    if (!operation.connect())
        return false;
    try {
        if (_events == nullptr) {
            _events = std::make_unique<VantleEventMonitor::Connection>(*_base);
            _eventsMade.store(true, std::memory_order_release);
        }
        std::string reason;
        if (_events->registerEventHandler(node, handler, format, metadata, &reason))
            return true;
        setLastError(reason);
    } catch (const std::bad_alloc&) {
        setLastError(kOutOfMemory);
    }
    return false;
}

bool VantleServerImp::unregisterEventHandler(const VantleNodeId& node,
                                             VantleNodeEvent::Handler* handler) {
    ZK_ASSERT_TEXT(handler != nullptr, "hdlr");
    VantleEventMonitor::Connection::DeliveryInProgress delivery;
    VantleEventMonitor::Connection* events = nullptr;
    bool ok = false;
    // Before the mutex: another thread's call may hold it while it waits for the watch's
    // re-registration on the server connection, which the server may answer late.
    if (_eventsMade.load(std::memory_order_acquire))
        _events->stop();
    {
        CoMutexGuard guard(_mutex);
        events = _events.get();
        if (events == nullptr)
            return true;
        try {
            std::string reason;
            ok = events->removeEventHandler(node, handler, &reason, delivery);
            if (!ok)
                setLastError(reason);
        } catch (const std::bad_alloc&) {
            setLastError(kOutOfMemory);
        }
    }
    // Without the mutex: the handler being delivered may query this handle. The event
    // connection, once made, goes only with the handle.
    events->waitForDelivery(delivery);
    return ok;
}

// ---- data path ----

VantleFrameClientAPI& VantleServerImp::frameApi() {
    if (_framesMade.load(std::memory_order_acquire))
        return *_frames;
    CoMutexGuard guard(_mutex);
    if (_framesMade.load(std::memory_order_relaxed))
        return *_frames;
    const VantleDaemonInfo* info = getDaemonInfo();
    if (info == nullptr)
        CO_THROW(lastErrorText().c_str());
    _frames.reset();
    VantleDaemonInfoMgr& manager = *this;
    _data = std::make_unique<VantleRawDataClientConnection>(manager);
    _frames = std::make_unique<VantleFrameClientAPI>(*_data, *info);
    _frames->setOwnerLock(&_mutex);
    _framesMade.store(true, std::memory_order_release);
    return *_frames;
}

template <class Body>
bool VantleServerImp::withFrames(Body&& body) {
    CoMutexGuard guard(_mutex);
    Call operation(*this);
    if (!operation.connect())
        return false;
    try {
        body(frameApi());
        return true;
    } catch (const CoException& e) {
        setLastError(e.what());
    } catch (const std::exception& e) {
        setLastError(e.what());
    }
    return false;
}

template <class Body>
bool VantleServerImp::withStreams(Body&& body) {
    CoMutexGuard guard(_mutex);
    bool has = false;
    if (!this->has(VantleProtocolVersions::kStreams, has))
        return false;
    if (!has) {
        setLastError(std::strerror(EACCES));
        return false;
    }
    return withFrames(body);
}

bool VantleServerImp::readFrame(const char* frameId, const void* params, size_t paramsSize,
                                void* buffer, size_t bufferSize, const char* readAhead1,
                                const char* readAhead2) {
    CoMutexGuard guard(_mutex);
    // Every frame asks: the version alone, as a copy of the description would allocate.
    VantleProtocolVersion version;
    if (!protocolVersion(version))
        return false;
    namespace PV = VantleProtocolVersions;
    // Older servers take no request data with a frame.
    if (!PV::atLeast(version, PV::kFrameParams))
        paramsSize = 0;
    const bool fastAck = PV::atLeast(version, PV::kFastAck);
    return withFrames([&](VantleFrameClientAPI& frames) {
        frames.readFrame(frameId, buffer, bufferSize, params, paramsSize, readAhead1, readAhead2,
                         fastAck);
    });
}

bool VantleServerImp::refuseNull(const void* argument, const char* reason) {
    if (argument != nullptr)
        return false;
    setLastError(reason);
    return true;
}

bool VantleServerImp::writeFrame(const char* frameId, const void* data, size_t size) {
    if (refuseNull(frameId, kNoFrameId) || (size != 0 && refuseNull(data, kNoData)))
        return false;
    return withFrames(
        [&](VantleFrameClientAPI& frames) { frames.writeFrame(frameId, data, size); });
}

bool VantleServerImp::readStream(const char* name, void* buffer, size_t bufferSize,
                                 size_t firstPosition, size_t unitSize, size_t& unitCount) {
    if (refuseNull(name, kNoStreamName) || (bufferSize != 0 && refuseNull(buffer, kNoBuffer)))
        return false;
    size_t count = unitCount;
    if (!withStreams([&](VantleFrameClientAPI& frames) {
            frames.readStream(name, buffer, bufferSize, firstPosition, unitSize, count);
        }))
        return false;
    unitCount = count;
    return true;
}

bool VantleServerImp::pushStream(const char* name, const char* localPath) {
    if (refuseNull(name, kNoStreamName) || refuseNull(localPath, kNoLocalFile))
        return false;
    return withStreams([&](VantleFrameClientAPI& frames) { frames.pushFile(name, localPath); });
}

bool VantleServerImp::pullStream(const char* name, const char* localPath) {
    if (refuseNull(name, kNoStreamName) || refuseNull(localPath, kNoLocalFile))
        return false;
    return withStreams([&](VantleFrameClientAPI& frames) { frames.pullFile(name, localPath); });
}

bool VantleServerImp::invalidateCache() {
    CoMutexGuard guard(_mutex);
    bool has = false;
    if (!this->has(VantleProtocolVersions::kInvalidateCache, has))
        return false;
    // Older servers have no cache to drop.
    if (!has)
        return true;
    return withFrames([](VantleFrameClientAPI& frames) { frames.invalidateCache(); });
}

void VantleServerImp::disconnect() {
    CoMutexGuard guard(_mutex);
    if (_framesMade.load(std::memory_order_acquire)) {
        _data->stop();
        _data->disconnect();
    }
    if (_connected.load(std::memory_order_acquire))
        _connection->disconnect();
}

bool VantleServerImp::isConnected() const {
    return _connected.load(std::memory_order_acquire) && _connection->isConnected();
}

void VantleServerImp::stop(const char* reason) const {
    {
        std::lock_guard<std::mutex> guard(_stopMutex);
        _stopReason = reason != nullptr ? reason : "";
        // Counted before the connection is looked at: an operation that has not reached
        // it yet finds the stop here.
        ++_stops;
    }
    _lookUps.wake();
    // Before the connection's: a re-registration that has not begun its next call yet sees
    // the stop, and the connection's stop below ends the call it has under way.
    if (_eventsMade.load(std::memory_order_acquire))
        _events->stop();
    if (_connected.load(std::memory_order_acquire))
        _connection->stop(reason);
    if (_framesMade.load(std::memory_order_acquire))
        _frames->stop();
}

void VantleServerImp::stopEvery(const char* reason) {
    // What the stops tell is told once the list's mutex is released: a log callback may
    // make or drop a handle.
    const CoMsg::Hold hold;
    std::lock_guard<std::mutex> guard(liveMutex());
    for (VantleServerImp* imp = s_firstLive; imp != nullptr; imp = imp->_nextLive)
        imp->stop(reason);
}

template <class Table, class Fetch>
bool VantleServerImp::fetchTable(Table& table, std::atomic<bool>& stale, Fetch&& fetch) {
    CoMutexGuard guard(_mutex);
    if (!stale.load())
        return true;
    if (!withBase([&](VantleBaseClientAPI& base) { return fetch(base, table); }))
        return false;
    stale.store(false);
    return true;
}

bool VantleServerImp::translationGroups(const std::vector<VantlePathTranslationGroup>*& groups) {
    groups = &_groups;
    return fetchTable(_groups, _groupsStale, [](VantleBaseClientAPI& base, auto& table) {
        return base.getTranslationGroups(table);
    });
}

bool VantleServerImp::hostTranslations(const std::vector<VantleHostTranslation>*& translations) {
    translations = &_hostTranslations;
    return fetchTable(
        _hostTranslations, _hostTranslationsStale,
        [](VantleBaseClientAPI& base, auto& table) { return base.getHostTranslations(table); });
}

bool VantleServerImp::osTypeTranslations(
    const std::vector<VantleOsTypeTranslation>*& translations) {
    translations = &_osTypeTranslations;
    return fetchTable(
        _osTypeTranslations, _osTypeTranslationsStale,
        [](VantleBaseClientAPI& base, auto& table) { return base.getOsTypeTranslations(table); });
}

// ---- handle ----

VantleServerHandle::VantleServerHandle(const VantleServerId& id)
    : _imp(std::make_unique<VantleServerImp>(id)) {}

VantleServerHandle::VantleServerHandle(const VantleServerHandle& other)
    : _imp(std::make_unique<VantleServerImp>(other.getId())) {}

VantleServerHandle::VantleServerHandle(VantleServerHandle&& other) noexcept
    : _imp(std::move(other._imp)) {}

VantleServerHandle::~VantleServerHandle() = default;

VantleServerImp& VantleServerHandle::imp() const {
    ZK_ASSERT_TEXT(_imp != nullptr, "imp_ != 0");
    return *_imp;
}

const VantleServerId& VantleServerHandle::getId() const {
    imp().connect();
    return imp().id();
}

const char* VantleServerHandle::getIdStr() const {
    return getId().getId();
}

const char* VantleServerHandle::lastError() const {
    return imp().threadLastError();
}

bool VantleServerHandle::getRootNode(VantleNodeHandle& root) const {
    VantleNodeId id;
    if (!imp().withNode([&](VantleNodeClientAPI& node) { return node.getRootNode(id); }))
        return false;
    root.setNodeId(id);
    root.setServer(*this);
    return true;
}

namespace {

template <class Query>
bool textQuery(VantleServerImp& imp, VantleStr& out, Query&& query) {
    std::string text;
    if (!imp.withNode([&](VantleNodeClientAPI& node) { return query(node, text); }))
        return false;
    out = text.c_str();
    return true;
}

// Whether (M, m, p, b) is at least (M', m', p', b').
bool atLeast(int major, int minor, int maintenance, int build, int major2, int minor2,
             int maintenance2, int build2) {
    return VantleProtocolVersions::atLeast({major, minor, maintenance, build},
                                           {major2, minor2, maintenance2, build2});
}

}  // namespace

bool VantleServerHandle::getVendor(VantleStr& vendor) const {
    return textQuery(imp(), vendor, [](VantleNodeClientAPI& node, std::string& text) {
        return node.queryNodePlugInVendor(text);
    });
}

bool VantleServerHandle::getProduct(VantleStr& product) const {
    return textQuery(imp(), product, [](VantleNodeClientAPI& node, std::string& text) {
        return node.queryNodePlugInProduct(text);
    });
}

bool VantleServerHandle::getVersion(int& major, int& minor) const {
    int a = 0;
    int b = 0;
    if (!imp().withNode(
            [&](VantleNodeClientAPI& node) { return node.queryNodePlugInVersion(a, b); }))
        return false;
    major = a;
    minor = b;
    return true;
}

bool VantleServerHandle::ping(unsigned int timeoutMs) const {
    return imp().withBase([&](VantleBaseClientAPI& base) { return base.ping(timeoutMs); });
}

bool VantleServerHandle::getProtocolVersion(int& major, int& minor) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    major = info.versionMajor;
    minor = info.versionMinor;
    return true;
}

bool VantleServerHandle::compareVersion(bool& result, int major, int minor, int maintenance,
                                        int build) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    result = atLeast(info.versionMajor, info.versionMinor, info.versionMaint, info.versionBuild,
                     major, minor, maintenance, build);
    return true;
}

bool VantleServerHandle::compareProductVersion(bool& result, int major, int minor, int maintenance,
                                               int build) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    result = atLeast(info.getProductVersionMajorNumber(), info.getProductVersionMinorNumber(),
                     info.getProductVersionMaintNumber(), info.getProductBuildNumber(), major,
                     minor, maintenance, build);
    return true;
}

bool VantleServerHandle::getInfo(VantleServerInfo& out) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    VantleServerInfoAccess::assign(out, info);
    return true;
}

bool VantleServerHandle::getStorageId(VantleStr& id) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    id = info.getStorageId();
    return true;
}

bool VantleServerHandle::isDatabase(const char* database) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    return std::strcmp(info.getDatabase(), database != nullptr ? database : "") == 0;
}

bool VantleServerHandle::getDisplayName(VantleStr& name) const {
    VantleDaemonInfo info;
    if (!imp().getDaemonInfo(info))
        return false;
    name = info.getDisplayName();
    return true;
}

const char* VantleServerHandle::getHostName() const {
    return imp().hostName();
}

const char* VantleServerHandle::getHostUUID() const {
    return imp().hostUUID();
}

bool VantleServerHandle::registerEventHandler(const VantleNodeId& node,
                                              VantleNodeEvent::Handler* handler, const char* format,
                                              const char* metadata) {
    return imp().registerEventHandler(node, handler, format, metadata);
}

bool VantleServerHandle::unregisterEventHandler(const VantleNodeId& node,
                                                VantleNodeEvent::Handler* handler) {
    return imp().unregisterEventHandler(node, handler);
}

void VantleServerHandle::disconnect() {
    imp().disconnect();
}

bool VantleServerHandle::isConnected() const {
    return imp().isConnected();
}

void VantleServerHandle::stop(const char* reason) const {
    imp().stop(reason);
}

bool VantleServerHandle::readFrame(const char* frameId, void* buffer, size_t bufferSize,
                                   const char* readAhead1, const char* readAhead2) {
    return imp().readFrame(frameId, nullptr, 0, buffer, bufferSize, readAhead1, readAhead2);
}

bool VantleServerHandle::readFrame(const char* frameId, const void* params, size_t paramsSize,
                                   void* buffer, size_t bufferSize, const char* readAhead1,
                                   const char* readAhead2) {
    return imp().readFrame(frameId, params, paramsSize, buffer, bufferSize, readAhead1, readAhead2);
}

bool VantleServerHandle::writeFrame(const char* frameId, const void* data, size_t size) {
    return imp().writeFrame(frameId, data, size);
}

bool VantleServerHandle::readStream(const char* name, void* buffer, size_t bufferSize,
                                    size_t firstPosition, size_t unitSize, size_t& unitCount) {
    return imp().readStream(name, buffer, bufferSize, firstPosition, unitSize, unitCount);
}

bool VantleServerHandle::pushStream(const char* name, const char* localPath) {
    return imp().pushStream(name, localPath);
}

bool VantleServerHandle::pullStream(const char* name, const char* localPath) {
    return imp().pullStream(name, localPath);
}

bool VantleServerHandle::invalidateCache() {
    return imp().invalidateCache();
}
