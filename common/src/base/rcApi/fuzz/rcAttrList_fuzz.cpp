// Lists from a peer: decoding stays inside the text, a decoded list encodes to a text
// that decodes to the same list, and any list written reads back as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "rcAttrList.h"

using Vantle::rcAttrList;

namespace {

template <class T>
void decodeAs(const std::string& text) {
    std::vector<T> values;
    rcAttrList<T>(text).getValues(values);
    FUZZ_CHECK(values.size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text = Vantle::fuzz::asText(data, size);

    std::vector<std::string> decoded;
    if (rcAttrList<std::string>(text).getValues(decoded)) {
        rcAttrList<std::string> again;
        again.setValues(decoded);
        std::vector<std::string> redecoded;
        FUZZ_CHECK(again.getValues(redecoded));
        FUZZ_CHECK(redecoded == decoded);
    }
    decodeAs<int>(text);
    decodeAs<unsigned int>(text);
    decodeAs<unsigned long long>(text);
    decodeAs<float>(text);
    decodeAs<bool>(text);

    // The input cut at NULs is a list of texts; it survives a round trip, the empty list
    // included.
    std::vector<std::string> written = Vantle::fuzz::splitText(text, '\0', 1024);
    if (!written.empty() && written.back().empty())
        written.pop_back();
    rcAttrList<std::string> list;
    list.setValues(written);
    std::vector<std::string> read;
    FUZZ_CHECK(list.getValues(read));
    FUZZ_CHECK(read == written);
    return 0;
}
