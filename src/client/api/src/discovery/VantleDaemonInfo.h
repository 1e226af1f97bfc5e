// What the client knows about one server daemon: its metadata and data addresses, names,
// ports, protocol version, product, storage ID, host UUID, flags and the time it was last
// heard of. It travels as an attribute stream: the "GetDaemonInfo" reply, each discovery
// record and each entry of a daemon list. It also answers the identity questions of the
// client: is this the server an ID names, are two descriptions one server, is an address
// this server's host, does the server run on this machine.
//
// A value without locks: one thread at a time per object; the owners of shared ones
// (discovery table, client connection) guard them. getFrameMsgQ may be called from
// several threads.
#pragma once

#include <cstdint>

#include "Vantle/VantleOS.h"
#include "Vantle/VantleServerId.h"
#include "Vantle/VantleStr.h"
#include "rcAttrStream.h"

class VantleDaemonInfo {
public:
    // Addresses per list; lists are packed from index 0, readers stop at the first empty.
    static constexpr unsigned kMaxIPs = 64;
    // The node port of a description that names none.
    static constexpr int kDefaultNodePort = 7549;
    // The longest database name a local frame-socket name is made from.
    static constexpr unsigned kMaxSocketDatabaseLength = 64;

    // The client's own protocol version, and stamped with the current time.
    VantleDaemonInfo();
    // Reads the attribute-stream form: absent keys take fallbacks (see the .cpp); the
    // protocol version starts at 0.0.0.0.
    explicit VantleDaemonInfo(const Vantle::rcAttrStream& stream);
    VantleDaemonInfo(const VantleDaemonInfo&) = default;
    VantleDaemonInfo& operator=(const VantleDaemonInfo&) = default;
    VantleDaemonInfo(VantleDaemonInfo&&) noexcept = default;
    VantleDaemonInfo& operator=(VantleDaemonInfo&&) noexcept = default;
    ~VantleDaemonInfo() = default;

    Vantle::rcAttrStream toAttrStream() const;

    // Every field but the last update.
    bool operator==(const VantleDaemonInfo& other) const;
    bool operator!=(const VantleDaemonInfo& other) const { return !(*this == other); }

    // Texts live as long as the description; a null text is stored as the empty text.
    const char* getHostName() const { return _hostName.c_str(); }
    void setHostName(const char* name) { _hostName = name; }
    const char* getDisplayName() const { return _displayName.c_str(); }
    void setDisplayName(const char* name) { _displayName = name; }
    VantleOS::OsType getOsType() const { return _osType; }
    void setOsType(VantleOS::OsType type) { _osType = type; }

    // Index above 63: the getter gives the empty text, the setter warns and drops it.
    const char* getMetadataIP(unsigned i) const;
    void setMetadataIP(unsigned i, const char* address);
    const char* getDataIP(unsigned i) const;
    void setDataIP(unsigned i, const char* address);
    // Puts the address first; one already listed moves to the front, the others keep
    // their order (a full list loses its last entry).
    void prependMetadataIP(const char* address);
    void resetIPs();

    const char* getDatabase() const { return _database.c_str(); }
    void setDatabase(const char* database) { _database = database; }
    int getNodePort() const { return _nodePort; }
    void setNodePort(int port) { _nodePort = port; }
    // The port its remote calls are made at: a node port the server left out is the
    // default one.
    int nodePortOrDefault() const { return _nodePort != 0 ? _nodePort : kDefaultNodePort; }
    int getFramePort() const { return _framePort; }
    void setFramePort(int port) { _framePort = port; }
    const char* getProduct() const { return _product.c_str(); }
    void setProduct(const char* product) { _product = product; }
    const char* getVendor() const { return _vendor.c_str(); }
    void setVendor(const char* vendor) { _vendor = vendor; }
    int getProductVersionMajorNumber() const { return _productMajor; }
    void setProductVersionMajorNumber(int n) { _productMajor = n; }
    int getProductVersionMinorNumber() const { return _productMinor; }
    void setProductVersionMinorNumber(int n) { _productMinor = n; }
    int getProductVersionMaintNumber() const { return _productMaint; }
    void setProductVersionMaintNumber(int n) { _productMaint = n; }
    const char* getProductVersionString() const { return _productVersion.c_str(); }
    void setProductVersionString(const char* text) { _productVersion = text; }
    int getProductBuildNumber() const { return _productBuild; }
    void setProductBuildNumber(int n) { _productBuild = n; }
    const char* getStorageId() const { return _storageId.c_str(); }
    void setStorageId(const char* id) { _storageId = id; }
    const char* getHostUUID() const { return _hostUUID.c_str(); }
    void setHostUUID(const char* uuid) { _hostUUID = uuid; }
    uint64_t getLastUpdate() const { return _lastUpdate; }
    // The last update becomes now, which is returned.
    uint64_t stampWithCurrentTime();
    // Bit 0.
    bool hasSessions() const { return (_flags & 1u) != 0; }
    // Adds bits; never clears one.
    void setFlags(unsigned flags) { _flags |= flags; }
    unsigned getFlags() const { return _flags; }

    // Database, metadata address 0 and node port, with the storage ID.
    VantleServerId getServerId() const;
    // Whether the server says it runs on this machine: every metadata address is one of
    // this machine's. A host UUID of another machine says it does not; this machine's UUID
    // alone (which any peer may copy) does not say it does. VantleThisHost::confirms tells
    // whether this machine's own checks agree.
    bool isLocal() const;
    bool isSameServer(const VantleDaemonInfo& other) const;
    bool isSameServer(const VantleServerId& id) const;
    bool isSameHost(const char* address) const;
    bool isSameHost(const VantleDaemonInfo& other) const;
    // Whether both put the server in the same place: where connections to it go (addresses
    // and ports), its local frame socket (database and frame port) and the host it says it
    // is on. Names, versions and the like may differ.
    bool isSamePlace(const VantleDaemonInfo& other) const;
    // Whether both name the same storage ID (the empty one included); asks nothing else.
    bool hasStorageIdOf(const VantleDaemonInfo& other) const {
        return _storageId == other._storageId;
    }
    // Whether the numeric address is one of its metadata or data addresses (without an
    // IPv4-in-IPv6 prefix on either side); asks nothing of the system.
    bool listsAddress(const char* address) const;

    // The local socket of the server's frame channel, in a shared directory made once
    // per process. Throws CoException when the database cannot name a socket file.
    VantleStr getFrameMsgQ() const;
    // A database name that names a socket file: letters, digits, '_', '-' and '.', no
    // "..", at most kMaxSocketDatabaseLength characters.
    static bool isSafeSocketDatabase(const char* database);
    // Makes the shared directory of local frame sockets, sticky and open to all
    // (01777), without following a symbolic link. Throws CoException.
    static void makeSocketDirectory(const char* path);

    // The protocol version of the server, read by the version tests of the API objects.
    int versionMajor = 2023;
    int versionMinor = 3;
    int versionMaint = 0;
    int versionBuild = 226;

private:
    // Whether the text equals a non-empty metadata address, then a data address, each
    // list read up to its first empty entry; `bare` compares without the IPv4-in-IPv6
    // prefix of the stored address.
    bool hasAddress(const char* text, bool bare) const;

    VantleStr _metadataIPs[kMaxIPs];
    VantleStr _dataIPs[kMaxIPs];
    VantleStr _hostName;
    VantleStr _displayName;
    VantleOS::OsType _osType = VantleOS::OS_TYPE_UNKNOWN;
    VantleStr _database;
    int _nodePort = 0;
    int _framePort = 0;
    VantleStr _product;
    VantleStr _vendor;
    int _productMajor = 0;
    int _productMinor = 0;
    int _productMaint = 0;
    int _productBuild = 0;
    VantleStr _productVersion;
    VantleStr _storageId;
    VantleStr _hostUUID;
    uint64_t _lastUpdate = 0;
    unsigned _flags = 0;
};

// By display name, then by database (C-text order).
bool operator<(const VantleDaemonInfo& a, const VantleDaemonInfo& b);
