// Dictionaries from a server (the details of node events): the fields listed are the
// ones found, copies compare equal, the same records written in the opposite order
// compare equal, and values written read back as written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Vantle/VantleDictionary.h"

namespace {

// Look-ups are linear per call: bound their number per input.
constexpr unsigned kMaxLookUps = 64;

void checkReceived(const std::string& text) {
    const VantleDictionary dictionary(text.c_str());
    const VantleStrList fields = dictionary.getFields();
    FUZZ_CHECK(dictionary.isEmpty() == (fields.size() == 0));
    FUZZ_CHECK(VantleDictionary(dictionary) == dictionary);

    if (fields.size() > kMaxLookUps)
        return;
    std::map<std::string, std::string> values;
    bool unique = true;
    for (unsigned i = 0; i < fields.size(); ++i) {
        VantleStr value;
        FUZZ_CHECK(dictionary.getString(fields[i], value));
        int number = 0;
        FUZZ_CHECK(dictionary.getInteger(fields[i], number));
        unique = unique && values.count(fields[i]) == 0;
        values[fields[i]] = std::string(value.c_str(), value.length());
    }
    // Unique names whose values are C texts can be written again, in any order.
    VantleDictionary rewritten;
    for (unsigned i = fields.size(); unique && i-- > 0;) {
        const std::string& value = values[fields[i]];
        if (value.find('\0') != std::string::npos)
            return;
        rewritten.setString(fields[i], value.c_str());
    }
    if (unique)
        FUZZ_CHECK(rewritten == dictionary);
}

// Name and value pairs cut out of the input: the last value written under a name wins.
void checkWritten(const std::string& text) {
    const std::vector<std::string> pieces = Vantle::fuzz::splitText(text, '\n', 2 * kMaxLookUps);
    VantleDictionary dictionary;
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string name = Vantle::fuzz::without(pieces[i], " ");
        const std::string value = Vantle::fuzz::without(pieces[i + 1], "");
        if (!value.empty() && (value[0] == '#')) {
            const int number = static_cast<int>(value.size()) * (name.size() % 2 ? -1 : 1);
            dictionary.setInteger(name.c_str(), number);
            if (!name.empty())
                expected[name] = std::to_string(number);
        } else {
            dictionary.setString(name.c_str(), value.c_str());
            if (!name.empty())
                expected[name] = value;
        }
    }
    FUZZ_CHECK(dictionary.getFields().size() == expected.size());
    for (const auto& [name, value] : expected) {
        VantleStr read;
        FUZZ_CHECK(dictionary.getString(name.c_str(), read));
        FUZZ_CHECK(value == read.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    checkReceived(text);
    checkWritten(text);
    return 0;
}
