// Values and parameters from a peer: unescaping, the split of a value over a method's
// parameters and the unquoting of IDs. Escaping and unescaping are inverse, an escaped
// value holds no line feed, quoted fields split back into the same fields, and quoting
// then unquoting gives the text back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "rcParam.h"
#include "rcValue.h"

using namespace Vantle;

namespace {

const rcParam::Info kLists[][5] = {
    {{nullptr, nullptr}},
    {{&rcParamString::getType(), "a"}, {nullptr, nullptr}},
    {{&rcParamString::getType(), "a"}, {&rcParamString::getType(), "b"}, {nullptr, nullptr}},
    {{&rcParamString::getType(), "a"},
     {&rcParamString::getType(), "b"},
     {&rcParamString::getType(), "c"},
     {nullptr, nullptr}},
    {{&rcParamString::getType(), "a"},
     {&rcParamVoid::getType(), "b"},
     {&rcParamString::getType(), "c"},
     {&rcParamString::getType(), "d"},
     {nullptr, nullptr}},
};
constexpr std::size_t kListCount = sizeof kLists / sizeof kLists[0];

void checkEscaping(const std::string& text) {
    rcValue received;
    for (char c : text)
        received.appendEscapedChar(c);
    FUZZ_CHECK(received.text().length() <= text.size());

    rcValue raw;
    raw.text().setValue(text);
    const std::string wire = raw.escapedValue();
    FUZZ_CHECK(wire.find('\n') == std::string::npos);
    rcValue back;
    for (char c : wire)
        back.appendEscapedChar(c);
    FUZZ_CHECK(back.str() == text);
}

void checkSplit(const std::string& text, uint8_t selector) {
    const std::string cText = text.c_str();  // what a C-string caller passes
    const std::size_t k = selector % kListCount;
    rcParam::Array array(kLists[k], cText.c_str());
    FUZZ_CHECK(array.size() == k);
    if (k == 1)
        FUZZ_CHECK(array[0].stringValue() == cText);

    // Quoted fields without quotes and backslashes of their own split back whole.
    const std::vector<std::string> pieces = fuzz::splitText(text, '\x01', 3);
    std::string line;
    std::vector<std::string> fields;
    for (const std::string& piece : pieces) {
        fields.push_back(fuzz::without(piece, "\"\\"));
        line += (line.empty() ? "" : " ") +
                std::string(rcParamStringToEscapedString(fields.back().c_str()));
    }
    rcParam::Array split(kLists[3], line.c_str());
    for (std::size_t i = 0; i < fields.size(); ++i)
        FUZZ_CHECK(split[i].stringValue() == fields[i]);
}

void checkQuoting(const std::string& text) {
    const char* cText = text.c_str();
    const rcParamStringToEscapedString quoted(cText);
    FUZZ_CHECK(rcParamEscapedStringToString(quoted.c_str()) == std::string(cText));
    // Unquoting anything never makes a text longer.
    FUZZ_CHECK(rcParamEscapedStringToString(cText).size() <= std::string(cText).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text = fuzz::asText(data, size);
    checkEscaping(text);
    checkSplit(text, size > 0 ? data[0] : 0);
    checkQuoting(text);
    return 0;
}
