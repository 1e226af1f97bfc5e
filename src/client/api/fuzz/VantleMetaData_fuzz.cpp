// Metadata blobs from a server: the getters read what the attribute stream holds and
// nothing else, and a blob built from parts gives them back, also after travelling as
// its raw text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Vantle/VantleMetaData.h"
#include "rcAttrStream.h"

using Blob = VantleMetaData::Blob;

namespace {

// The getter's text agrees with the stream's record (up to a NUL, the end of a C text).
void checkRecord(const char* got, const Vantle::rcAttrStream& stream, const char* name) {
    std::string value;
    if (!stream.getStringValue(name, value)) {
        FUZZ_CHECK(got == nullptr);
        return;
    }
    FUZZ_CHECK(got != nullptr);
    FUZZ_CHECK(value.compare(0, value.find('\0'), got) == 0);
}

void checkReceived(const std::string& text) {
    const Blob blob(text.c_str());
    const Vantle::rcAttrStream stream(text.c_str());
    FUZZ_CHECK(std::strcmp(blob.getRawData(), text.c_str()) == 0);
    checkRecord(blob.getData(), stream, "DATA");
    checkRecord(blob.getFormat(), stream, "FORMAT");
    int major = 0, minor = 0, expected = 0;
    const bool both = stream.getIntValue("VERSION_MAJOR", expected) &&
                      stream.getIntValue("VERSION_MINOR", expected);
    FUZZ_CHECK(blob.getVersion(major, minor) == both);

    const Blob copy(blob);
    FUZZ_CHECK(std::strcmp(copy.getRawData(), blob.getRawData()) == 0);
}

void checkBuilt(const uint8_t* data, std::size_t size, const std::string& text) {
    int versions[2] = {};
    if (size > 0)
        std::memcpy(versions, data, size < sizeof versions ? size : sizeof versions);
    // Two C texts: the input up to its first NUL, and the rest up to the next.
    std::vector<std::string> parts = Vantle::fuzz::splitText(text, '\0', 3);
    parts.resize(2);
    const Blob built(parts[0].c_str(), parts[1].c_str(), versions[0], versions[1]);
    const Blob received(built.getRawData());
    for (const Blob* blob : {&built, &received}) {
        FUZZ_CHECK(blob->getData() != nullptr && parts[0] == blob->getData());
        FUZZ_CHECK(blob->getFormat() != nullptr && parts[1] == blob->getFormat());
        int major = 0, minor = 0;
        FUZZ_CHECK(blob->getVersion(major, minor));
        FUZZ_CHECK(major == versions[0] && minor == versions[1]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    checkReceived(text);
    checkBuilt(data, size, text);
    return 0;
}
