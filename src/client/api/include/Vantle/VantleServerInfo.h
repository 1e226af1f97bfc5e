// What a program learns about one server: its names, protocol and product versions,
// storage ID and database, and whether it runs on this machine. The server handle fills
// one; the lookup and client tools print from it.
//
// A value that owns its own copy of the server's description: one thread at a time per
// object; different objects freely in parallel. A moved-from info reads as a default one.
#pragma once

#include <memory>

#include "Vantle/VantleExport.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleServerId.h"

class VANTLE_API VantleServerInfo {
public:
    VantleServerInfo();
    VantleServerInfo(const VantleServerInfo& other);
    VantleServerInfo(VantleServerInfo&& other) noexcept;
    VantleServerInfo& operator=(const VantleServerInfo& other);
    VantleServerInfo& operator=(VantleServerInfo&& other) noexcept;
    virtual ~VantleServerInfo();

    // Texts are never null and stay valid until the info changes or ends.
    const char* getHostname() const;
    const char* getHostUUID() const;
    const char* getDisplayName() const;
    const char* getProduct() const;
    const char* getVendor() const;
    const char* getProductVersionStr() const;
    const char* getStorageId() const;
    const char* getDatabase() const;

    // The server's protocol version.
    int getVersionMajor() const;
    int getVersionMinor() const;
    int getVersionMaint() const;

    int getProductVersionMajor() const;
    int getProductVersionMinor() const;
    int getProductVersionMaint() const;
    int getProductBuild() const;

    // Where the server listens: its host's OS, its node and frame ports, and its metadata
    // and data addresses (index 0 first; the empty text past the last one).
    VantleOS::OsType getOsType() const;
    int getNodePort() const;
    int getFramePort() const;
    const char* getMetadataIP(unsigned i) const;
    const char* getDataIP(unsigned i) const;

    // The database, the first metadata address and the node port, with the storage ID.
    VantleServerId getId() const;

    // A null text empties the field.
    void setProduct(const char* product);
    void setVendor(const char* vendor);
    void setProductVersionStr(const char* version);
    void setStorageId(const char* storageId);
    void setDatabase(const char* database);
    void setProductVersionMajor(int number);
    void setProductVersionMinor(int number);
    void setProductVersionMaint(int number);
    void setProductBuild(int number);
    // Adds flag bits; a set bit is never cleared.
    void setFlags(unsigned flags);

    // Whether the server runs on this machine: every address it names is this machine's
    // (this machine's host UUID alone does not make it so).
    bool isLocal() const;
    bool hasSessions() const;
    bool isSameServer(const VantleServerId& id) const;
    bool isSameServer(const VantleServerInfo& other) const;
    bool operator==(const VantleServerInfo& other) const;
    bool operator!=(const VantleServerInfo& other) const { return !(*this == other); }

private:
    // The library's own record of the server; the library reaches it through
    // VantleServerInfoAccess.
    struct Imp;
    friend class VantleServerInfoAccess;

    // The held description; a default one when the info was moved from.
    const Imp& info() const;
    Imp& info();

    std::unique_ptr<Imp> _imp;
};
