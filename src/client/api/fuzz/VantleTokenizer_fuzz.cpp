// Comma lists from a server: the tokens joined by the separator give the text back, one
// more token than separators (none for the empty text), and the text is whole afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "types/VantleTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const char separator = size > 0 ? static_cast<char>(data[0] % 4 == 0 ? ';' : ',') : ',';
    const std::string input = Vantle::fuzz::asText(data, size);
    // Exactly the text and its NUL, so that a scan past them is caught.
    std::vector<char> buffer(input.begin(), input.end());
    buffer.push_back('\0');
    const std::string text(buffer.data());

    VantleTokenizer tokenizer(buffer.data(), separator);
    std::string joined;
    std::size_t tokens = 0;
    while (const char* token = tokenizer.getNext()) {
        if (tokens++ > 0)
            joined += separator;
        joined += token;
    }
    FUZZ_CHECK(tokenizer.getNext() == nullptr);
    FUZZ_CHECK(joined == text);
    std::size_t separators = 0;
    for (char c : text)
        separators += c == separator ? 1 : 0;
    FUZZ_CHECK(tokens == (text.empty() ? 0 : separators + 1));
    FUZZ_CHECK(std::string(buffer.begin(), buffer.end() - 1) == input);
    return 0;
}
