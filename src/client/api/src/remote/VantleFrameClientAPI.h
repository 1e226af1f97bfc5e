// The client side of the data protocol: reads and writes frames, announces frames to read
// ahead (and learns where a redirect-capable server serves them from), reads streams,
// sends and fetches whole files, and asks the server to drop its cache, over the server
// handle's data connection or, for redirected frames, the connection of their daemon.
// Frames go straight between the socket and the caller's buffer; only files pass
// through a 256 KiB buffer, allocated once. Every failure is a CoException; a reply that
// cannot be read whole, or that leaves the stream out of step, drops its connection.
//
// A redirection is followed only to a daemon that confirms itself. A daemon that could not
// be confirmed or reached is not tried again for a pause that grows while it keeps failing
// (VantleRedirectionsCache): meanwhile the server that redirected the frames serves them,
// those already sent to that daemon as well as those of the redirections that name it.
// Writes, streams and files always go to the server itself.
//
// Threads: one thread at a time (the server handle's mutex serialises the calls), but for
// the wait of a daemon asked to confirm a redirection, during which a call lets go of its
// owner's lock (OwnerLock) and another call may run; stop() may come from any other thread
// to end the call in progress, that wait included.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoMutex.h"
#include "connection/VantleRedirectionsCache.h"
#include "remote/VantleFrameInterface.h"

class VantleClientConnection;
class VantleDaemonInfo;
class VantleDaemonInfoMgr;
class VantleFrameId;
class VantleRawDataClientConnection;

class VantleFrameClientAPI : private VantleFrameInterface {
public:
    // The buffer of file transfers.
    static constexpr std::size_t kDataBufferSize = 262144;

    // The lock the owner holds around every call. A call lets go of it while a daemon that
    // a redirection names is asked to confirm itself, a wait on a server that the owner's
    // other callers did not ask for.
    class OwnerLock {
    public:
        virtual ~OwnerLock() = default;
        // Lets go of every hold of the calling thread, which holds the lock; what retake
        // takes back.
        virtual unsigned release() = 0;
        virtual void retake(unsigned holds) = 0;
    };

    // Sends the request head in one write: the method's name, the argument and the size
    // (as "%zd"), each NUL-terminated. `argument` must not be null.
    static void writeMethodStringAndSize(VantleRawDataClientConnection& connection, Method method,
                                         const char* argument, ssize_t size);
    // Sends the method's name alone.
    static void writeMethod(VantleRawDataClientConnection& connection, Method method);
    // Sends a size text ("%zu" and NUL), continuing the request in progress.
    static void writeSize(VantleRawDataClientConnection& connection, std::size_t size);
    // Reads a size text. A text longer than kMaxSizeTextLength, or one that is no size,
    // drops the connection and throws.
    static std::size_t readSize(VantleRawDataClientConnection& connection);
    // Reads a return code and throws it when it is not empty; a code longer than
    // kMaxReturnCodeLength is thrown cut to that length, its connection dropped.
    static void handleReturnCode(VantleRawDataClientConnection& connection);

    // The replies of the requests that have more than a return code, read from the
    // connection the request went out on; each reads its reply whole or drops the
    // connection. A frame read's: with `noAck` the frame alone (the failure mark thrown),
    // else a return code and then the frame.
    static void readFrameReply(VantleRawDataClientConnection& connection, void* buffer,
                               std::size_t size, bool noAck);
    // "ReadStream": a return code, the count of units (stored into `unitCount`) and the
    // units; "Buffer too small." when they would not fit.
    static void readStreamReply(VantleRawDataClientConnection& connection, void* buffer,
                                std::size_t bufferSize, std::size_t unitSize,
                                std::size_t& unitCount);
    // The record of a "ReadAheadRedirect" reply, read whole: 0 when the server names no
    // daemon, 1 with the record in `named`, -1 when what it sent is no record (the reason
    // in `why`; the frame is then read from the server that was asked). A record longer
    // than kMaxRedirectRecordLength drops the connection and throws.
    static int readRedirectRecord(VantleRawDataClientConnection& connection,
                                  VantleDaemonInfo& named, std::string& why);
    // Whether a redirection names a daemon the client may go to: a frame port, data
    // addresses that are IP addresses, and at least one of them within the ranges the
    // network configuration accepts. False with the reason in `why`.
    static bool isAcceptableRedirect(const VantleDaemonInfo& info, std::string& why);

    // The connection must outlive this object. The server's protocol version in `info`
    // decides, once, whether it is redirect-capable. The redirection cache holds
    // ZK_VANTLE_REDIRECTION_CACHE_SIZE frames, or `redirections`.
    VantleFrameClientAPI(VantleRawDataClientConnection& connection, const VantleDaemonInfo& info);
    VantleFrameClientAPI(VantleRawDataClientConnection& connection, const VantleDaemonInfo& info,
                         unsigned redirections);
    virtual ~VantleFrameClientAPI();
    VantleFrameClientAPI(const VantleFrameClientAPI&) = delete;
    VantleFrameClientAPI& operator=(const VantleFrameClientAPI&) = delete;

    // Announces the read-ahead hints (null or empty: none), then reads the frame into the
    // buffer; a null or empty frame ID, a null buffer or a size of 0 reads nothing. With
    // `fastAck` and a buffer above kMaxAcknowledgedOnlySize bytes the server sends the
    // frame without a return code and marks a failure inside the buffer.
    void readFrame(const char* frameId, void* buffer, std::size_t bufferSize, const void* params,
                   std::size_t paramsSize, const char* readAhead1, const char* readAhead2,
                   bool fastAck);
    // Asks the server to prefetch the frame; a redirect-capable server answers where the
    // frame will be served from (`redirected`, `redirection`), and later reads of it go
    // there. On a server without redirection `redirected` is left as it is.
    void readAhead(const VantleFrameId& frameId, const void* params, std::size_t paramsSize,
                   std::size_t bufferSize, bool& redirected, VantleDaemonInfo& redirection);
    void writeFrame(const char* frameId, const void* data, std::size_t size);
    // Up to `unitCount` units of `unitSize` bytes of the stream from `firstPosition`; the
    // count the server sent comes back in `unitCount`.
    void readStream(const char* name, void* buffer, std::size_t bufferSize,
                    std::size_t firstPosition, std::size_t unitSize, std::size_t& unitCount);
    // Sends the local file as the stream: opened and sized first, then exactly that many
    // bytes.
    void pushFile(const char* name, const char* localPath);
    // Fetches the stream into the local file; the file takes the new content only when
    // the whole transfer succeeded, else it stays as it was.
    void pullFile(const char* name, const char* localPath);
    void noOp();
    void invalidateCache();
    // Ends the call in progress: its transfer or connect on the data connection or a
    // redirected one, the wait of a daemon asked to confirm a redirection, and each request
    // the call would make after it; the call fails with the connection-aborted text, and
    // the next call runs. Any thread.
    void stop();
    // Null (the default): nothing is let go.
    void setOwnerLock(OwnerLock* lock) { _ownerLock = lock; }
    // Whether the client follows a redirection to `named`, a server's word: a record that
    // isAcceptableRedirect and names a storage ID, of a daemon the client confirms is the
    // one it names at the data addresses it names (discovery heard the daemon's claim,
    // with that frame port, from those addresses, or the daemon, asked at its node port on
    // the first of them, answers as itself there), that reaches this host only when
    // `redirecting`, the server that sent it, is itself on this host, and whose data
    // connection is not in its pause after a failure. On true `confirmed` is what the
    // client connects to: the confirmed description, with those of the record's data
    // addresses at which the daemon was heard or asked. False with the reason in `why`,
    // and `remembered` when that failure was told before (it is in its pause, or failed
    // again when tried after it). The ask runs as confirm() says; a stop throws.
    bool followsRedirect(const VantleDaemonInfo& named, const VantleDaemonInfo* redirecting,
                         VantleDaemonInfo& confirmed, std::string& why, bool& remembered);

    // The 256 KiB buffer of file transfers, allocated on the first call.
    char* getDataBuffer() const;
    bool isRedirectCapable() const { return _redirectCapable; }
    const VantleRedirectionsCache& getRedirections() const { return _redirections; }

    // Whether a server at that protocol version answers "ReadAheadRedirect".
    static bool isRedirectCapable(const VantleDaemonInfo& info);

private:
    class Unlocked;

    // A public call begins: stops made before it are forgotten.
    void beginCall();
    // A stop came since the call began.
    bool stopped() const { return _stops.load() != _callStops; }
    void throwIfStopped() const;
    // The connection a frame's requests go to: its daemon's when a redirection of it is
    // recorded, opened first, else the data connection. While that daemon is in its pause
    // after a failure, and when it cannot be reached now (which starts a pause), the data
    // connection, whose server redirected the frame; only a stop throws.
    VantleRawDataClientConnection& route(const char* frameId);
    // readAhead with the frame ID as a text; `redirected` and `redirection` may be null.
    void announce(const char* frameId, const void* params, std::size_t paramsSize,
                  std::size_t bufferSize, bool* redirected, VantleDaemonInfo* redirection);
    // followsRedirect for the frame's redirection, sent by the daemon of `redirecting`; a
    // redirection not followed is said, naming the frame.
    bool follow(const char* frameId, const VantleDaemonInfo& named,
                VantleDaemonInfoMgr& redirecting, VantleDaemonInfo& confirmed);
    // Whether the daemon `named` is confirmed, by discovery or else asked at its node port
    // on the first address the record names, without the owner's lock and within reach of
    // stop() (which throws); a daemon that failed so is not asked again during its pause
    // (false, with `remembered` when that failure was told before).
    bool confirm(const VantleDaemonInfo& named, VantleDaemonInfo& confirmed, std::string& why,
                 bool& remembered);

    VantleRawDataClientConnection& _connection;
    VantleRedirectionsCache _redirections;
    mutable std::unique_ptr<char[]> _dataBuffer;
    const bool _redirectCapable;
    OwnerLock* _ownerLock = nullptr;
    // Stops so far, and those made before the call in progress began (the calling thread's,
    // kept across a confirmation's wait by that call itself).
    std::atomic<uint64_t> _stops{0};
    uint64_t _callStops = 0;
    // The connections of the confirmations in progress, against stop().
    Vantle::CoMutex _confirmMutex;
    std::vector<VantleClientConnection*> _confirming;
};
