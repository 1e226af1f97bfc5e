/*
 * Turns a clip format into an attribute stream or a line of blank-separated fields, and reads both
 * back. The positional writer first refuses tags that would break the splitting, then appends the
 * fields in wire order. Both readers parse into local variables and call the setters only after
 * the last check, which is what keeps the caller's format intact on a throw. The small helpers
 * above them define what counts as a field and as a number, independent of the process's locale.
 */
#include "types/VantleClipFormatCodec.h"

#include <cfloat>
#include <charconv>
#include <climits>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>
#include <system_error>

#include "CoException.h"
#include "rcParam.h"

namespace {

// The white space that ends a field of the positional form, whatever the locale.
bool isFieldSpace(char c) {
    // Spelled out because isspace follows the locale and is undefined for negative values, which
    // bytes beyond ASCII have where char is signed.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A tag that cannot be one field: white space, or a double quote, which opens a quoted
// field for a server that splits the text as the remote-call layer does.
bool unfitForField(const char* text) {
    // An empty tag passes, since tagField gives it a visible form.
    for (const char* p = text; *p != '\0'; ++p) {
        if (isFieldSpace(*p) || *p == '"')
            return true;
    }
    return false;
}

// An empty tag travels as the quoted empty text, so that it still fills its field.
constexpr std::string_view kEmptyField = "\"\"";

// The result may point into the tag, which must outlive it.
std::string_view tagField(const char* tag) {
    return *tag == '\0' ? kEmptyField : std::string_view(tag);
}

// Undoes tagField. The two quotes cannot be mistaken for a real tag, because clipFormatToText
// refuses tags that hold a quote.
std::string tagValue(std::string_view field) {
    return field == kEmptyField ? std::string() : std::string(field);
}

// "%g" in the "C" locale: servers read a decimal point whatever the client's locale.
std::string floatText(float value) {
    // A new stream starts with the global locale, so the classic one is set before the value is
    // written. The default precision keeps six significant digits: 1.7777778 is written as
    // 1.77778.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// A leading plus sign, which the C library's readers accept and from_chars does not.
std::string_view withoutPlus(std::string_view field) {
    // "+24" becomes "24". A second sign keeps the plus in place, so that "+-5" is refused instead
    // of being read as -5; a lone "+" also stays and fails.
    if (field.size() > 1 && field[0] == '+' && field[1] != '-' && field[1] != '+')
        field.remove_prefix(1);
    return field;
}

// Succeeds only when the number fills the field: "24" is read, while "24fps", an empty field and a
// number too large for T fail. On failure the value is left as it was.
template <class T>
bool wholeNumber(std::string_view field, T& value) {
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    return error == std::errc() && stop == end;
}

bool readInt(std::string_view field, int& value) {
    return wholeNumber(withoutPlus(field), value);
}

// As "%zu" reads it: a minus sign negates modulo 2^64.
bool readSize(std::string_view field, unsigned long& value) {
    // The sign is taken off by hand because from_chars accepts no minus for an unsigned type. "-1"
    // gives the magnitude 1 and then 0 - 1, the largest unsigned long; unsigned arithmetic wraps
    // by definition.
    const bool negative = !field.empty() && field[0] == '-';
    if (negative)
        field.remove_prefix(1);
    unsigned long magnitude = 0;
    if (!wholeNumber(withoutPlus(field), magnitude))
        return false;
    value = negative ? 0ul - magnitude : magnitude;
    return true;
}

// Read wide and narrowed without undefined behaviour: beyond float is infinite.
bool readFloat(std::string_view field, float& value) {
    // "1e39" fits a double but not a float and becomes infinity, whereas "1e999" is beyond double
    // too and is refused by wholeNumber.
    double wide = 0.0;
    if (!wholeNumber(withoutPlus(field), wide))
        return false;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // A NaN fails both comparisons and reaches the plain cast, which keeps it a NaN.
    if (wide > FLT_MAX)
        value = kInfinity;
    else if (wide < -FLT_MAX)
        value = -kInfinity;
    else
        value = static_cast<float>(wide);
    return true;
}

// Cuts the fields of the positional form off the front of a text.
class FieldReader {
public:
    // Holds a view, not a copy: the text must outlive the reader and the fields it returns.
    explicit FieldReader(std::string_view text) : _text(text) {}

    // The next run of non-space bytes; empty when the text ends first.
    std::string_view next() {
        skipSpace();
        const std::size_t start = _pos;
        while (_pos < _text.size() && !isFieldSpace(_text[_pos]))
            ++_pos;
        // The space that ended the field is left for the next call to skip. A field that exists
        // has at least one byte, so callers can take an empty result as the end of the text.
        return _text.substr(start, _pos - start);
    }

    // Skips the whole run of spaces, so blanks at the front of the remainder are lost. The end of
    // the text gives an empty view.
    std::string_view rest() {
        skipSpace();
        return _text.substr(_pos);
    }

private:
    void skipSpace() {
        while (_pos < _text.size() && isFieldSpace(_text[_pos]))
            ++_pos;
    }

    std::string_view _text;
    // Never passes the size of the text, which substr relies on.
    std::size_t _pos = 0;
};

// The message of a CoException that names a text: "<message><text><end>".
[[noreturn]] void throwNaming(const char* message, const char* text, const char* end) {
    const std::string what = std::string(message) + text + end;
    CO_THROW(what.c_str());
}

// The caller has already done the look-up when this runs, so the order of the calls decides which
// missing key is named.
void require(bool found, const char* key) {
    if (!found)
        throwNaming("Missing GetClipFormatEx parameter: ", key, "");
}

}  // namespace

Vantle::rcAttrStream clipFormatToAttrStream(const VantleClipFormat& format) {
    Vantle::rcAttrStream stream;
    stream.addIntValue("w", format.width());
    stream.addIntValue("h", format.height());
    stream.addIntValue("bpp", format.bitsPerPixel());
    stream.addIntValue("nch", format.numChannels());
    // The bound keeps the cast to int exact: 2147483647 goes out as "sz", 2147483648 as "szu".
    // Only one of the two is written.
    if (format.frameBufferSize() > static_cast<unsigned long>(INT_MAX))
        stream.addUInt64Value("szu", format.frameBufferSize());
    else
        stream.addIntValue("sz", static_cast<int>(format.frameBufferSize()));
    stream.addFloatValue("asp", format.pixelRatio());
    stream.addFloatValue("rate", format.frameRate());
    stream.addStringValue("fmt", format.formatTag());
    // Sent as its number, so the numeric values of the enumeration are part of the protocol and
    // must not be reassigned.
    stream.addIntValue("scan", format.scanFormat());
    stream.addStringValue("metag", format.metaDataTag());
    stream.addStringValue("meta", format.metaData());
    stream.addStringValue("cs", format.colourSpace());
    return stream;
}

std::string clipFormatToText(const VantleClipFormat& format) {
    // Both tags are checked before any text is built. The metadata needs no such check, as it is
    // escaped and comes last.
    if (unfitForField(format.formatTag()))
        throwNaming("Invalid clip format tag: '", format.formatTag(), "'.");
    if (unfitForField(format.metaDataTag()))
        throwNaming("Invalid clip metadata tag: '", format.metaDataTag(), "'.");
    std::string text;
    for (int number :
         {format.width(), format.height(), format.bitsPerPixel(), format.numChannels()}) {
        text += std::to_string(number);
        text += ' ';
    }
    text += std::to_string(format.frameBufferSize());
    text += ' ';
    // The ratio goes before the rate, the reverse of the constructors' parameters. Both are
    // floats, so a swap would compile unnoticed.
    text += floatText(format.pixelRatio());
    text += ' ';
    text += floatText(format.frameRate());
    text += ' ';
    text += tagField(format.formatTag());
    text += ' ';
    text += std::to_string(static_cast<int>(format.scanFormat()));
    text += ' ';
    text += tagField(format.metaDataTag());
    text += ' ';
    text += Vantle::rcParamStringToEscapedString(format.metaData());
    return text;
}

void clipFormatFromAttrStream(const Vantle::rcAttrStream& stream, VantleClipFormat& format) {
    int width = 0, height = 0, bitsPerPixel = 0, numChannels = 0, size = 0, scan = 0;
    unsigned long long wideSize = 0;
    float pixelRatio = 0.0f, frameRate = 0.0f;
    std::string formatTag, metaDataTag, metaData, colourSpace;

    require(stream.getIntValue("w", width), "w");
    require(stream.getIntValue("h", height), "h");
    require(stream.getIntValue("bpp", bitsPerPixel), "bpp");
    require(stream.getIntValue("nch", numChannels), "nch");
    const bool haveWideSize = stream.getUInt64Value("szu", wideSize);
    // Read even when "szu" was found, because a "szu" of 0 falls back to this value.
    const bool haveSize = stream.getIntValue("sz", size);
    require(haveWideSize || haveSize, "sz");
    require(stream.getFloatValue("asp", pixelRatio), "asp");
    require(stream.getFloatValue("rate", frameRate), "rate");
    require(stream.getStringValue("fmt", formatTag), "fmt");
    require(stream.getIntValue("scan", scan), "scan");
    require(stream.getStringValue("metag", metaDataTag), "metag");
    require(stream.getStringValue("meta", metaData), "meta");
    require(stream.getStringValue("cs", colourSpace), "cs");
    // The cast lets one comparison catch negative numbers too: -1 becomes 4294967295. It relies on
    // SCAN_FORMAT_PROGRESSIVE being the highest value of the enumeration.
    if (static_cast<unsigned>(scan) > VantleClipFormat::SCAN_FORMAT_PROGRESSIVE)
        CO_THROW("GetClipFormatEx: Invalid scan format");

    // All checks lie above this line; a new one belongs there too, or a throw would leave the
    // format half set.
    format.setWidth(width);
    format.setHeight(height);
    format.setBitsPerPixel(bitsPerPixel);
    format.setNumChannels(numChannels);
    // A negative "sz" is widened with its sign, as older servers meant it.
    format.setFrameBufferSize(haveWideSize && wideSize != 0
                                  ? static_cast<unsigned long>(wideSize)
                                  : static_cast<unsigned long>(static_cast<long>(size)));
    format.setPixelRatio(pixelRatio);
    format.setFrameRate(frameRate);
    format.setFormatTag(formatTag.c_str());
    format.setScanFormat(static_cast<VantleClipFormat::ScanFormat>(scan));
    format.setMetaDataTag(metaDataTag.c_str());
    format.setMetaData(metaData.c_str());
    format.setColourSpace(colourSpace.c_str());
}

void clipFormatFromText(const std::string& text, VantleClipFormat& format) {
    std::string_view whole(text);
    // Without a NUL, find returns npos and substr keeps the whole text.
    whole = whole.substr(0, whole.find('\0'));
    FieldReader fields(whole);
    int width = 0, height = 0, bitsPerPixel = 0, numChannels = 0, scan = 0;
    unsigned long size = 0;
    float pixelRatio = 0.0f, frameRate = 0.0f;
    // The order matters: && runs left to right, so each call takes the next field, and it stops at
    // the first one that fails.
    const bool numbersRead = readInt(fields.next(), width) && readInt(fields.next(), height) &&
                             readInt(fields.next(), bitsPerPixel) &&
                             readInt(fields.next(), numChannels) && readSize(fields.next(), size) &&
                             readFloat(fields.next(), pixelRatio) &&
                             readFloat(fields.next(), frameRate);
    // A failure is passed down as an empty view, so the one test of the metadata tag covers every
    // field. With "720 486 x" the third number fails, the format tag stays empty, the scan format
    // is not read, the metadata tag stays empty and the reply is refused.
    const std::string_view formatTag = numbersRead ? fields.next() : std::string_view();
    const bool scanRead = !formatTag.empty() && readInt(fields.next(), scan);
    const std::string_view metaDataTag = scanRead ? fields.next() : std::string_view();
    if (metaDataTag.empty())
        CO_THROW("GetClipFormat: Invalid reply");

    format.setWidth(width);
    format.setHeight(height);
    format.setBitsPerPixel(bitsPerPixel);
    format.setNumChannels(numChannels);
    format.setFrameBufferSize(size);
    format.setPixelRatio(pixelRatio);
    format.setFrameRate(frameRate);
    format.setFormatTag(tagValue(formatTag).c_str());
    format.setScanFormat(static_cast<VantleClipFormat::ScanFormat>(scan));
    format.setMetaDataTag(tagValue(metaDataTag).c_str());
    // Must follow the last call of next, when the reader stands just behind the metadata tag. The
    // copy supplies the closing NUL that a view does not promise.
    format.setMetaData(std::string(fields.rest()).c_str());
}
