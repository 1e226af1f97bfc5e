#include "discovery/VantleMulticastProtocol.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "CoMsgBuilder.h"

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
        if (nameLength < 5 || nameLength > 14 || text.compare(nameOffset, 4, "Node") != 0)
            continue;
        const std::string digits = text.substr(nameOffset + 4, nameLength - 4);
        if (digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0'))
            continue;
        const long long index = std::stoll(digits);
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
    datagram.addStringValue("Data", data.c_str());
    return datagram.str();
}

bool VantleMulticastProtocol::parse(const char* text, RequestType& type, rcAttrStream& data) {
    return parse(text, text != nullptr ? std::strlen(text) : 0, type, data);
}

bool VantleMulticastProtocol::parse(const char* datagram, std::size_t length, RequestType& type,
                                    rcAttrStream& data) {
    if (length > kMaxDatagramSize) {
        CO_MSG_ERROR("Request of %zu bytes exceeds the maximum of %zu bytes.", length,
                     kMaxDatagramSize);
        return false;
    }
    const rcAttrStream request(length > 0 ? std::string(datagram, length) : std::string());
    int version = 0;
    if (!request.getIntValue("Version", version)) {
        CO_MSG_ERROR("Request is lacking a version tag: %s.", request.c_str());
        return false;
    }
    // Every version but 0 is read as version 1.
    if (version == 0) {
        CO_MSG_ERROR("Request's version is incompatible: %d.", version);
        return false;
    }
    int requestType = INVALID;
    if (!request.getIntValue("Type", requestType)) {
        CO_MSG_ERROR("Request is lacking a type tag: %s.", request.c_str());
        return false;
    }
    if (requestType < START_OF_SERVICES || requestType > END_OF_SERVICES) {
        CO_MSG_ERROR("Unknown request type: %d.", requestType);
        return false;
    }
    type = static_cast<RequestType>(requestType);
    std::string payload;
    if (!request.getStringValue("Data", payload)) {
        CO_MSG_ERROR("Request is lacking data: %s.", request.c_str());
        return false;
    }
    data.setText(std::move(payload));
    return true;
}

void VantleMulticastProtocol::encode(const std::vector<VantleDaemonInfo>& list, std::string& out) {
    rcAttrStream stream;
    stream.addIntValue("Count", static_cast<int>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        stream.addStringValue(nodeKey(static_cast<int>(i)).c_str(), list[i].toAttrStream().c_str());
    out = stream.str();
}

void VantleMulticastProtocol::decode(const std::string& text, std::vector<VantleDaemonInfo>& list,
                                     const char* database) {
    const rcAttrStream stream(text);
    int count = 0;
    if (!stream.getIntValue("Count", count) || count == 0) {
        CO_MSG_DEBUG("Stream does not have any nodes.");
        return;
    }
    // The count comes from the peer: only the records present are visited, and each run
    // of missing entries is named once by its first index.
    int expected = 0;
    for (int i : presentNodes(stream, count)) {
        if (i > expected)
            CO_MSG_ERROR("Stream is missing node %d of %d.", expected, count);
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
    }
    if (expected < count)
        CO_MSG_ERROR("Stream is missing node %d of %d.", expected, count);
}

const char* VantleMulticastProtocol::getRequestTypeStr(RequestType type) {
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
