/*
 * Builds and takes apart both discovery texts, which are attribute streams nested in attribute
 * streams. create wraps a request's stream as one string value; both parse overloads and
 * parseQuietly end in read, where the reason pointer decides whether a refusal is posted or handed
 * back. encode and decode mirror each other through nodeKey, and presentNodes tells decode which
 * of those keys occur. Lengths, digits and counts found in a received text are checked before an
 * index or a loop depends on them.
 */
#include "discovery/VantleMulticastProtocol.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "CoMsgBuilder.h"
#include "StringUtil.h"
#include "discovery/VantleLogThrottle.h"

using Vantle::rcAttrStream;

namespace {

constexpr int kProtocolVersion = 1;

// The indexes below `count` of the "Node<i>" records present, in ascending order; i is
// written as "%d" writes it.
std::set<int> presentNodes(const rcAttrStream& stream, int count) {
    std::set<int> indexes;
    rcAttrStream::ConstIterator it(stream);
    const std::string& text = it.text();
    unsigned nameOffset, nameLength, valueOffset, valueLength;
    while (it.next(nameOffset, nameLength, valueOffset, valueLength)) {
        // "Node" plus one to ten digits. Ten digits reach at most 9999999999, too much for an int
        // but well within long long, so stoll below cannot throw for range.
        if (nameLength < 5 || nameLength > 14 || text.compare(nameOffset, 4, "Node") != 0)
            continue;
        const std::string digits = text.substr(nameOffset + 4, nameLength - 4);
        // A leading zero is refused because nodeKey would not write it: "Node07" would be looked
        // up as "Node7", another record. "Node0" itself passes.
        if (digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0'))
            continue;
        const long long index = std::stoll(digits);
        // Being below an int makes the cast lossless. A count of zero or less lets nothing in, and
        // the set folds repeated names into one index.
        if (index < count)
            indexes.insert(static_cast<int>(index));
    }
    return indexes;
}

std::string nodeKey(int index) {
    char key[255];
    std::snprintf(key, sizeof(key), "%s%d", "Node", index);
    return key;
}

}  // namespace

std::string VantleMulticastProtocol::create(RequestType type, const rcAttrStream& data) {
    rcAttrStream datagram;
    datagram.addIntValue("Version", kProtocolVersion);
    datagram.addIntValue("Type", type);
    // The inner stream travels as one length-prefixed value, so its own names cannot be confused
    // with the outer "Version" or "Type".
    datagram.addStringValue("Data", data.c_str());
    return datagram.str();
}

bool VantleMulticastProtocol::parse(const char* text, RequestType& type, rcAttrStream& data) {
    // A null text becomes length 0, which read refuses for its missing version tag.
    return parse(text, text != nullptr ? std::strlen(text) : 0, type, data);
}

bool VantleMulticastProtocol::parse(const char* datagram, std::size_t length, RequestType& type,
                                    rcAttrStream& data) {
    return read(datagram, length, type, data, nullptr);
}

bool VantleMulticastProtocol::parseQuietly(const char* datagram, std::size_t length,
                                           RequestType& type, rcAttrStream& data,
                                           std::string& reason) {
    // An oversized datagram skips this test so that read refuses it by size, without its bytes
    // being scanned or escaped into the reason. An empty one counts as well formed and is refused
    // in read for lacking a version.
    if (length <= kMaxDatagramSize && !isWellFormedStream(datagram, length)) {
        reason =
            "Request is no attribute stream: " + VantleLogThrottle::escape(datagram, length) + ".";
        return false;
    }
    return read(datagram, length, type, data, &reason);
}

bool VantleMulticastProtocol::read(const char* datagram, std::size_t length, RequestType& type,
                                   rcAttrStream& data, std::string* reason) {
    // Posted as an error, or kept for a caller that logs it its own way.
    auto refuse = [reason](const std::string& text) {
        if (reason != nullptr)
            *reason = text;
        else
            CO_MSG_ERROR("%s", text.c_str());
        return false;
    };
    // The request's text for a message: as it came when posted here, escaped for others.
    auto shown = [reason](const rcAttrStream& request) {
        return reason != nullptr ? VantleLogThrottle::escape(request.c_str(), request.str().size())
                                 : request.str();
    };
    using Vantle::StringUtil;
    if (length > kMaxDatagramSize) {
        return refuse(StringUtil::sprintf("Request of %zu bytes exceeds the maximum of %zu bytes.",
                                          length, kMaxDatagramSize));
    }
    // The pointer may be null when the length is 0, so it is not handed to the string constructor
    // then.
    const rcAttrStream request(length > 0 ? std::string(datagram, length) : std::string());
    int version = 0;
    if (!request.getIntValue("Version", version)) {
        return refuse(
            StringUtil::sprintf("Request is lacking a version tag: %s.", shown(request).c_str()));
    }
    // Every version but 0 is read as version 1.
    if (version == 0)
        return refuse(StringUtil::sprintf("Request's version is incompatible: %d.", version));
    int requestType = INVALID;
    if (!request.getIntValue("Type", requestType)) {
        return refuse(
            StringUtil::sprintf("Request is lacking a type tag: %s.", shown(request).c_str()));
    }
    // Both bounds are included: 70 and 75 pass like the four requests between them. Every value
    // let through has an enumerator, so the cast below yields a named one.
    if (requestType < START_OF_SERVICES || requestType > END_OF_SERVICES)
        return refuse(StringUtil::sprintf("Unknown request type: %d.", requestType));
    type = static_cast<RequestType>(requestType);
    std::string payload;
    if (!request.getStringValue("Data", payload)) {
        return refuse(StringUtil::sprintf("Request is lacking data: %s.", shown(request).c_str()));
    }
    // The description inside is read by the same reader.
    if (reason != nullptr && !isWellFormedStream(payload.data(), payload.size())) {
        return refuse("Request's data is no attribute stream: " +
                      VantleLogThrottle::escape(payload.data(), payload.size()) + ".");
    }
    // Reached only after the last check, so a refused request leaves the caller's data as it was.
    data.setText(std::move(payload));
    return true;
}

// Walks record by record without copying. "Type 2 71Data 0 " passes: the length 2 takes "71", the
// next name starts right behind it, and the empty value ends exactly at the end of the text. An
// empty text passes too.
bool VantleMulticastProtocol::isWellFormedStream(const char* text, std::size_t length) {
    std::size_t pos = 0;
    while (pos < length) {
        const void* blank = std::memchr(text + pos, ' ', length - pos);
        // A blank at the very start of a record would mean an empty name.
        if (blank == nullptr || blank == text + pos)
            return false;
        pos = static_cast<std::size_t>(static_cast<const char*>(blank) - text) + 1;
        std::size_t value = 0;
        const std::size_t digits = pos;
        while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<std::size_t>(text[pos] - '0');
            // Tested after each digit, so a long run of digits cannot wrap the number: with 1023
            // bytes it peaks at 10239 before being refused.
            if (value > length)
                return false;
            ++pos;
        }
        if (pos == digits || pos >= length || text[pos] != ' ')
            return false;
        ++pos;
        // pos is at most length here, so the subtraction cannot wrap, and a value reaching past
        // the end is caught before pos moves.
        if (value > length - pos)
            return false;
        pos += value;
    }
    return true;
}

void VantleMulticastProtocol::encode(const std::vector<VantleDaemonInfo>& list, std::string& out) {
    rcAttrStream stream;
    // Count and the indexes 0 to size - 1 agree, so decode finds no gap in a list written here.
    stream.addIntValue("Count", static_cast<int>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        stream.addStringValue(nodeKey(static_cast<int>(i)).c_str(), list[i].toAttrStream().c_str());
    out = stream.str();
}

void VantleMulticastProtocol::decode(const std::string& text, std::vector<VantleDaemonInfo>& list,
                                     const char* database, std::size_t max) {
    const rcAttrStream stream(text);
    int count = 0;
    // A count of 0 is handled like a missing one, and the list keeps what it held. A negative
    // count goes on, but no index lies below it and no gap is reported, so nothing is appended.
    if (!stream.getIntValue("Count", count) || count == 0) {
        CO_MSG_DEBUG("Stream does not have any nodes.");
        return;
    }
    // The count comes from the peer: only the records present are visited, and each run
    // of missing entries is named once by its first index.
    int expected = 0;
    std::size_t appended = 0;
    for (int i : presentNodes(stream, count)) {
        // Tested before the next record is read. Only descriptions appended by this call count
        // towards max, not earlier content of the list or records dropped by the database filter.
        if (appended == max) {
            CO_MSG_WARN("Daemon list holds more than %zu descriptions; the rest are ignored.", max);
            return;
        }
        // With a count of 5 and only Node0 and Node3 present, this names node 1, and the check
        // after the loop names node 4.
        if (i > expected)
            CO_MSG_ERROR("Stream is missing node %d of %d.", expected, count);
        // Advanced before the record is read or filtered, so a description of another database is
        // not mistaken for a missing node.
        expected = i + 1;
        std::string value;
        if (!stream.getStringValue(nodeKey(i).c_str(), value))
            continue;
        VantleDaemonInfo info{rcAttrStream(std::move(value))};
        if (database != nullptr && database[0] != '\0' &&
            std::strcmp(database, info.getDatabase()) != 0)
            continue;
        if (info.getNodePort() == 0)
            info.setNodePort(VantleDaemonInfo::kDefaultNodePort);
        list.push_back(std::move(info));
        ++appended;
    }
    if (expected < count)
        CO_MSG_ERROR("Stream is missing node %d of %d.", expected, count);
}

const char* VantleMulticastProtocol::getRequestTypeStr(RequestType type) {
    // Without a default label, compilers can warn when a new enumerator has no case; a number cast
    // from elsewhere falls through to "UNKNOWN".
    switch (type) {
        case INVALID:
            return "INVALID";
        case START_OF_SERVICES:
            return "START_OF_SERVICES";
        case DISCOVER_SERVERS:
            return "DISCOVER_SERVERS";
        case DISCOVER_SERVERS_REPLY:
            return "DISCOVER_SERVERS_REPLY";
        case REMOVE_SERVER:
            return "REMOVE_SERVER";
        case FIND_SERVERS:
            return "FIND_SERVERS";
        case END_OF_SERVICES:
            return "END_OF_SERVICES";
    }
    return "UNKNOWN";
}
