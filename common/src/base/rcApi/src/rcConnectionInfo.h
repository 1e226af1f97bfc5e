// The login record of a remote-call connection: who is at the other end (user, group,
// umask, host, process, address, protocol version), protected by a CRC-32 over some of
// the fields. A client fills it from its own process and sends it as an attribute stream
// with "_login"; a server parses it, checks the CRC and keeps it per connection.
//
// A plain value used by one thread at a time; only the serial counter that numbers the
// records is process-wide (atomic). The password travels only as the empty field the
// checksum covers: it has no accessor and is never logged.
#pragma once

#include <cstdint>
#include <string>

#include "rcAttrStream.h"

namespace Vantle {

class CoIoDescriptor;

class rcConnectionInfo {
public:
    // A record of the calling process to be filled; its serial is the next value of the
    // process-wide counter (the first record gets 1).
    explicit rcConnectionInfo(unsigned long long version);
    // Parses a received record and checks its CRC (isValid() tells the outcome). With a
    // descriptor, the address becomes that connection's peer address afterwards.
    rcConnectionInfo(const char* text, const CoIoDescriptor* descriptor);

    // Packs up to four 16-bit version parts, the first in the top 16 bits.
    static unsigned long long packVersion(const unsigned short* parts, unsigned count);

    // Fills the record from the calling process (the address from the local end of the
    // descriptor when one is given) and stores the CRC.
    void fillInfo(const CoIoDescriptor* descriptor);

    // The attribute stream of the record, rebuilt now; valid until the next change.
    const char* toAttrStream();

    // Recomputes the CRC, sets the valid flag to whether it equals the stored one.
    bool validateCRC();
    // The CRC of the current fields (not stored).
    int generateCRC() const;

    void setSerial(unsigned serial);
    void setTimestamp(unsigned timestamp);
    // Takes everything but serial, timestamp, CRC and password from `other`; with a
    // descriptor the address becomes the connection's peer address (empty when that
    // cannot be read, never the address the peer claimed). Stores the new CRC.
    void setClientInfo(const rcConnectionInfo& other, const CoIoDescriptor* descriptor);
    // A refused login.
    void setValid(bool valid) { _valid = valid; }

    // "Connection [serial] [user/group/umask] [host/address] [process/pid] version".
    std::string getConnectionStr() const;
    // Posts getConnectionStr at notice level.
    void logConnection() const;

    unsigned getSerial() const { return _serial; }
    bool isValid() const { return _valid; }
    unsigned getTimestamp() const { return _timestamp; }
    int getCRC() const { return _crc; }
    const std::string& getIpAddr() const { return _ipAddr; }
    const std::string& getUserName() const { return _userName; }
    // "undefined" while the group is not known.
    std::string getGroupName() const { return _groupKnown ? _groupName : "undefined"; }
    bool isGroupKnown() const { return _groupKnown; }
    // 0 while the umask is not known.
    int getUmask() const { return _umaskKnown ? _umask : 0; }
    bool isUmaskKnown() const { return _umaskKnown; }
    const std::string& getHostName() const { return _hostName; }
    const std::string& getHostUUID() const { return _hostUUID; }
    bool isHostUUIDKnown() const { return _hostUUIDKnown; }
    const std::string& getProcessName() const { return _processName; }
    int getProcessId() const { return _processId; }
    unsigned long long getVersion() const { return _version; }

private:
    rcAttrStream _attrStream;
    bool _valid = false;
    std::string _userName;
    std::string _groupName;
    bool _groupKnown = false;
    int _umask = 0;
    bool _umaskKnown = false;
    std::string _password;
    std::string _processName;
    int _processId = 0;
    std::string _hostName;
    std::string _hostUUID;
    bool _hostUUIDKnown = false;
    std::string _ipAddr;
    unsigned _serial = 0;
    int _crc = 0;
    unsigned _timestamp = 0;
    unsigned long long _version = 0;
};

}  // namespace Vantle
