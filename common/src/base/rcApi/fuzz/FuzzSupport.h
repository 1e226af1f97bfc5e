// Helpers of the remote-call fuzz targets: a property check that stops the run, quiet
// messages (malformed input is expected to be reported, thousands of times a second),
// and a splitter that turns one input into several texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoMsg.h"
#include "FuzzCheck.h"
#include "rcLine.h"

namespace Vantle::fuzz {

// Lets only user-level messages through, so that the parsers' error reports stay quiet.
inline void quietMessages() {
    CoMsg::setFilterLevel(CoMsg::USER_LEVEL);
}

inline std::string asText(const uint8_t* data, std::size_t size) {
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

// The pieces of `text` between `separator` bytes, at most `maxPieces` (the last takes
// the rest).
inline std::vector<std::string> splitText(const std::string& text, char separator,
                                          std::size_t maxPieces) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (pieces.size() + 1 < maxPieces) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            break;
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// `text` without the bytes of `banned`.
inline std::string without(std::string text, const char* banned) {
    std::string kept;
    for (char c : text) {
        bool drop = false;
        for (const char* b = banned; *b != '\0'; ++b)
            drop = drop || c == *b;
        if (!drop && c != '\0')
            kept += c;
    }
    return kept;
}

// Parses one whole line with a request or reply parser; the line must complete exactly
// at its last byte.
template <class Parser>
Parser parseLine(const std::string& line) {
    Parser parser;
    std::size_t complete = 0;
    for (std::size_t i = 0; i < line.size() && complete == 0; ++i) {
        if (parser.appendChar(line[i]))
            complete = i + 1;
    }
    FUZZ_CHECK(complete == line.size());
    return parser;
}

// Runs the checks of a line parser over one input. Only a line beyond rcMaxLineLength
// or a field beyond rcMaxFieldLength may throw: never an input shorter than a field.
template <class... Checks>
void runLineChecks(const std::string& text, Checks... checks) {
    try {
        (checks(text), ...);
    } catch (const CoException&) {
        FUZZ_CHECK(text.size() > rcMaxFieldLength);
    }
}

}  // namespace Vantle::fuzz
