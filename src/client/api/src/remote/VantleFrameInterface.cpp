/*
 * Maps method numbers to wire names and back through one table, and judges or cuts texts that the
 * caller already holds in memory. A request starts with a name from the table; the parsing and
 * failure-mark functions work on what came back. Bad input is told by a return value (null,
 * NUM_METHODS or false) and nothing here throws.
 */
#include "remote/VantleFrameInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Indexed by the Method value, so the order must follow the enum. An entry left out would leave a
// null at the end, which strToMethod would hand to strcmp.
const char* const kMethodNames[VantleFrameInterface::NUM_METHODS] = {
    "ReadFrame",
    "WriteFrame",
    "ReadAhead",
    "NoOp",
    "PullFile",
    "PushFile",
    "ReadStream",
    "ReadFrameNoAck",
    "ReadFrameParams",
    "ReadAheadParams",
    "ReadFrameParamsNoAck",
    "ReadAheadRedirect",
    "InvalidateCache",
};

}  // namespace

const char* VantleFrameInterface::methodToStr(Method method) {
    if (method < 0 || method >= NUM_METHODS)
        return nullptr;
    return kMethodNames[method];
}

VantleFrameInterface::Method VantleFrameInterface::strToMethod(const char* name) {
    if (name == nullptr)
        return NUM_METHODS;
    for (int i = 0; i < NUM_METHODS; ++i) {
        if (std::strcmp(name, kMethodNames[i]) == 0)
            return static_cast<Method>(i);
    }
    return NUM_METHODS;
}

const char* VantleFrameInterface::FAST_ACK_ERROR_PREFIX() {
    return "Fetcher la vache! An error occurred while reading a frame from the Vantle server:";
}

bool VantleFrameInterface::parseSize(const char* text, std::size_t& value) {
    constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
    if (text == nullptr || text[0] == '\0')
        return false;
    uint64_t number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        // Tests before multiplying, so the number cannot overflow. With 922337203685477580 read so
        // far, a next digit 7 gives exactly INT64_MAX and passes; with 8 the bound drops to
        // 922337203685477579 and the text is refused.
        if (number > (kLargest - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    value = static_cast<std::size_t>(number);
    return true;
}

bool VantleFrameInterface::isSendableName(const char* text) {
    // Read as unsigned bytes: as signed ones, UTF-8 bytes from 0x80 up would be negative and fail
    // the test below 0x20.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c < 0x20 || *c == 0x7f)
            return false;
    }
    return true;
}

bool VantleFrameInterface::getFastAckError(const char* buffer, std::size_t size, char* message,
                                           std::size_t capacity) {
    static const std::size_t prefixLength = std::strlen(FAST_ACK_ERROR_PREFIX());
    if (size < prefixLength || std::memcmp(buffer, FAST_ACK_ERROR_PREFIX(), prefixLength) != 0)
        return false;
    // Must come before capacity - 1 below, which would wrap around at 0.
    if (capacity == 0)
        return true;
    const char* text = buffer + prefixLength;
    const std::size_t available = size - prefixLength;
    const void* end = std::memchr(text, '\0', available);
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : available;
    // One byte stays free for the NUL: 10 characters into a capacity of 8 keep 7.
    const std::size_t kept = std::min(length, capacity - 1);
    std::memcpy(message, text, kept);
    message[kept] = '\0';
    return true;
}
