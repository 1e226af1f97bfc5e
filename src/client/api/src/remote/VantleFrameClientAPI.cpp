#include "remote/VantleFrameClientAPI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "CoException.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "CoNetworkConfig.h"
#include "OutputPath.h"
#include "ScopeGuard.h"
#include "StringUtil.h"
#include "Vantle/VantleFrameId.h"
#include "connection/VantleClientConnection.h"
#include "connection/VantleRawDataClientConnection.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleLogThrottle.h"
#include "discovery/VantleMulticastClient.h"
#include "discovery/VantleMulticastProtocol.h"
#include "discovery/VantleThisHost.h"
#include "envVar.h"
#include "rcAttrStream.h"
#include "zkAssert.h"

using Vantle::EnvVar;
using Vantle::RegEnvVar;
using Piece = VantleRawDataClientConnection::Piece;

namespace {

// The same setting as the remote-call connection's; entered here too.
EnvVar<bool> s_trace("ZK_VANTLE_TRACE", false);
RegEnvVar<bool> s_traceReg(__FILE__, s_trace);

// A size as its NUL-terminated decimal text.
class SizeText {
public:
    SizeText() = default;
    void set(std::size_t value) {
        _length = static_cast<std::size_t>(std::snprintf(_text, sizeof _text, "%zu", value));
    }
    void setSigned(ssize_t value) {
        _length = static_cast<std::size_t>(std::snprintf(_text, sizeof _text, "%zd", value));
    }
    Piece piece() const { return {_text, _length + 1}; }

private:
    char _text[24];
    std::size_t _length = 0;
};

Piece namePiece(VantleFrameInterface::Method method) {
    const char* name = VantleFrameInterface::methodToStr(method);
    return {name, std::strlen(name) + 1};
}

bool namesStream(VantleFrameInterface::Method method) {
    return method == VantleFrameInterface::READ_STREAM ||
           method == VantleFrameInterface::PUSH_FILE || method == VantleFrameInterface::PULL_FILE;
}

// One request in one write: the method's name; unless `argument` is null the argument and
// the size; then the size texts of `sizes`, then `body`. An argument with a control
// character never leaves.
void sendRequest(VantleRawDataClientConnection& connection, VantleFrameInterface::Method method,
                 const char* argument, ssize_t size, std::initializer_list<std::size_t> sizes,
                 const void* body, std::size_t bodySize) {
    if (argument != nullptr && !VantleFrameInterface::isSendableName(argument)) {
        const std::string shown = VantleLogThrottle::escape(argument, std::strlen(argument), 128);
        char message[256];
        std::snprintf(message, sizeof message, "Refusing the %s '%s': it holds control characters",
                      namesStream(method) ? "stream name" : "frame ID", shown.c_str());
        CO_THROW(message);
    }
    Piece pieces[8];
    SizeText texts[4];
    std::size_t count = 0;
    pieces[count++] = namePiece(method);
    if (argument != nullptr) {
        if (s_trace.getValue())
            CO_MSG_DEBUG("Calling %s(%s, %zd)", VantleFrameInterface::methodToStr(method), argument,
                         size);
        pieces[count++] = {argument, std::strlen(argument) + 1};
        texts[0].setSigned(size);
        pieces[count++] = texts[0].piece();
    } else if (s_trace.getValue()) {
        CO_MSG_DEBUG("Calling %s()", VantleFrameInterface::methodToStr(method));
    }
    ZK_HARD_ASSERT(sizes.size() <= 3);
    std::size_t i = 1;
    for (std::size_t value : sizes) {
        texts[i].set(value);
        pieces[count++] = texts[i++].piece();
    }
    if (bodySize != 0)
        pieces[count++] = {body, bodySize};
    connection.writeGathered(pieces, count);
}

// The reply of a request that succeeded is read whole: bytes behind it fail the request.
void finish(VantleRawDataClientConnection& connection) {
    if (!connection.finishReply())
        CO_THROW(VantleRawDataClientConnection::outOfStepText());
}

// A failure the server reported ends its reply: bytes behind it leave the stream out of
// step, and the connection goes, but the failure is the server's.
[[noreturn]] void throwServerFailure(VantleRawDataClientConnection& connection, const char* text) {
    connection.finishReply();
    CO_THROW(text);
}

void traceFinished(VantleFrameInterface::Method method) {
    if (s_trace.getValue())
        CO_MSG_DEBUG("Finished %s()", VantleFrameInterface::methodToStr(method));
}

// The failure of a local file names it: "<action> '<path>': <why>".
[[noreturn]] void throwFileFailure(const char* action, const char* path, const char* why) {
    const std::string text = std::string(action) + " '" + path + "': " + why;
    CO_THROW(text.c_str());
}

// The same with the system's text of `error` as the reason.
[[noreturn]] void throwFileError(int error, const char* action, const char* path) {
    throwFileFailure(action, path, std::strerror(error));
}

// 0, or the errno of the write that failed.
int writeAll(int fd, const char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return ENOSPC;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Framing

void VantleFrameClientAPI::writeMethodStringAndSize(VantleRawDataClientConnection& connection,
                                                    Method method, const char* argument,
                                                    ssize_t size) {
    ZK_ASSERT_TEXT(argument != nullptr, "str != 0");
    sendRequest(connection, method, argument, size, {}, nullptr, 0);
}

void VantleFrameClientAPI::writeMethod(VantleRawDataClientConnection& connection, Method method) {
    sendRequest(connection, method, nullptr, 0, {}, nullptr, 0);
}

void VantleFrameClientAPI::writeSize(VantleRawDataClientConnection& connection, std::size_t size) {
    SizeText text;
    text.set(size);
    const Piece piece = text.piece();
    connection.writeMore(piece.data, piece.size);
}

std::size_t VantleFrameClientAPI::readSize(VantleRawDataClientConnection& connection) {
    char text[kMaxSizeTextLength + 1];
    std::size_t value = 0;
    const bool whole = connection.readText(text, kMaxSizeTextLength);
    if (whole && parseSize(text, value))
        return value;
    if (whole)
        connection.disconnect();
    const std::string shown = VantleLogThrottle::escape(text, std::strlen(text), 64);
    char message[160];
    std::snprintf(message, sizeof message, "Invalid size received: '%s%s'", shown.c_str(),
                  whole ? "" : "...");
    CO_THROW(message);
}

void VantleFrameClientAPI::handleReturnCode(VantleRawDataClientConnection& connection) {
    char code[kMaxReturnCodeLength + 1];
    if (!connection.readText(code, kMaxReturnCodeLength) || code[0] != '\0')
        throwServerFailure(connection, code);
}

// ---------------------------------------------------------------------------------------
// Life

bool VantleFrameClientAPI::isRedirectCapable(const VantleDaemonInfo& info) {
    if (info.versionMajor != 2010)
        return info.versionMajor > 2010;
    if (info.versionMinor != 1)
        return info.versionMinor > 1;
    return info.versionMaint == 1;
}

VantleFrameClientAPI::VantleFrameClientAPI(VantleRawDataClientConnection& connection,
                                           const VantleDaemonInfo& info)
    : VantleFrameClientAPI(connection, info, VantleRedirectionsCache::getDefaultCapacity()) {}

VantleFrameClientAPI::VantleFrameClientAPI(VantleRawDataClientConnection& connection,
                                           const VantleDaemonInfo& info, unsigned redirections)
    : _connection(connection),
      _redirections(redirections),
      _redirectCapable(isRedirectCapable(info)) {
    _connection.setCallStops(&_stops, &_callStops);
}

VantleFrameClientAPI::~VantleFrameClientAPI() {
    // The data connection may outlive this object; the stops it was told of go with it.
    _connection.setCallStops(nullptr, nullptr);
}

char* VantleFrameClientAPI::getDataBuffer() const {
    if (!_dataBuffer)
        _dataBuffer.reset(new char[kDataBufferSize]);
    return _dataBuffer.get();
}

void VantleFrameClientAPI::stop() {
    // What the stops tell is told once the confirmations' and the redirected connections'
    // mutexes are released: a log callback may wait for the read that needs them to end.
    const Vantle::CoMsg::Hold hold;
    {
        Vantle::CoMutexGuard guard(_confirmMutex);
        _stops.fetch_add(1);
        // Closed for good: a confirmation's connection is not used again.
        for (VantleClientConnection* asked : _confirming)
            asked->close(nullptr);
    }
    _connection.stop();
    _redirections.stop();
}

// ---------------------------------------------------------------------------------------
// Frames

void VantleFrameClientAPI::readFrameReply(VantleRawDataClientConnection& connection, void* buffer,
                                          std::size_t size, bool noAck) {
    char text[kMaxReturnCodeLength + 1];
    if (!noAck) {
        if (!connection.readCodeThenData(text, kMaxReturnCodeLength, buffer, size))
            throwServerFailure(connection, text);
        finish(connection);
        return;
    }
    connection.read(buffer, size);
    finish(connection);
    if (getFastAckError(static_cast<const char*>(buffer), size, text, sizeof text))
        CO_THROW(text);
}

void VantleFrameClientAPI::readStreamReply(VantleRawDataClientConnection& connection, void* buffer,
                                           std::size_t bufferSize, std::size_t unitSize,
                                           std::size_t& unitCount) {
    handleReturnCode(connection);
    const std::size_t count = readSize(connection);
    unitCount = count;
    // The units the server sends must fit the buffer; those that do not stay unread,
    // and the stream with them.
    if (unitSize != 0 && count > bufferSize / unitSize) {
        connection.disconnect();
        CO_THROW("Buffer too small.");
    }
    connection.read(buffer, unitSize * count);
    finish(connection);
}

bool VantleFrameClientAPI::isAcceptableRedirect(const VantleDaemonInfo& info, std::string& why) {
    const int port = info.getFramePort();
    if (port < 0 || port > 65535) {
        why = "its frame port " + std::to_string(port) + " is no port";
        return false;
    }
    Vantle::CoNetworkConfig& config = Vantle::CoNetworkConfig::getInstance();
    bool accepted = false;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
        const char* address = info.getDataIP(i);
        if (address[0] == '\0')
            break;
        const int type = Vantle::CoIoTcpDescriptor::getAddrType(address);
        if (type != 1 && type != 2) {
            why = "its data address '" +
                  VantleLogThrottle::escape(address, std::strlen(address), 64) +
                  "' is no IP address";
            return false;
        }
        accepted = accepted || config.isIPInValidRange(address);
    }
    if (!accepted) {
        why = info.getDataIP(0)[0] == '\0'
                  ? "it names no data address"
                  : "the network configuration accepts none of its data addresses";
        return false;
    }
    return true;
}

namespace {

// Whether `known`, a confirmed description of the daemon, puts it where `named` does: the
// same frame port, and every data address the record names among its own.
bool placesAsNamed(const VantleDaemonInfo& known, const VantleDaemonInfo& named, std::string& why) {
    if (known.getFramePort() != named.getFramePort()) {
        why = "its frame port is " + std::to_string(known.getFramePort()) + ", not " +
              std::to_string(named.getFramePort());
        return false;
    }
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && named.getDataIP(i)[0] != '\0'; ++i) {
        if (!known.listsAddress(named.getDataIP(i))) {
            why = std::string("it does not serve at ") + named.getDataIP(i);
            return false;
        }
    }
    return true;
}

// The record with the confirmed description's word for everything but the data
// addresses: those the record names at which the daemon itself spoke (`spoke`), in the
// record's order. A description lists whatever addresses its sender writes, so only
// where the daemon answered is it known to be.
template <class Spoke>
VantleDaemonInfo confirmedAt(VantleDaemonInfo known, const VantleDaemonInfo& named, Spoke spoke) {
    unsigned kept = 0;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && named.getDataIP(i)[0] != '\0'; ++i) {
        if (spoke(Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(named.getDataIP(i))))
            known.setDataIP(kept++, named.getDataIP(i));
    }
    for (unsigned i = kept; i < VantleDaemonInfo::kMaxIPs; ++i)
        known.setDataIP(i, "");
    return known;
}

// What the daemon says of itself at the record's node port, asked where its frames are to
// come from (`address`): a connection of its own that checks, as every connection does,
// that the storage ID answers there. `asking` is told the connection while it is in use,
// and false from it ends the ask before it begins (a stop came).
template <class Asking>
bool askDaemon(const VantleDaemonInfo& named, const char* address, VantleDaemonInfo& out,
               std::string& why, Asking&& asking) {
    if (Vantle::CoIoTcpDescriptor::getAddrType(address) != 1 &&
        Vantle::CoIoTcpDescriptor::getAddrType(address) != 2) {
        why = "it names no address to ask it at";
        return false;
    }
    try {
        VantleServerId id(named.getDatabase(), address, named.nodePortOrDefault());
        id.storageId = named.getStorageId();
        VantleClientConnection connection(id);
        if (!asking(&connection)) {
            why = Vantle::StringUtil::errnoText(ECONNABORTED);
            return false;
        }
        Vantle::ScopeGuard done([&asking] { asking(nullptr); });
        connection.connect(
            static_cast<unsigned>(VantleClientConnection::getDefaultConnectionTimeoutMs()), 0);
        out = connection.getDaemonInfo(true);
        return true;
    } catch (const Vantle::CoException& e) {
        why = e.what();
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

// What can be told of a redirection without its daemon: whether the client may go there
// at all.
bool admissible(const VantleDaemonInfo& named, const VantleDaemonInfo* redirecting,
                std::string& why) {
    if (!VantleFrameClientAPI::isAcceptableRedirect(named, why))
        return false;
    if (named.getStorageId()[0] == '\0') {
        why = "it names no storage ID to confirm the daemon by";
        return false;
    }
    // A server elsewhere must not make this client a way into this host.
    bool thisHost = false;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && !thisHost; ++i) {
        thisHost = VantleThisHost::isThisHostAddress(named.getMetadataIP(i)) ||
                   VantleThisHost::isThisHostAddress(named.getDataIP(i));
    }
    if (thisHost && (redirecting == nullptr || !VantleThisHost::confirms(*redirecting))) {
        why = "it names an address of this host, and the server redirecting is not on this host";
        return false;
    }
    return true;
}

// Discovery's word: 1 when it heard the daemon's claim from data addresses the record
// names, with that frame port (the description to go to in `confirmed`); -1 when it
// refuses the storage ID (why: two claim it); 0 when it cannot tell.
int heardConfirmation(const VantleDaemonInfo& named, VantleDaemonInfo& confirmed,
                      std::string& why) {
    const VantleMulticastClient::Ref discovery = VantleMulticastClient::existing();
    if (!discovery)
        return 0;
    VantleServerId byStorage;
    byStorage.storageId = named.getStorageId();
    VantleMulticastClient::Resolution known;
    std::string misplaced;
    // Not heard of is an answer: the daemon is then asked.
    if (discovery->lookUp(byStorage, known, nullptr, true)) {
        if (!placesAsNamed(known.info, named, misplaced))
            return 0;
        const VantleDaemonInfo heard =
            confirmedAt(known.info, named, [&known](const char* address) {
                return std::find(known.senders.begin(), known.senders.end(), address) !=
                       known.senders.end();
            });
        if (heard.getDataIP(0)[0] == '\0')
            return 0;
        confirmed = heard;
        return 1;
    }
    if (known.conflict.empty())
        return 0;
    why = known.conflict;
    return -1;
}

// Whether discovery's first pass is over (or there is no discovery): its word on a daemon
// is then what it is, and a look-up does not wait.
bool discoverySettled() {
    const VantleMulticastClient::Ref discovery = VantleMulticastClient::existing();
    return !discovery || discovery->firstPassEnded();
}

// The first data address of a record, where its daemon is asked.
std::string firstAddressOf(const VantleDaemonInfo& named) {
    return Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(named.getDataIP(0));
}

// What an asked daemon said of itself, as what the client connects to: false (why) when
// it does not put itself where the record does.
bool takeAnswer(const VantleDaemonInfo& own, const VantleDaemonInfo& named,
                const std::string& first, VantleDaemonInfo& confirmed, std::string& why) {
    if (!placesAsNamed(own, named, why))
        return false;
    confirmed = confirmedAt(own, named, [&first](const char* address) { return first == address; });
    return true;
}

const char* const kNotConfirmed = "no server confirms the daemon it names: ";
const char* const kUnreachable = "its daemon could not be reached: ";

// "Ignoring the redirection of frame '<ID>': <why>.", as a warning, or at debug level when
// it was told before.
void tellIgnored(const char* frameId, const std::string& why, bool toldBefore) {
    const char* shownId = frameId != nullptr ? frameId : "";
    const std::string shown = VantleLogThrottle::escape(shownId, std::strlen(shownId), 128);
    if (toldBefore)
        CO_MSG_DEBUG("Ignoring the redirection of frame '%s': %s.", shown.c_str(), why.c_str());
    else
        CO_MSG_WARN("Ignoring the redirection of frame '%s': %s.", shown.c_str(), why.c_str());
}

}  // namespace

int VantleFrameClientAPI::readRedirectRecord(VantleRawDataClientConnection& connection,
                                             VantleDaemonInfo& named, std::string& why) {
    const std::size_t length = readSize(connection);
    if (length == 0) {
        finish(connection);
        return 0;
    }
    if (length > kMaxRedirectRecordLength) {
        connection.disconnect();
        char message[128];
        std::snprintf(message, sizeof message,
                      "Redirection record too long: %zu bytes (at most %zu)", length,
                      kMaxRedirectRecordLength);
        CO_THROW(message);
    }
    std::unique_ptr<char[]> text(new char[length + 1]);
    connection.read(text.get(), length);
    finish(connection);
    text[length] = '\0';
    // A server's word for where a frame is: held to what a discovered server's
    // description must be, else the frame is read where it was asked for.
    if (std::strlen(text.get()) != length ||
        !VantleMulticastProtocol::isWellFormedStream(text.get(), length)) {
        why = "it is no attribute stream";
        return -1;
    }
    named = VantleDaemonInfo(Vantle::rcAttrStream(text.get()));
    return 1;
}

// The owner's lock let go for a wait and taken back after it, the call's own stops with it.
class VantleFrameClientAPI::Unlocked {
public:
    explicit Unlocked(VantleFrameClientAPI& api)
        : _api(api),
          _callStops(api._callStops),
          _holds(api._ownerLock != nullptr ? api._ownerLock->release() : 0) {}
    ~Unlocked() {
        if (_api._ownerLock != nullptr)
            _api._ownerLock->retake(_holds);
        _api._callStops = _callStops;
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // The stops made before the call began, whatever other calls set meanwhile.
    uint64_t callStops() const { return _callStops; }

private:
    VantleFrameClientAPI& _api;
    const uint64_t _callStops;
    const unsigned _holds;
};

void VantleFrameClientAPI::beginCall() {
    _callStops = _stops.load();
}

void VantleFrameClientAPI::throwIfStopped() const {
    if (stopped())
        CO_THROW(Vantle::StringUtil::errnoText(ECONNABORTED).c_str());
}

VantleRawDataClientConnection& VantleFrameClientAPI::route(const char* frameId) {
    throwIfStopped();
    if (!_redirectCapable)
        return _connection;
    VantleRawDataClientConnection& redirected = _redirections.find(frameId, _connection);
    if (&redirected == &_connection)
        return _connection;
    redirected.setCallStops(&_stops, &_callStops);
    if (redirected.isConnected())
        return redirected;
    const std::string target =
        VantleRedirectionsCache::connectionKey(*redirected.getManager().getDaemonInfo());
    // While its daemon is away the server that redirected the frame serves it, as it does
    // the redirections that name that daemon meanwhile; nothing was sent to the daemon, so
    // the request goes out whole to the server.
    if (const std::optional<std::string> failure = _redirections.failureOf(target)) {
        tellIgnored(frameId, kUnreachable + *failure, true);
        return _connection;
    }
    const auto started = VantleRedirectionsCache::Clock::now();
    try {
        redirected.connectForRequest();
    } catch (const Vantle::CoException& e) {
        // A stop says nothing of the daemon.
        if (stopped())
            throw;
        const bool toldBefore = _redirections.rememberFailure(
            target, e.what(), VantleRedirectionsCache::Clock::now() - started);
        tellIgnored(frameId, kUnreachable + std::string(e.what()), toldBefore);
        return _connection;
    }
    _redirections.forgetFailure(target);
    return redirected;
}

bool VantleFrameClientAPI::confirm(const VantleDaemonInfo& named, VantleDaemonInfo& confirmed,
                                   std::string& why, bool& remembered) {
    const std::string first = firstAddressOf(named);
    const std::string target =
        VantleRedirectionsCache::confirmationKey(named, first, named.nodePortOrDefault());
    if (std::optional<std::string> failure = _redirections.failureOf(target)) {
        why = std::move(*failure);
        remembered = true;
        return false;
    }
    int heard = 0;
    bool answered = false;
    // Whether what discovery says is all it will say: before its first pass has ended a
    // look-up waits for the pass, which no stop ends, and a daemon it has not heard of yet
    // may still be heard.
    bool settled = discoverySettled();
    VantleDaemonInfo own;
    VantleRedirectionsCache::Clock::duration cost{};
    {
        // The waits are on another server: the owner's other callers go on meanwhile, and
        // stop() reaches the ask through the connection made for it.
        Unlocked unlocked(*this);
        const uint64_t callStops = unlocked.callStops();
        if (settled)
            heard = heardConfirmation(named, confirmed, why);
        if (heard == 0) {
            VantleClientConnection* registered = nullptr;
            const auto started = VantleRedirectionsCache::Clock::now();
            answered =
                askDaemon(named, first.c_str(), own, why, [&](VantleClientConnection* asked) {
                    Vantle::CoMutexGuard guard(_confirmMutex);
                    if (asked == nullptr) {
                        _confirming.erase(
                            std::remove(_confirming.begin(), _confirming.end(), registered),
                            _confirming.end());
                        return true;
                    }
                    // Counted under the mutex that stop() counts under: a stop either sees
                    // this connection or is seen here.
                    if (_stops.load() != callStops)
                        return false;
                    _confirming.push_back(asked);
                    registered = asked;
                    return true;
                });
            cost = VantleRedirectionsCache::Clock::now() - started;
        }
        // An ask that failed before discovery had its say: discovery now, when it can.
        if (heard == 0 && !answered && !settled && _stops.load() == callStops &&
            discoverySettled()) {
            settled = true;
            std::string heardWhy;
            heard = heardConfirmation(named, confirmed, heardWhy);
            if (heard < 0)
                why = heardWhy;
        }
    }
    throwIfStopped();
    if (heard != 0)
        return heard > 0;
    if (!answered || !takeAnswer(own, named, first, confirmed, why)) {
        why = kNotConfirmed + why;
        // Remembered only once discovery could have told otherwise.
        if (settled)
            remembered = _redirections.rememberFailure(target, why, cost);
        return false;
    }
    _redirections.forgetFailure(target);
    return true;
}

bool VantleFrameClientAPI::followsRedirect(const VantleDaemonInfo& named,
                                           const VantleDaemonInfo* redirecting,
                                           VantleDaemonInfo& confirmed, std::string& why,
                                           bool& remembered) {
    remembered = false;
    if (!admissible(named, redirecting, why) || !confirm(named, confirmed, why, remembered))
        return false;
    const std::optional<std::string> failure =
        _redirections.failureOf(VantleRedirectionsCache::connectionKey(confirmed));
    if (!failure)
        return true;
    // Told when it failed.
    why = kUnreachable + *failure;
    remembered = true;
    return false;
}

bool VantleFrameClientAPI::follow(const char* frameId, const VantleDaemonInfo& named,
                                  VantleDaemonInfoMgr& redirecting, VantleDaemonInfo& confirmed) {
    std::string why;
    bool remembered = false;
    if (followsRedirect(named, redirecting.getDaemonInfo(), confirmed, why, remembered))
        return true;
    tellIgnored(frameId, why, remembered);
    return false;
}

void VantleFrameClientAPI::announce(const char* frameId, const void* params, std::size_t paramsSize,
                                    std::size_t bufferSize, bool* redirected,
                                    VantleDaemonInfo* redirection) {
    VantleRawDataClientConnection& connection = route(frameId);
    const Method method =
        _redirectCapable ? READ_AHEAD_REDIRECT : (paramsSize != 0 ? READ_AHEAD_PARAMS : READ_AHEAD);
    const ssize_t size = static_cast<ssize_t>(bufferSize);
    if (method == READ_AHEAD)
        sendRequest(connection, method, frameId, size, {}, nullptr, 0);
    else
        sendRequest(connection, method, frameId, size, {paramsSize}, params, paramsSize);
    if (_redirectCapable) {
        VantleDaemonInfo named;
        VantleDaemonInfo daemon{Vantle::rcAttrStream("")};
        std::string why;
        const int record = readRedirectRecord(connection, named, why);
        // The connection is not used again here: following may let other calls run, and
        // recording may close it.
        bool follows = false;
        if (record > 0)
            follows = follow(frameId, named, connection.getManager(), daemon);
        else if (record < 0)
            tellIgnored(frameId, why, false);
        if (redirected != nullptr)
            *redirected = follows;
        if (follows) {
            if (redirection != nullptr)
                *redirection = daemon;
            _redirections.add(frameId, daemon);
        }
    }
    traceFinished(method);
}

void VantleFrameClientAPI::readAhead(const VantleFrameId& frameId, const void* params,
                                     std::size_t paramsSize, std::size_t bufferSize,
                                     bool& redirected, VantleDaemonInfo& redirection) {
    beginCall();
    announce(frameId.id(), params, paramsSize, bufferSize, &redirected, &redirection);
}

void VantleFrameClientAPI::readFrame(const char* frameId, void* buffer, std::size_t bufferSize,
                                     const void* params, std::size_t paramsSize,
                                     const char* readAhead1, const char* readAhead2, bool fastAck) {
    beginCall();
    const bool noAck = fastAck && bufferSize > kMaxAcknowledgedOnlySize;
    for (const char* hint : {readAhead1, readAhead2}) {
        if (hint != nullptr && hint[0] != '\0')
            announce(hint, params, paramsSize, bufferSize, nullptr, nullptr);
    }
    if (frameId == nullptr || frameId[0] == '\0' || buffer == nullptr || bufferSize == 0)
        return;
    VantleRawDataClientConnection& connection = route(frameId);
    const bool withParams = paramsSize != 0;
    const Method method = noAck ? (withParams ? READ_FRAME_PARAMS_NO_ACK : READ_FRAME_NO_ACK)
                                : (withParams ? READ_FRAME_PARAMS : READ_FRAME);
    const ssize_t size = static_cast<ssize_t>(bufferSize);
    if (withParams)
        sendRequest(connection, method, frameId, size, {paramsSize}, params, paramsSize);
    else
        sendRequest(connection, method, frameId, size, {}, nullptr, 0);
    readFrameReply(connection, buffer, bufferSize, noAck);
    traceFinished(method);
}

void VantleFrameClientAPI::writeFrame(const char* frameId, const void* data, std::size_t size) {
    ZK_ASSERT_TEXT(frameId != nullptr, "str != 0");
    beginCall();
    sendRequest(_connection, WRITE_FRAME, frameId, static_cast<ssize_t>(size), {}, data, size);
    handleReturnCode(_connection);
    finish(_connection);
    traceFinished(WRITE_FRAME);
}

// ---------------------------------------------------------------------------------------
// Streams and files

void VantleFrameClientAPI::readStream(const char* name, void* buffer, std::size_t bufferSize,
                                      std::size_t firstPosition, std::size_t unitSize,
                                      std::size_t& unitCount) {
    ZK_ASSERT_TEXT(name != nullptr, "str != 0");
    beginCall();
    sendRequest(_connection, READ_STREAM, name, static_cast<ssize_t>(bufferSize),
                {firstPosition, unitSize, unitCount}, nullptr, 0);
    readStreamReply(_connection, buffer, bufferSize, unitSize, unitCount);
    traceFinished(READ_STREAM);
}

void VantleFrameClientAPI::pushFile(const char* name, const char* localPath) {
    ZK_ASSERT_TEXT(name != nullptr, "str != 0");
    beginCall();
    // Opened and sized before the request: what the head declares is what is sent. Not
    // blocking on a pipe's open, which could never be sized anyway.
    const int fd = ::open(localPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throwFileError(errno, "Could not read", localPath);
    Vantle::ScopeGuard closeFile([fd] { ::close(fd); });
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        throwFileError(errno, "Could not get the size of", localPath);
    if (!S_ISREG(file.st_mode))
        throwFileFailure("Could not send", localPath, "not a regular file, whose size is known");
    const std::size_t size = static_cast<std::size_t>(file.st_size);

    sendRequest(_connection, PUSH_FILE, name, static_cast<ssize_t>(size), {}, nullptr, 0);
    handleReturnCode(_connection);
    finish(_connection);  // the server waits for the file now
    char* chunk = getDataBuffer();
    std::size_t left = size;
    while (left != 0) {
        const ssize_t got = ::read(fd, chunk, std::min(left, kDataBufferSize));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The server waits for bytes that will not come.
            const int error = got < 0 ? errno : 0;
            _connection.disconnect();
            if (error != 0)
                throwFileError(error, "Could not read", localPath);
            throwFileFailure("Could not send", localPath, "the file shrank while being sent");
        }
        _connection.writeMore(chunk, static_cast<std::size_t>(got));
        left -= static_cast<std::size_t>(got);
    }
    handleReturnCode(_connection);
    finish(_connection);
    traceFinished(PUSH_FILE);
}

void VantleFrameClientAPI::pullFile(const char* name, const char* localPath) {
    ZK_ASSERT_TEXT(name != nullptr, "str != 0");
    beginCall();
    // The local file is made ready before the request, so that a local failure leaves the
    // connection alone. The content goes to a new file beside the target that replaces
    // it only once the server has confirmed the whole stream; a device or a pipe is
    // written as it is.
    Vantle::fileCreation::ReplacingFile file;
    std::string why;
    if (!file.open(localPath, 0666, why))
        throwFileFailure("Could not write", localPath, why.c_str());

    char* chunk = getDataBuffer();
    sendRequest(_connection, PULL_FILE, name, static_cast<ssize_t>(kDataBufferSize), {}, nullptr,
                0);
    std::size_t left = readSize(_connection);
    while (left != 0) {
        const std::size_t part = std::min(left, kDataBufferSize);
        _connection.read(chunk, part);
        if (const int error = writeAll(file.fd(), chunk, part)) {
            _connection.disconnect();  // the rest of the stream stays unread
            throwFileError(error, "Could not write", localPath);
        }
        left -= part;
    }
    handleReturnCode(_connection);
    finish(_connection);
    const int error = file.commit();
    if (error != 0)
        throwFileError(error, "Could not write", localPath);
    traceFinished(PULL_FILE);
}

void VantleFrameClientAPI::noOp() {
    beginCall();
    writeMethod(_connection, NO_OP);
    // No reply comes: the request is over once it is sent.
    finish(_connection);
    traceFinished(NO_OP);
}

void VantleFrameClientAPI::invalidateCache() {
    beginCall();
    writeMethod(_connection, INVALIDATE_CACHE);
    handleReturnCode(_connection);
    finish(_connection);
    traceFinished(INVALIDATE_CACHE);
}
