// The handle on one server: its node tree starts at getRootNode, and its description,
// liveness and path translations are asked here. Nothing is sent when a handle is made;
// it connects at the first operation that needs the server, sharing one pooled
// connection with every other handle on the same server. Operations return false on
// failure and lastError() tells why; nothing is thrown.
//
// Threads: safe to call from several threads; the operations of a handle and of the node
// handles bound to it run one at a time, but for a frame read's wait for a daemon that a
// redirection names, during which the others run. stop() and isConnected() take no lock,
// so that another thread can end a call in progress. Destroy handles before the last
// VantleClientUninit.
#pragma once

#include <cstddef>
#include <memory>

#include "Vantle/VantleExport.h"
#include "Vantle/VantleNodeEvent.h"
#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleServerId.h"
#include "Vantle/VantleServerInfo.h"
#include "Vantle/VantleStr.h"
#include "Vantle/VantleStrList.h"

class VantleNodeHandle;
class VantleServerImp;

class VANTLE_API VantleServerHandle {
public:
    // One translation group: a named set of hosts of one OS type. Not copied.
    class VANTLE_API TranslationGroup {
    public:
        TranslationGroup();
        ~TranslationGroup();
        TranslationGroup(const TranslationGroup&) = delete;
        TranslationGroup& operator=(const TranslationGroup&) = delete;

        const char* getGroupName() const;
        const char* getOSType() const;
        int getNumHosts() const;
        // The empty text outside 0 to getNumHosts() - 1.
        const char* getHost(int i) const;

    private:
        friend class VantleHandleAccess;
        struct Imp;
        std::unique_ptr<Imp> _imp;
    };

    // A path prefix on one host and the one that corresponds to it on another.
    class VANTLE_API HostTranslation {
    public:
        HostTranslation();
        ~HostTranslation();
        HostTranslation(const HostTranslation&) = delete;
        HostTranslation& operator=(const HostTranslation&) = delete;

        const char* getSourceHost() const;
        const char* getSourcePath() const;
        const char* getDestinationHost() const;
        const char* getDestinationPath() const;

    private:
        friend class VantleHandleAccess;
        struct Imp;
        std::unique_ptr<Imp> _imp;
    };

    // The same between two OS types.
    class VANTLE_API OsTypeTranslation {
    public:
        OsTypeTranslation();
        ~OsTypeTranslation();
        OsTypeTranslation(const OsTypeTranslation&) = delete;
        OsTypeTranslation& operator=(const OsTypeTranslation&) = delete;

        const char* getSourceType() const;
        const char* getSourcePath() const;
        const char* getDestinationType() const;
        const char* getDestinationPath() const;

    private:
        friend class VantleHandleAccess;
        struct Imp;
        std::unique_ptr<Imp> _imp;
    };

    explicit VantleServerHandle(const VantleServerId& id);
    // A second handle on the same server: shares the pooled connection, nothing else.
    VantleServerHandle(const VantleServerHandle& other);
    // The source is left only to be destroyed.
    VantleServerHandle(VantleServerHandle&& other) noexcept;
    virtual ~VantleServerHandle();
    VantleServerHandle& operator=(const VantleServerHandle&) = delete;
    VantleServerHandle& operator=(VantleServerHandle&&) = delete;

    const VantleServerId& getId() const;
    const char* getIdStr() const;
    // The text of the last failure of this thread's calls on this handle or its node
    // handles, whatever other threads' calls failed meanwhile; a success does not clear
    // it, and it is empty while this thread's calls never failed. Valid until this thread
    // asks for a last error again.
    const char* lastError() const;

    // The node handle takes the root's ID and is bound to this handle.
    bool getRootNode(VantleNodeHandle& root) const;
    bool getVendor(VantleStr& vendor) const;
    bool getProduct(VantleStr& product) const;
    bool getVersion(int& major, int& minor) const;
    bool ping(unsigned int timeoutMs) const;

    // From the server's description.
    bool getProtocolVersion(int& major, int& minor) const;
    // Whether the server's protocol version is at least the one given.
    bool compareVersion(bool& result, int major, int minor, int maintenance, int build) const;
    bool compareProductVersion(bool& result, int major, int minor, int maintenance,
                               int build) const;
    bool getInfo(VantleServerInfo& info) const;
    bool getStorageId(VantleStr& id) const;
    bool isDatabase(const char* database) const;
    bool getDisplayName(VantleStr& name) const;
    // Null without a description; valid until the next operation of this handle.
    const char* getHostName() const;
    const char* getHostUUID() const;

    // The handler is told the node's events (on the event monitor's thread) until it is
    // unregistered; format and metadata may be null. A handler must outlive its
    // registration. It may query this handle (and its node handles) like any other, but
    // must not register, unregister or destroy on it.
    bool registerEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler,
                              const char* format, const char* metadata);
    // True when the handle never registered. Once it returns the handler is not called
    // again for the node, even by a delivery that had begun: that delivery is waited for,
    // without holding the handle, so that its queries of this handle are answered.
    bool unregisterEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler);

    // Frames and streams travel over a data connection of their own, opened at the first
    // such operation. A frame is read straight into `buffer`; the read-ahead IDs (null or
    // empty: none) announce frames to fetch ahead before it is read. A null frame ID, a
    // null buffer or a size of 0 reads nothing, and so only announces. The request data
    // goes only to servers that take it (protocol version 2010 and later). Elsewhere a
    // null frame ID, stream name or local path, or null data or buffer with a size, fails
    // and lastError() tells which.
    bool readFrame(const char* frameId, void* buffer, size_t bufferSize, const char* readAhead1,
                   const char* readAhead2);
    bool readFrame(const char* frameId, const void* params, size_t paramsSize, void* buffer,
                   size_t bufferSize, const char* readAhead1, const char* readAhead2);
    bool writeFrame(const char* frameId, const void* data, size_t size);
    // Up to `unitCount` units of `unitSize` bytes of the stream from unit `firstPosition`
    // into `buffer`; `unitCount` becomes the number the server sent.
    bool readStream(const char* name, void* buffer, size_t bufferSize, size_t firstPosition,
                    size_t unitSize, size_t& unitCount);
    // Sends the local file as the stream.
    bool pushStream(const char* name, const char* localPath);
    // Fetches the stream into the local file, which changes only when all of it came.
    bool pullStream(const char* name, const char* localPath);
    // Asks the server to drop its frame cache; true at once from servers that have none.
    bool invalidateCache();

    // Closes the sockets; the next operation connects again.
    void disconnect();
    bool isConnected() const;
    // Ends the call, connect or transfer in progress (from another thread), the look-up of
    // the server's host name and a frame read's wait for a redirected daemon included: a
    // remote call fails with `reason`, the frame path with the connection-aborted text. A
    // registration in progress ends whole (no call of it is made afterwards), and so does a
    // re-registration of this handle's events that the library has under way after the
    // server's connection went: that one tells nothing, and is tried again after its pause.
    // An operation that begins after it runs.
    void stop(const char* reason) const;

    // A null source host stands for the server's display name, a null destination host
    // for its host name.
    bool translatePaths(const VantleStrList& in, VantleStrList& out, const char* sourceHost,
                        const char* destinationHost, VantleOS::OsType sourceType,
                        VantleOS::OsType destinationType) const;
    // The empty text when the server returns no path.
    bool translatePath(const VantleStr& in, VantleStr& out, const char* sourceHost,
                       const char* destinationHost, VantleOS::OsType sourceType,
                       VantleOS::OsType destinationType) const;
    // The rule tables are fetched once per handle.
    bool getNumTranslationGroups(int& count);
    bool getTranslationGroup(int i, TranslationGroup& group);
    bool getNumHostTranslations(int& count);
    bool getHostTranslation(int i, HostTranslation& translation);
    bool getNumOsTypeTranslations(int& count);
    bool getOsTypeTranslation(int i, OsTypeTranslation& translation);

private:
    // The library's own reach into the private part.
    friend class VantleHandleAccess;
    VantleServerImp& imp() const;

    std::unique_ptr<VantleServerImp> _imp;
};
