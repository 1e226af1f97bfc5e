// Request lines from a peer: any bytes parse into fields without blanks or line feeds,
// a parsed line written again parses to the same fields, and a request written from any
// fields parses back to them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "rcCommand.h"

using namespace Vantle;

namespace {

bool hasBlankOrLineFeed(const CoStringBuilder& field) {
    return std::memchr(field.data(), ' ', field.length()) != nullptr ||
           std::memchr(field.data(), '\n', field.length()) != nullptr;
}

bool sameFields(const rcCommand& a, const rcCommand& b) {
    return a.typeText().str() == b.typeText().str() && a.objectId().str() == b.objectId().str() &&
           a.method().str() == b.method().str() && a.value().str() == b.value().str();
}

void checkReceived(const std::string& wire) {
    rcCommand command;
    for (char c : wire) {
        if (!command.appendChar(c))
            continue;
        FUZZ_CHECK(!hasBlankOrLineFeed(command.typeText()));
        FUZZ_CHECK(!hasBlankOrLineFeed(command.objectId()));
        FUZZ_CHECK(!hasBlankOrLineFeed(command.method()));
        const std::string line = command.escapedCommand();
        FUZZ_CHECK(line.find('\n') == line.size() - 1);
        FUZZ_CHECK(sameFields(fuzz::parseLine<rcCommand>(line), command));
        command.reset();
    }
}

void checkWritten(const std::string& text) {
    const std::vector<std::string> pieces = fuzz::splitText(text, '\0', 3);
    const rcCommand::Type type = text.size() % 2 == 0 ? rcCommand::SYNC : rcCommand::ASYNC;
    const int objectId = static_cast<int>(text.size() * 2654435761u);
    const std::string method = fuzz::without(pieces[0], " \n").substr(0, rcMaxFieldLength);
    const std::string value = pieces.size() > 1 ? pieces.back() : std::string();
    rcCommand command;
    command.setType(type);
    command.objectId() = std::to_string(objectId).c_str();
    command.method() = method.c_str();
    command.value().text().setValue(value);
    const std::string line = command.escapedCommand();
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    const rcCommand parsed = fuzz::parseLine<rcCommand>(line);
    FUZZ_CHECK(sameFields(parsed, command));
    FUZZ_CHECK(parsed.type() == command.type());
    // What a client writes from the raw parts is the same line.
    if (value.find('\0') == std::string::npos) {
        std::string raw;
        rcCommand::appendLine(raw, type, objectId, method.c_str(), value.c_str());
        FUZZ_CHECK(raw == line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text = fuzz::asText(data, size);
    fuzz::runLineChecks(text, checkReceived, checkWritten);
    return 0;
}
