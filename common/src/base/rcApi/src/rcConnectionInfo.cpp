/*
 * Moves a login record between its fields, its attribute text and its checksum. A sender
 * constructs it with a version, calls fillInfo and sends what toAttrStream returns; a receiver
 * constructs it from that text, which ends in validateCRC. The three Known flags tie both
 * directions together: they decide which optional fields are written and which enter generateCRC,
 * so both ends checksum the same set. Code that changes a covered field has to store a new CRC
 * before the record is sent.
 */
#include "rcConnectionInfo.h"

#include <array>
#include <atomic>
#include <cstring>

#include "CoIoDescriptor.h"
#include "CoMsgBuilder.h"
#include "CoNetworkLocal.h"
#include "CoProcess.h"
#include "CoTime.h"
#include "CoUmask.h"
#include "CoUser.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// These names are the wire format, used by both the parsing constructor and toAttrStream; a peer
// finds a field only under exactly this text.
constexpr const char* kUserName = "StrUserName";
constexpr const char* kGroupName = "StrGroupName";
constexpr const char* kUmask = "IntUmask";
constexpr const char* kHostUUID = "StrHostUUID";
constexpr const char* kPassword = "StrPassword";
constexpr const char* kProcessName = "StrProcessName";
constexpr const char* kProcessId = "IntProcessId";
constexpr const char* kHostName = "StrHostName";
constexpr const char* kIpAddr = "StrIpAddr";
constexpr const char* kSerial = "IntSerial";
constexpr const char* kTimestamp = "IntTimestamp";
constexpr const char* kCRC = "IntCRC";
constexpr const char* kVersion = "ULongVersion";

// Advanced only by the constructor that takes a version; a parsed record takes its serial from the
// text.
std::atomic<uint32_t> s_serialCounter{0};

// Table of the bit-reflected CRC-32, built on first use; the static's initialization is
// thread-safe. Entry 128, for example, shifts down to 1 in seven steps, and the eighth turns it
// into 0xEDB88320.
const std::array<uint32_t, 256>& crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// The standard CRC-32 continued from `crc`, except that no bytes give 0: both ends of a
// connection have always computed it this way, so every record in the field depends on it.
uint32_t crcUpdate(uint32_t crc, const void* data, size_t length) {
    // The 0 replaces the running value instead of passing it on, so the checksum starts afresh
    // after an empty field.
    if (length == 0)
        return 0;
    const auto& table = crcTable();
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Undoes the final complement of the previous call, so that chained calls over non-empty
    // pieces give the same CRC as one call over their joined bytes.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

uint32_t crcUpdate(uint32_t crc, const std::string& text) {
    return crcUpdate(crc, text.data(), text.size());
}

// Numbers enter the CRC as 4 bytes, least significant first, whatever the host order.
uint32_t crcUpdate(uint32_t crc, uint32_t value) {
    // 0x01020304 enters as the bytes 04 03 02 01.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return crcUpdate(crc, bytes, sizeof bytes);
}

const CoProcess& currentProcess() {
    static const CoProcess process;
    return process;
}

}  // namespace

// The record starts as not valid, with CRC and timestamp 0 and the optional fields unknown.
// fillInfo leaves the timestamp alone, so setTimestamp has to supply it.
rcConnectionInfo::rcConnectionInfo(unsigned long long version)
    : _attrStream(""),
      _userName("undefined"),
      _groupName("undefined"),
      _processName("undefined"),
      _hostName("undefined"),
      _hostUUID("undefined"),
      _ipAddr("0.0.0.0"),
      _serial(++s_serialCounter),
      _version(version) {}

rcConnectionInfo::rcConnectionInfo(const char* text, const CoIoDescriptor* descriptor)
    : _attrStream(text == nullptr ? "" : text), _valid(true) {
    const rcAttrStream& s = _attrStream;
    // The group, umask and host UUID may be absent: that only clears their flag, which also keeps
    // them out of the CRC computed below.
    _groupKnown = s.getStringValue(kGroupName, _groupName);
    _umaskKnown = s.getIntValue(kUmask, _umask);
    _hostUUIDKnown = s.getStringValue(kHostUUID, _hostUUID);
    // The stream carries these two as signed numbers; the casts below restore the upper half of
    // the range, so a serial of 4294967295 travels as -1 and comes back whole.
    int serial = 0;
    int timestamp = 0;
    bool complete = s.getStringValue(kUserName, _userName);
    s.getStringValue(kPassword, _password);
    // The non-short-circuit &= makes every read happen even after one has failed. An incomplete
    // record is only logged; the CRC alone decides whether it is valid.
    complete &= s.getStringValue(kProcessName, _processName);
    complete &= s.getIntValue(kProcessId, _processId);
    complete &= s.getStringValue(kHostName, _hostName);
    complete &= s.getStringValue(kIpAddr, _ipAddr);
    complete &= s.getIntValue(kSerial, serial);
    complete &= s.getIntValue(kTimestamp, timestamp);
    complete &= s.getIntValue(kCRC, _crc);
    complete &= s.getUInt64Value(kVersion, _version);
    _serial = static_cast<unsigned>(serial);
    _timestamp = static_cast<unsigned>(timestamp);
    if (!complete)
        CO_MSG_DEBUG(
            "Syntax error while parsing connection information, output values won't be "
            "accurate");

    // The address the sender reports is part of what its CRC covers.
    if (!validateCRC()) {
        CO_MSG_ERROR("Unable to establish connection [%d]: checksum failed.",
                     static_cast<int>(_serial));
        // The division brings the clock to the unit of the timestamp. A sender whose clock runs
        // ahead shows a negative age: now 100 and timestamp 105 give -5.
        const auto now = static_cast<unsigned>(CoTime::getTime() / 1000000);
        CO_MSG_DEBUG("Connection [%d] Timestamp: %d Age: %d Checksum 0x%X",
                     static_cast<int>(_serial), static_cast<int>(_timestamp),
                     static_cast<int>(now - _timestamp), static_cast<unsigned>(_crc));
    }
    // Must follow the CRC check, since the sender's CRC was made with the address it reported. The
    // stored CRC stays the sender's, so a later validateCRC would compare it with the replaced
    // address.
    if (descriptor != nullptr) {
        _ipAddr.clear();
        descriptor->getPeerIP(_ipAddr);
    }
}

// The parts 1, 2, 3, 4 are shifted by 48, 32, 16 and 0 bits and give 0x0001000200030004. Absent
// parts stay 0, parts after the fourth are ignored, and a null array gives 0.
unsigned long long rcConnectionInfo::packVersion(const unsigned short* parts, unsigned count) {
    unsigned long long version = 0;
    for (unsigned i = 0; i < count && i < 4 && parts != nullptr; ++i)
        version |= static_cast<unsigned long long>(parts[i]) << (48 - 16 * i);
    return version;
}

void rcConnectionInfo::fillInfo(const CoIoDescriptor* descriptor) {
    _valid = true;
    bool complete = CoUser::getEffectiveUser(_userName);
    complete &= CoNetworkLocal::getHostName(_hostName);
    _groupKnown = CoUser::getGroup(_groupName);
    _hostUUIDKnown = CoNetworkLocal::getUUID(_hostUUID);
    _umask = static_cast<int>(CoUmask::getCurrent());
    _umaskKnown = true;
    complete &= currentProcess().getName(_processName);
    complete &= currentProcess().getId(_processId);
    complete &= _groupKnown && _hostUUIDKnown;
    if (descriptor != nullptr)
        descriptor->getSocketIP(_ipAddr);
    if (!complete)
        CO_MSG_DEBUG("User process information couldn't be adequately retrieved");
    // Comes last because it covers the fields set above.
    _crc = generateCRC();
}

// Built in a local stream and then moved into the member, which owns the text behind the returned
// pointer.
const char* rcConnectionInfo::toAttrStream() {
    rcAttrStream s("");
    s.addStringValue(kUserName, _userName.c_str());
    // An unknown optional field is left out rather than sent as a placeholder, so the receiver
    // also finds it unknown and skips it in its CRC.
    if (_groupKnown)
        s.addStringValue(kGroupName, _groupName.c_str());
    if (_umaskKnown)
        s.addIntValue(kUmask, _umask);
    if (_hostUUIDKnown)
        s.addStringValue(kHostUUID, _hostUUID.c_str());
    s.addStringValue(kPassword, _password.c_str());
    s.addStringValue(kProcessName, _processName.c_str());
    s.addIntValue(kProcessId, _processId);
    s.addStringValue(kHostName, _hostName.c_str());
    s.addStringValue(kIpAddr, _ipAddr.c_str());
    s.addIntValue(kSerial, static_cast<int>(_serial));
    s.addIntValue(kTimestamp, static_cast<int>(_timestamp));
    // Writes the stored CRC without recomputing it.
    s.addIntValue(kCRC, _crc);
    s.addUInt64Value(kVersion, _version);
    _attrStream = std::move(s);
    return _attrStream.c_str();
}

// Overwrites the flag either way, including a refusal set earlier with setValid(false).
bool rcConnectionInfo::validateCRC() {
    _valid = generateCRC() == _crc;
    return _valid;
}

// The order of the fields and the choice of optional ones are part of the protocol: a change here
// makes peers reject each other's records. The process name, process ID and version are not
// covered.
int rcConnectionInfo::generateCRC() const {
    uint32_t c = crcUpdate(0, _userName);
    if (_groupKnown)
        c = crcUpdate(c, _groupName);
    if (_umaskKnown)
        c = crcUpdate(c, static_cast<uint32_t>(_umask));
    if (_hostUUIDKnown)
        c = crcUpdate(c, _hostUUID);
    c = crcUpdate(c, _hostName);
    c = crcUpdate(c, _password);
    c = crcUpdate(c, _ipAddr);
    c = crcUpdate(c, _timestamp);
    c = crcUpdate(c, _serial);
    return static_cast<int>(c);
}

// The serial is covered by the CRC, so the stored one is renewed with it.
void rcConnectionInfo::setSerial(unsigned serial) {
    _serial = serial;
    _crc = generateCRC();
}

// Works before or after fillInfo, which computes its CRC over the timestamp set by then.
void rcConnectionInfo::setTimestamp(unsigned timestamp) {
    _timestamp = timestamp;
    _crc = generateCRC();
}

// The valid flag is copied too, so a record that failed its check stays refused here.
void rcConnectionInfo::setClientInfo(const rcConnectionInfo& other,
                                     const CoIoDescriptor* descriptor) {
    _valid = other._valid;
    _userName = other._userName;
    _groupName = other._groupName;
    _groupKnown = other._groupKnown;
    _umask = other._umask;
    _umaskKnown = other._umaskKnown;
    // The sender's password only had to pass the CRC of its record: it is not kept.
    _password.clear();
    _processName = other._processName;
    _processId = other._processId;
    _hostName = other._hostName;
    _hostUUID = other._hostUUID;
    _hostUUIDKnown = other._hostUUIDKnown;
    _ipAddr = other._ipAddr;
    _version = other._version;
    if (descriptor != nullptr) {
        // A server decides on this address: never keep the one the peer claimed.
        _ipAddr.clear();
        descriptor->getPeerIP(_ipAddr);
    }
    // Differs in general from the CRC of the other record, because this one's own serial and
    // timestamp and the cleared password go into it.
    _crc = generateCRC();
}

std::string rcConnectionInfo::getConnectionStr() const {
    std::string version;
    if (_version != 0)
        version = StringUtil::sprintf("[%u.%u.%u.%u]", static_cast<unsigned>(_version >> 48),
                                      static_cast<unsigned>((_version >> 32) & 0xFFFFu),
                                      static_cast<unsigned>((_version >> 16) & 0xFFFFu),
                                      static_cast<unsigned>(_version & 0xFFFFu));
    return StringUtil::sprintf("Connection [%d] [%s/%s/%04o] [%s/%s] [%s/%d] %s",
                               static_cast<int>(_serial), _userName.c_str(), getGroupName().c_str(),
                               static_cast<unsigned>(getUmask()), _hostName.c_str(),
                               _ipAddr.c_str(), _processName.c_str(), _processId, version.c_str());
}

void rcConnectionInfo::logConnection() const {
    CO_MSG_NOTICE("%s", getConnectionStr().c_str());
}

}  // namespace Vantle
