// Names one server for the client: a host (an IP address or a host name) with either a
// database type or a node port, and optionally the server's storage ID.
//
// Text forms: "host" (the database "PELIX"), "host:database" and "host:port". A text with
// one colon, or one that is no IPv6 address, is split at its last colon; a bare IPv6
// address is a host alone, and an IPv6 address with a port or a database is written in
// brackets: "[fe80::1]", "[fe80::1]:7549", "[fe80::1]:PELIX".
//
// A value with no lock: getId() fills a cached text even through a const reference, so
// an ID shared between threads gets its text built before it is shared.
#pragma once

#include "Vantle/VantleExport.h"
#include "Vantle/VantleStr.h"

class VANTLE_API VantleServerId {
public:
    static constexpr char separator = ':';
    static constexpr const char* kDefaultDatabase = "PELIX";

    VantleServerId() = default;
    // Parses a text form; a null or empty text leaves the ID empty.
    explicit VantleServerId(const char* id);
    // A null text counts as empty. With port 0 and no database the text form is the host.
    VantleServerId(const char* database, const char* host, int port);
    // With port 0 the text form is the host.
    VantleServerId(int port, const char* host);
    VantleServerId(const VantleServerId&) = default;
    VantleServerId(VantleServerId&&) noexcept = default;
    VantleServerId& operator=(const VantleServerId&) = default;
    VantleServerId& operator=(VantleServerId&&) noexcept = default;
    virtual ~VantleServerId() = default;

    // Replaces host, database and port by those of a text form (the storage ID stays).
    void setId(const char* id);
    // Why a text form typed by a user cannot name a server, empty when it can: no host
    // ("", ":7549"), or a port that is no whole number from 1 to 65535 ("host:12abc",
    // "host:99999", "host:0"), which the parse above would take as another port or as a
    // database. A value that is no number at all ("host:PELIX") names a database.
    static VantleStr textError(const char* id);
    // The text form: the one parsed, else built from host and database or port. Valid
    // until the ID changes or goes.
    const char* getId() const;

    // Never null.
    const char* getIPAddr() const { return _host.c_str(); }
    const char* getDB() const { return _database.c_str(); }
    int getPort() const { return _port; }
    // A null text empties the field; the text form is built anew.
    void setIPAddr(const char* host);
    void setDB(const char* database);
    void setPort(int port);

    // True when anything is set.
    bool isValid() const;
    // Host, database, port and storage ID equal; the text form is not compared.
    bool operator==(const VantleServerId& other) const;
    bool operator!=(const VantleServerId& other) const { return !(*this == other); }

    // The server's storage ID, read and written directly by discovery and the tools.
    VantleStr storageId;

private:
    // The host's part of a text form: an IPv6 address in brackets.
    VantleStr hostForText() const;

    mutable VantleStr _idText;
    VantleStr _host;
    VantleStr _database;
    int _port = 0;
};
