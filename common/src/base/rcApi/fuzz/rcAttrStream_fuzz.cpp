// Attribute streams from a peer: reading, look-ups, typed readers, removal, equality
// and printing must stay inside the text and agree with one another; records written
// read back as written.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "rcAttrStream.h"

using Vantle::rcAttrStream;

namespace {

struct Record {
    std::string name;
    std::string value;
};

// Look-ups and comparisons are linear per call: bound their number per input.
constexpr std::size_t kMaxLookUps = 64;

std::vector<Record> readAll(const rcAttrStream& stream) {
    rcAttrStream::ConstIterator it(stream);
    const std::string& text = it.text();
    std::vector<Record> records;
    unsigned nameOffset, nameLength, valueOffset, valueLength;
    std::size_t previousEnd = 0;
    while (it.next(nameOffset, nameLength, valueOffset, valueLength)) {
        FUZZ_CHECK(nameOffset >= previousEnd);
        FUZZ_CHECK(nameLength > 0);
        FUZZ_CHECK(nameOffset + nameLength < valueOffset);
        FUZZ_CHECK(std::size_t{valueOffset} + valueLength <= text.size());
        const std::string name = text.substr(nameOffset, nameLength);
        FUZZ_CHECK(name.find(' ') == std::string::npos);
        records.push_back({name, text.substr(valueOffset, valueLength)});
        previousEnd = valueOffset + valueLength;
    }
    return records;
}

void checkReceived(const std::string& text, uint8_t selector) {
    rcAttrStream stream(text);
    const std::vector<Record> records = readAll(stream);
    FUZZ_CHECK(rcAttrStream::ConstIterator(stream).getSize() == records.size());
    FUZZ_CHECK(stream.isEmpty() == records.empty());

    // Every name read is found, with one of its values.
    std::multimap<std::string, std::string> byName;
    for (const Record& r : records)
        byName.emplace(r.name, r.value);
    std::size_t lookUps = 0;
    for (const Record& r : records) {
        if (++lookUps > kMaxLookUps || r.name.find('\0') != std::string::npos)
            break;
        std::string value;
        FUZZ_CHECK(stream.getStringValue(r.name.c_str(), value));
        bool known = false;
        for (auto [it, end] = byName.equal_range(r.name); it != end; ++it)
            known = known || it->second == value;
        FUZZ_CHECK(known);

        int i;
        unsigned u;
        unsigned long long ull;
        unsigned char uc;
        bool b;
        float f;
        char buffer[16];
        stream.getIntValue(r.name.c_str(), i);
        stream.getUIntValue(r.name.c_str(), u);
        stream.getUInt32Value(r.name.c_str(), u);
        stream.getUInt64Value(r.name.c_str(), ull);
        stream.getUCharValue(r.name.c_str(), uc);
        stream.getBoolValue(r.name.c_str(), b);
        FUZZ_CHECK(stream.getFloatValue(r.name.c_str(), f));
        FUZZ_CHECK(stream.getStringValue(r.name.c_str(), buffer, 1 + selector % sizeof buffer));
    }
    std::string absent;
    FUZZ_CHECK(!stream.getStringValue("\x01", absent) || byName.count("\x01") > 0);

    const std::string pretty = stream.toPrettyString(selector % 40 - 5);
    FUZZ_CHECK(pretty.find('\n') == std::string::npos);
    FUZZ_CHECK(stream == rcAttrStream(text));

    if (records.empty() || records.size() > kMaxLookUps)
        return;

    // Removing the first record leaves one fewer.
    rcAttrStream removed(stream);
    rcAttrStream::Iterator(removed).remove(records.front().name.c_str());
    if (records.front().name.find('\0') == std::string::npos)
        FUZZ_CHECK(readAll(removed).size() + 1 == records.size());

    // The same records written in the opposite order compare equal, when they can be
    // written at all (unique names; no NUL, which C-string writers cannot carry).
    rcAttrStream rewritten;
    bool writable = true;
    for (auto it = records.rbegin(); it != records.rend() && writable; ++it) {
        writable = byName.count(it->name) == 1 && it->name.find('\0') == std::string::npos &&
                   it->value.find('\0') == std::string::npos;
        if (writable)
            rewritten.addStringValue(it->name.c_str(), it->value.c_str());
    }
    if (writable)
        FUZZ_CHECK(rewritten == stream);
}

// Pairs of name and value cut out of the input are written, then read back: the last
// value written under a name wins.
void checkWritten(const std::string& text) {
    const std::vector<std::string> pieces = Vantle::fuzz::splitText(text, '\n', 2 * kMaxLookUps);
    rcAttrStream stream;
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string name = Vantle::fuzz::without(pieces[i], " ");
        const std::string value = Vantle::fuzz::without(pieces[i + 1], "");
        stream.addStringValue(name.c_str(), value.c_str());
        if (!name.empty())
            expected[name] = value;
    }
    FUZZ_CHECK(rcAttrStream::ConstIterator(stream).getSize() == expected.size());
    for (const auto& [name, value] : expected) {
        std::string read;
        FUZZ_CHECK(stream.getStringValue(name.c_str(), read));
        FUZZ_CHECK(read == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    checkReceived(text, size > 0 ? data[0] : 0);
    checkWritten(text);
    return 0;
}
