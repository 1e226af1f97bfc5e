// Clip formats from a server, in both forms: a reader either sets a whole format or
// throws its own error and changes nothing; what it read writes and reads back the same;
// and any format written in either form reads back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "rcParam.h"
#include "types/VantleClipFormatCodec.h"

using Vantle::CoException;
using Vantle::rcAttrStream;
using CF = VantleClipFormat;

namespace {

constexpr char kMissing[] = "Missing GetClipFormatEx parameter: ";

// Every field, floats by their bits (a NaN equals itself here).
std::string fieldsOf(const CF& f) {
    std::string fields;
    const auto add = [&](const void* p, std::size_t n) {
        fields.append(static_cast<const char*>(p), n);
    };
    const int ints[] = {f.width(), f.height(), f.bitsPerPixel(), f.numChannels(),
                        static_cast<int>(f.scanFormat())};
    const unsigned long size = f.frameBufferSize();
    const float floats[] = {f.frameRate(), f.pixelRatio()};
    add(ints, sizeof ints);
    add(&size, sizeof size);
    add(floats, sizeof floats);
    for (const char* text : {f.formatTag(), f.metaDataTag(), f.metaData(), f.colourSpace()}) {
        fields += text;
        fields += '\0';
    }
    return fields;
}

CF sentinel() {
    CF format(-7, -7, -7, -7, 7ul, 7.0f, 7.0f, CF::SCAN_FORMAT_FIELD_2_ODD, "s", "s", "s");
    format.setColourSpace("s");
    return format;
}

bool isAttrError(const char* what) {
    return std::strncmp(what, kMissing, sizeof kMissing - 1) == 0 ||
           std::strcmp(what, "GetClipFormatEx: Invalid scan format") == 0;
}

// A format read from the attribute form writes a text that reads back to the same
// format.
void checkAttrForm(const std::string& text) {
    CF read = sentinel();
    try {
        clipFormatFromAttrStream(rcAttrStream(text), read);
    } catch (const CoException& e) {
        FUZZ_CHECK(isAttrError(e.what()));
        FUZZ_CHECK(fieldsOf(read) == fieldsOf(sentinel()));
        return;
    }
    FUZZ_CHECK(read.scanFormat() >= 0 && read.scanFormat() <= CF::SCAN_FORMAT_PROGRESSIVE);
    const std::string written = clipFormatToAttrStream(read).str();
    CF again;
    clipFormatFromAttrStream(rcAttrStream(written), again);
    FUZZ_CHECK(clipFormatToAttrStream(again).str() == written);
}

// What the positional form writes as one field: any text without white space or a double
// quote, the empty one included.
bool fitsField(const char* text) {
    return std::strpbrk(text, " \t\n\v\f\r\"") == nullptr;
}

// A format read from the positional form writes a text that reads back to the same
// format, its metadata now in quoted form.
void checkPositionalForm(const std::string& text) {
    CF read = sentinel();
    try {
        clipFormatFromText(text, read);
    } catch (const CoException& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "GetClipFormat: Invalid reply") == 0);
        FUZZ_CHECK(fieldsOf(read) == fieldsOf(sentinel()));
        return;
    }
    FUZZ_CHECK(std::strcmp(read.colourSpace(), "s") == 0);
    // A tag read from a word holds no white space; one holding a double quote is not
    // written back.
    if (!fitsField(read.formatTag()) || !fitsField(read.metaDataTag())) {
        FUZZ_CHECK(std::strchr(read.formatTag(), '"') != nullptr ||
                   std::strchr(read.metaDataTag(), '"') != nullptr);
        return;
    }
    const std::string written = clipFormatToText(read);
    CF again;
    clipFormatFromText(written, again);
    FUZZ_CHECK(again.metaData() == Vantle::rcParamStringToEscapedString(read.metaData()));
    again.setMetaData(read.metaData());
    FUZZ_CHECK(clipFormatToText(again) == written);
}

// A format made of the input's bytes: numbers from its first bytes, texts from the rest.
CF formatFrom(const uint8_t* data, std::size_t size) {
    int ints[5] = {};
    unsigned long frameBufferSize = 0;
    float floats[2] = {};
    const std::size_t numbers = sizeof ints + sizeof frameBufferSize + sizeof floats;
    std::vector<uint8_t> head(numbers, 0);
    if (size > 0)
        std::memcpy(head.data(), data, size < numbers ? size : numbers);
    std::memcpy(ints, head.data(), sizeof ints);
    std::memcpy(&frameBufferSize, head.data() + sizeof ints, sizeof frameBufferSize);
    std::memcpy(floats, head.data() + sizeof ints + sizeof frameBufferSize, sizeof floats);
    const std::string rest =
        size > numbers ? Vantle::fuzz::asText(data + numbers, size - numbers) : std::string();
    std::vector<std::string> texts = Vantle::fuzz::splitText(rest, '\0', 4);
    texts.resize(4);

    CF format(ints[0], ints[1], ints[2], ints[3], frameBufferSize, floats[0], floats[1],
              static_cast<CF::ScanFormat>(ints[4]), texts[0].c_str(), texts[1].c_str(),
              texts[2].c_str());
    format.setColourSpace(texts[3].c_str());
    return format;
}

void checkWritten(const uint8_t* data, std::size_t size) {
    const CF format = formatFrom(data, size);

    const std::string attr = clipFormatToAttrStream(format).str();
    CF fromAttr;
    try {
        clipFormatFromAttrStream(rcAttrStream(attr), fromAttr);
        // The attribute stream reads "inf" and "nan" as 0.
        if (std::isfinite(format.frameRate()) && std::isfinite(format.pixelRatio()))
            FUZZ_CHECK(clipFormatToAttrStream(fromAttr).str() == attr);
    } catch (const CoException& e) {
        // Only a scan format outside the enumeration is refused.
        FUZZ_CHECK(std::strcmp(e.what(), "GetClipFormatEx: Invalid scan format") == 0);
        FUZZ_CHECK(static_cast<unsigned>(format.scanFormat()) > CF::SCAN_FORMAT_PROGRESSIVE);
    }

    std::string text;
    try {
        text = clipFormatToText(format);
    } catch (const CoException&) {
        FUZZ_CHECK(!fitsField(format.formatTag()) || !fitsField(format.metaDataTag()));
        return;
    }
    FUZZ_CHECK(fitsField(format.formatTag()) && fitsField(format.metaDataTag()));
    // Every tag the writer takes, the empty one too, reads back as it was.
    CF fromText;
    clipFormatFromText(text, fromText);
    FUZZ_CHECK(fromText.width() == format.width() && fromText.height() == format.height());
    FUZZ_CHECK(fromText.frameBufferSize() == format.frameBufferSize());
    FUZZ_CHECK(std::strcmp(fromText.formatTag(), format.formatTag()) == 0);
    FUZZ_CHECK(std::strcmp(fromText.metaDataTag(), format.metaDataTag()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    checkAttrForm(text);
    checkPositionalForm(text);
    checkWritten(data, size);
    return 0;
}
