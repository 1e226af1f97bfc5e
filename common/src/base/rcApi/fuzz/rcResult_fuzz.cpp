// Reply lines from a peer: any bytes parse into a code without blanks or line feeds, a
// parsed reply written again parses to the same code and value, and a reply written
// from any value parses back to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "rcResult.h"

using namespace Vantle;

namespace {

void checkReceived(const std::string& wire) {
    rcResult result;
    // The same bytes in runs, as a client receives them (cut where the text says).
    rcResult runs;
    std::size_t runStart = 0;
    const std::size_t cut = wire.empty() ? 0 : static_cast<unsigned char>(wire[0]) % 16 + 1;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const char c = wire[i];
        if (!result.appendChar(c))
            continue;
        // The line as runs of at most `cut` bytes ends where it ended byte by byte.
        std::size_t used = 0;
        bool complete = false;
        for (std::size_t at = runStart; at <= i && !complete;) {
            const std::size_t n = std::min(cut, i + 1 - at);
            complete = runs.appendChars(wire.data() + at, n, used);
            at += used;
            FUZZ_CHECK(complete == (at == i + 1));
        }
        FUZZ_CHECK(complete);
        FUZZ_CHECK(runs.codeText() == result.codeText());
        FUZZ_CHECK(runs.value().str() == result.value().str());
        runs.reset();
        runStart = i + 1;
        FUZZ_CHECK(result.codeText().find_first_of(" \n") == std::string::npos);
        FUZZ_CHECK(result.code() == (result.codeText() == "ok" ? rcResult::OK : rcResult::ERROR));
        const std::string line = result.escapedCommand();
        FUZZ_CHECK(line.find('\n') == line.size() - 1);
        const rcResult again = fuzz::parseLine<rcResult>(line);
        FUZZ_CHECK(again.codeText() == result.codeText());
        FUZZ_CHECK(again.value().str() == result.value().str());
        result.reset();
    }
}

void checkWritten(const std::string& text) {
    rcResult result;
    result.setCode(text.size() % 2 == 0 ? rcResult::OK : rcResult::ERROR);
    result.value().text().setValue(text);
    const std::string line = result.escapedCommand();
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    const rcResult parsed = fuzz::parseLine<rcResult>(line);
    FUZZ_CHECK(parsed.code() == result.code());
    FUZZ_CHECK(parsed.value().str() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text = fuzz::asText(data, size);
    fuzz::runLineChecks(text, checkReceived, checkWritten);
    return 0;
}
