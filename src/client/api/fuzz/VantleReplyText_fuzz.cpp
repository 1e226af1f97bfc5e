// Reply texts from a server: every reader stays inside the text, reads a list whole or
// leaves its output alone, and what it read writes back to a text it reads the same; an
// identifier list hands out no empty item.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "remote/VantleReplyText.h"

namespace {

const std::vector<std::string> kUntouched = {"untouched"};

void checkCommaList(const std::string& text) {
    std::vector<std::string> items = kUntouched;
    if (!VantleReplyText::readCommaList(text, items)) {
        FUZZ_CHECK(text.find('\0') != std::string::npos);
        FUZZ_CHECK(items == kUntouched);
        return;
    }
    // Joined again by commas, the items are the text.
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i)
        joined += (i == 0 ? "" : ",") + items[i];
    FUZZ_CHECK(joined == text);
    FUZZ_CHECK(items.size() <= text.size() + 1);
}

void checkAttrList(const std::string& text) {
    std::vector<std::string> items = kUntouched;
    if (!VantleReplyText::readAttrList(text, items)) {
        FUZZ_CHECK(items == kUntouched);
        return;
    }
    // What it read writes back to a list that reads the same, and no longer than the
    // text (the writer's numbers have no leading zeros).
    const std::string written = VantleReplyText::writeAttrList(items);
    std::vector<std::string> again;
    FUZZ_CHECK(VantleReplyText::readAttrList(written, again) && again == items);
    FUZZ_CHECK(written.size() <= text.size());
}

// Both forms, as texts and as identifiers: an identifier list is a text list with no
// empty item and no NUL, and the items handed out are the ones the list counted.
void checkListItems(const std::string& text) {
    using VantleReplyText::ItemKind;
    using VantleReplyText::ListItems;
    for (const ListItems::Form form : {ListItems::COMMA, ListItems::ATTR}) {
        ListItems texts(text, form, ItemKind::TEXT);
        ListItems ids(text, form, ItemKind::IDENTIFIER);
        FUZZ_CHECK(!ids.valid() || texts.valid());
        FUZZ_CHECK(ids.fault().empty() || (texts.valid() && !ids.valid()));
        FUZZ_CHECK(texts.fault().empty());
        std::size_t count = 0;
        std::string_view item;
        while (ids.next(item)) {
            FUZZ_CHECK(!item.empty() && item.find('\0') == std::string_view::npos);
            FUZZ_CHECK(item.data() >= text.data() &&
                       item.data() + item.size() <= text.data() + text.size());
            ++count;
        }
        FUZZ_CHECK(count == ids.size());
        FUZZ_CHECK(!ids.next(item));
    }
}

void checkAttrRecords(const std::string& text) {
    std::vector<VantleReplyText::AttrRecord> records;
    if (!VantleReplyText::readAttrRecords(text, records))
        return;
    std::size_t bytes = 0;
    for (const VantleReplyText::AttrRecord& record : records) {
        FUZZ_CHECK(!record.name.empty());
        FUZZ_CHECK(record.name.find(' ') == std::string_view::npos);
        FUZZ_CHECK(record.name.data() >= text.data() &&
                   record.value.data() + record.value.size() <= text.data() + text.size());
        bytes += record.name.size() + record.value.size();
    }
    FUZZ_CHECK(bytes <= text.size());
}

void checkNumbers(const std::string& text) {
    int first = 11;
    int second = 22;
    if (!VantleReplyText::readTwoNumbers(text, first, second)) {
        FUZZ_CHECK(first == 11 && second == 22);
        return;
    }
    int again1 = 0;
    int again2 = 0;
    FUZZ_CHECK(VantleReplyText::readTwoNumbers(std::to_string(first) + " " + std::to_string(second),
                                               again1, again2));
    FUZZ_CHECK(again1 == first && again2 == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string text = Vantle::fuzz::asText(data, size);
    checkCommaList(text);
    checkAttrList(text);
    checkListItems(text);
    checkAttrRecords(text);
    checkNumbers(text);

    // The input cut at NULs, written as a list, reads back as written.
    const std::vector<std::string> written = Vantle::fuzz::splitText(text, '\0', 256);
    std::vector<std::string> read;
    FUZZ_CHECK(VantleReplyText::readAttrList(VantleReplyText::writeAttrList(written), read));
    FUZZ_CHECK(read == written);
    return 0;
}
