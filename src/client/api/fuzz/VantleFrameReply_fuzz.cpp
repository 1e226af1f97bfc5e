// Replies of a data server, whatever they hold, read as return codes, size texts, frames
// with and without acknowledgement, and stream replies. Each is read from a local socket
// that holds the reply and then ends. A reply that is read whole consumes exactly its own
// bytes, and bytes behind a whole reply fail it as out of step and drop the connection; a
// failure the server reports leaves the connection in step when nothing follows it; a
// reply that cannot be read whole (a text too long, a size that is no size, units beyond
// the buffer) drops the connection; the connection is never left out of step.
//
// Input: a kind byte, two bytes of sizes, then the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FrameFuzzSupport.h"
#include "remote/VantleFrameClientAPI.h"

using Vantle::CoException;
using Vantle::fuzz::Replying;
using Vantle::fuzz::sizeValue;
using Vantle::fuzz::textLength;

namespace {

constexpr std::size_t kCode = VantleFrameInterface::kMaxReturnCodeLength;
constexpr std::size_t kSize = VantleFrameInterface::kMaxSizeTextLength;
constexpr std::size_t npos = std::string::npos;

// Runs the reading; the exception's text, or null when it succeeded.
template <class Read>
bool fails(Read read, std::string& message) {
    try {
        read();
        return false;
    } catch (const CoException& e) {
        message = e.what();
        return true;
    }
}

void returnCode(const std::string& reply) {
    Replying peer(reply);
    std::string message;
    const bool failed =
        fails([&] { VantleFrameClientAPI::handleReturnCode(peer.connection); }, message);
    const std::size_t length = textLength(reply, 0, kCode);
    if (length == npos) {
        FUZZ_CHECK(failed && peer.droppedOrYields(""));
        if (reply.size() > kCode)
            FUZZ_CHECK(message == reply.substr(0, kCode));
        return;
    }
    FUZZ_CHECK(failed == (length != 0));
    if (failed) {
        // The server's failure ends its reply: bytes behind it drop the connection.
        FUZZ_CHECK(message == reply.substr(0, length));
        FUZZ_CHECK(peer.droppedOrYields("") == (reply.size() > length + 1));
        return;
    }
    FUZZ_CHECK(!peer.droppedOrYields(reply.substr(length + 1)));
}

const std::string kOutOfStep = VantleRawDataClientConnection::outOfStepText();

void sizeText(const std::string& reply) {
    Replying peer(reply);
    std::size_t value = 0;
    std::string message;
    const bool failed =
        fails([&] { value = VantleFrameClientAPI::readSize(peer.connection); }, message);
    const std::size_t length = textLength(reply, 0, kSize);
    std::size_t expected = 0;
    if (length == npos || !sizeValue(reply.substr(0, length), expected)) {
        FUZZ_CHECK(failed && peer.droppedOrYields(""));
        return;
    }
    FUZZ_CHECK(!failed && value == expected);
    FUZZ_CHECK(!peer.droppedOrYields(reply.substr(length + 1)));
}

void acknowledgedFrame(const std::string& reply, std::size_t size) {
    Replying peer(reply);
    std::vector<char> buffer(size);
    std::string message;
    const bool failed = fails(
        [&] { VantleFrameClientAPI::readFrameReply(peer.connection, buffer.data(), size, false); },
        message);
    const std::size_t length = textLength(reply, 0, kCode);
    if (length == 0 && reply.size() >= 1 + size) {
        FUZZ_CHECK(std::memcmp(buffer.data(), reply.data() + 1, size) == 0);
        if (reply.size() > 1 + size) {
            FUZZ_CHECK(failed && message == kOutOfStep && peer.droppedOrYields(""));
            return;
        }
        FUZZ_CHECK(!failed);
        FUZZ_CHECK(!peer.droppedOrYields(""));
        return;
    }
    FUZZ_CHECK(failed);
    if (length != npos && length != 0) {
        // The server's failure: the stream stays in step when nothing came behind it.
        FUZZ_CHECK(message == reply.substr(0, length));
        FUZZ_CHECK(peer.droppedOrYields("") == (reply.size() > length + 1));
        return;
    }
    FUZZ_CHECK(peer.droppedOrYields(""));
}

void fastAckFrame(const std::string& reply, std::size_t size) {
    Replying peer(reply);
    std::vector<char> buffer(size);
    std::string message;
    const bool failed = fails(
        [&] { VantleFrameClientAPI::readFrameReply(peer.connection, buffer.data(), size, true); },
        message);
    if (reply.size() < size) {
        FUZZ_CHECK(failed && peer.droppedOrYields(""));
        return;
    }
    if (reply.size() > size) {
        FUZZ_CHECK(failed && message == kOutOfStep && peer.droppedOrYields(""));
        return;
    }
    const std::string prefix = VantleFrameInterface::FAST_ACK_ERROR_PREFIX();
    const bool marked = reply.compare(0, prefix.size(), prefix) == 0 && size >= prefix.size();
    FUZZ_CHECK(failed == marked);
    if (marked) {
        const std::string text = reply.substr(prefix.size(), size - prefix.size());
        FUZZ_CHECK(message == text.substr(0, std::min(text.find('\0'), kCode)));
    }
    // The whole buffer is consumed either way: the stream stays in step.
    FUZZ_CHECK(!peer.droppedOrYields(""));
}

void streamReply(const std::string& reply, std::size_t bufferSize, std::size_t unitSize) {
    Replying peer(reply);
    std::vector<char> buffer(bufferSize);
    std::size_t units = 7;
    std::string message;
    const bool failed = fails(
        [&] {
            VantleFrameClientAPI::readStreamReply(peer.connection, buffer.data(), bufferSize,
                                                  unitSize, units);
        },
        message);
    const std::size_t code = textLength(reply, 0, kCode);
    if (code != 0) {
        FUZZ_CHECK(failed);
        if (code != npos)
            FUZZ_CHECK(message == reply.substr(0, code) &&
                       peer.droppedOrYields("") == (reply.size() > code + 1));
        return;
    }
    const std::size_t length = textLength(reply, 1, kSize);
    std::size_t count = 0;
    if (length == npos || !sizeValue(reply.substr(1, length), count)) {
        FUZZ_CHECK(failed && peer.droppedOrYields(""));
        return;
    }
    FUZZ_CHECK(units == count);
    const std::size_t start = 2 + length;
    if (unitSize != 0 && count > bufferSize / unitSize) {
        FUZZ_CHECK(failed && message == "Buffer too small." && peer.droppedOrYields(""));
        return;
    }
    const std::size_t bytes = unitSize * count;
    if (reply.size() < start + bytes) {
        FUZZ_CHECK(failed && peer.droppedOrYields(""));
        return;
    }
    FUZZ_CHECK(bytes == 0 || std::memcmp(buffer.data(), reply.data() + start, bytes) == 0);
    if (reply.size() > start + bytes) {
        FUZZ_CHECK(failed && message == kOutOfStep && peer.droppedOrYields(""));
        return;
    }
    FUZZ_CHECK(!failed);
    FUZZ_CHECK(!peer.droppedOrYields(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    if (size < 3)
        return 0;
    const unsigned kind = data[0] % 5;
    const std::size_t first = data[1];
    const std::size_t second = data[2];
    const std::string reply = Vantle::fuzz::asText(data + 3, size - 3);
    switch (kind) {
        case 0:
            returnCode(reply);
            break;
        case 1:
            sizeText(reply);
            break;
        case 2:
            // Frames up to 4 KiB, beyond the text buffer of the connection.
            acknowledgedFrame(reply, 1 + first * 16 + second % 16);
            break;
        case 3:
            fastAckFrame(reply, 1 + first * 16 + second % 16);
            break;
        default:
            // Units of 0 to 15 bytes, sizes close to overflowing; buffers up to 255 bytes.
            streamReply(reply, first,
                        second < 240 ? second % 16 : (std::size_t{1} << 63) >> (255 - second));
            break;
    }
    return 0;
}
