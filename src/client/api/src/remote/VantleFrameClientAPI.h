// The client side of the data protocol: reads and writes frames, announces frames to read
// ahead (and learns where a redirect-capable server serves them from), reads streams,
// sends and fetches whole files, and asks the server to drop its cache, over the server
// handle's data connection or, for redirected frames, the connection of their daemon.
// Frames go straight between the socket and the caller's buffer; only files pass
// through a 256 KiB buffer, allocated once. Every failure is a CoException; a reply that
// cannot be read whole, or that leaves the stream out of step, drops its connection.
//
// Threads: one thread at a time (the server handle's mutex serialises the calls); stop()
// may come from any other thread to end a transfer in progress.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "connection/VantleRedirectionsCache.h"
#include "remote/VantleFrameInterface.h"

class VantleDaemonInfo;
class VantleFrameId;
class VantleRawDataClientConnection;

class VantleFrameClientAPI : private VantleFrameInterface {
public:
    // The buffer of file transfers.
    static constexpr std::size_t kDataBufferSize = 262144;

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
    // "ReadAheadRedirect": true with the daemon in `redirection` when the server names one
    // that confirmRedirect accepts (the server that redirects is the connection's
    // daemon); a record that is not one is ignored (false) with a warning naming
    // `frameId`, and the frame is read from the server that was asked.
    static bool readRedirectReply(VantleRawDataClientConnection& connection,
                                  VantleDaemonInfo& redirection, const char* frameId = nullptr);
    // Whether a redirection names a daemon the client may go to: a frame port, data
    // addresses that are IP addresses, and at least one of them within the ranges the
    // network configuration accepts. False with the reason in `why`.
    static bool isAcceptableRedirect(const VantleDaemonInfo& info, std::string& why);
    // Whether the client follows a redirection to `named`, a server's word: a record that
    // isAcceptableRedirect, of a daemon the client confirms is the one it names (discovery
    // knows its storage ID at the addresses and frame port it names, or the daemon's own
    // description, asked at its node port, says so), and that reaches this host only when
    // `redirecting`, the server that sent it, is itself on this host. On true
    // `confirmed` is what the client connects to: the confirmed description, with the
    // data addresses the record names. False with the reason in `why`.
    static bool confirmRedirect(const VantleDaemonInfo& named, const VantleDaemonInfo* redirecting,
                                VantleDaemonInfo& confirmed, std::string& why);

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
    // Ends the transfer in progress on the data connection and the redirected ones. Any
    // thread.
    void stop();

    // The 256 KiB buffer of file transfers, allocated on the first call.
    char* getDataBuffer() const;
    bool isRedirectCapable() const { return _redirectCapable; }
    const VantleRedirectionsCache& getRedirections() const { return _redirections; }

    // Whether a server at that protocol version answers "ReadAheadRedirect".
    static bool isRedirectCapable(const VantleDaemonInfo& info);

private:
    // readAhead with the frame ID as a text; `redirected` and `redirection` may be null.
    void announce(const char* frameId, const void* params, std::size_t paramsSize,
                  std::size_t bufferSize, bool* redirected, VantleDaemonInfo* redirection);

    VantleRawDataClientConnection& _connection;
    VantleRedirectionsCache _redirections;
    mutable std::unique_ptr<char[]> _dataBuffer;
    const bool _redirectCapable;
};
