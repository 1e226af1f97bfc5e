// Reply lines from a peer: any bytes parse into a code without blanks or line feeds, a
// parsed reply written again parses to the same code and value, and a reply written
// from any value parses back to it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "rcResult.h"

using namespace Vantle;

namespace {

void checkReceived(const std::string& wire) {
    rcResult result;
    for (char c : wire) {
        if (!result.appendChar(c))
            continue;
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
