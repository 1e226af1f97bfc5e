// Readers of the reply texts of the remote methods: comma lists, attribute lists of
// texts, the records of an attribute stream and pairs of numbers. Bytes in, values out,
// no I/O; they trust nothing in a reply: a count is believed only as far as the text can
// hold it, and a list that does not read whole is refused, never returned in part.
//
// Stateless: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace VantleReplyText {

// The items between the commas of a reply: none for the empty text, an empty item for
// two adjacent commas and after a trailing comma. False for a text holding a NUL byte,
// which would cut the list short where the C text ends.
bool readCommaList(const std::string& text, std::vector<std::string>& items);

// The attribute list of texts: the item count and a blank, then per item its length, a
// blank and that many bytes ("2 3 abc4 defg"; the empty list is "0 "). False unless the
// text holds exactly the count of whole items, numbers in plain decimal digits, nothing
// after the last; `items` is then unchanged.
bool readAttrList(std::string_view text, std::vector<std::string>& items);
// The writer's form of the same list.
std::string writeAttrList(const std::vector<std::string>& items);

// One live record of an attribute stream.
struct AttrRecord {
    std::string_view name;
    std::string_view value;
};
// The live records of an attribute stream, in order. False unless the whole text is
// records, each with a length in decimal digits and all of its value bytes (records
// whose name was blanked out are skipped); `records` is then unchanged. The views point
// into `text`.
bool readAttrRecords(std::string_view text, std::vector<AttrRecord>& records);

// Two decimal numbers that each fit an int, separated by white space (what follows them
// is ignored), as servers write "%d %d". False, with both numbers unchanged, otherwise.
bool readTwoNumbers(const std::string& text, int& first, int& second);

// The same for a reply that must hold them: "<method>: Invalid reply" otherwise.
void readNumberPair(const char* method, const std::string& reply, int& first, int& second);

// A whole decimal number from 0 up to INT_MAX, nothing around it.
bool readCount(std::string_view text, std::size_t& count);

}  // namespace VantleReplyText
