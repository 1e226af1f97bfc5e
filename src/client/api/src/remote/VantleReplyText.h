// Readers of the reply texts of the remote methods: comma lists, attribute lists of
// texts, the records of an attribute stream and pairs of numbers. Bytes in, values out,
// no I/O; they trust nothing in a reply: a count is believed only as far as the text can
// hold it, a list that does not read whole is refused, never returned in part, and what
// a list turns into is weighed against its reply before anything is made of it.
//
// Stateless functions, safe from any thread; a ListItems or a ResultBudget is a value
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace VantleReplyText {

// What the items of a list are. An identifier (a frame ID) is a C text of at least one
// byte: a list of them holding an empty item, or one with a NUL byte, is refused, where a
// list of texts keeps both.
enum class ItemKind { TEXT, IDENTIFIER };

// What one reply may turn into. A reply of many tiny items (a line of commas) would
// otherwise become objects many times its size: each item costs the object that holds it
// and, for most, a heap block, however few bytes it took on the wire. A reader takes the
// cost of its items from the budget before it allocates them and refuses the reply when
// they do not fit: kBytesPerReplyByte bytes per byte of the reply, plus kAllowance so
// that long lists of short identifiers ("1" to "999999") still read. The texts of the
// items are not counted apart: they are pieces of the reply, within the same budget.
class ResultBudget {
public:
    static constexpr std::size_t kBytesPerReplyByte = 8;
    static constexpr std::size_t kAllowance = 16u * 1024u * 1024u;
    // What the allocator takes for the smallest heap block (a short text of its own).
    static constexpr std::size_t kSmallestBlock = 32;

    explicit ResultBudget(std::size_t replySize);

    // Takes `count` items of `itemSize` bytes each; false, taking nothing, when they do
    // not fit what is left.
    bool take(std::size_t count, std::size_t itemSize);
    std::size_t left() const { return _left; }

    // Why a list of `count` items was refused: "<count> items, more than a reply of
    // <replySize> bytes may turn into".
    static std::string refusal(std::size_t count, std::size_t replySize);

private:
    std::size_t _left;
};

// The items of a list reply, checked whole before the first is handed out: views into
// the text, nothing allocated. Comma form: the items between the commas, none for the
// empty text, an empty item for two adjacent commas and after a trailing comma; a NUL
// byte (which would cut the list where the C text ends) makes no list. Attribute form:
// the item count and a blank, then per item its length, a blank and that many bytes
// ("2 3 abc4 defg"; the empty list is "0 "), numbers in plain decimal digits, exactly the
// count of whole items and nothing after the last. The text must outlive the object.
class ListItems {
public:
    enum Form { COMMA, ATTR };

    ListItems(std::string_view text, Form form, ItemKind kind);

    bool valid() const { return _valid; }
    // Why a list is not valid when its form alone does not say it (an identifier that is
    // empty or holds a NUL, and which), else empty.
    const std::string& fault() const { return _fault; }
    // The number of items of a valid list.
    std::size_t size() const { return _count; }
    // The next item of a valid list; false after the last.
    bool next(std::string_view& item);

private:
    bool checkForm();
    bool checkIdentifier(std::string_view item, std::size_t index);

    std::string_view _text;
    Form _form;
    bool _valid = false;
    std::string _fault;
    std::size_t _count = 0;
    std::size_t _taken = 0;
    std::size_t _pos = 0;
};

// The texts of a comma list, within `budget` (by default the list's own); false, with
// `items` unchanged, for a list that is not valid or does not fit.
bool readCommaList(std::string_view text, std::vector<std::string>& items,
                   ItemKind kind = ItemKind::TEXT, ResultBudget* budget = nullptr);

// The same for an attribute list of texts.
bool readAttrList(std::string_view text, std::vector<std::string>& items,
                  ItemKind kind = ItemKind::TEXT, ResultBudget* budget = nullptr);
// The writer's form of the same list.
std::string writeAttrList(const std::vector<std::string>& items);

// One live record of an attribute stream.
struct AttrRecord {
    std::string_view name;
    std::string_view value;
};

// The live records of an attribute stream, checked whole before the first is handed out:
// views into the text, nothing allocated. Valid only when the whole text is records, each
// a name, a blank, a length in decimal digits, a blank and all of its value bytes;
// records whose name was blanked out are skipped. The text must outlive the object.
class AttrRecords {
public:
    explicit AttrRecords(std::string_view text);

    bool valid() const { return _valid; }
    // The number of live records of a valid stream.
    std::size_t size() const { return _count; }
    // The next live record of a valid stream; false after the last.
    bool next(AttrRecord& record);

private:
    std::string_view _text;
    bool _valid = true;
    std::size_t _count = 0;
    std::size_t _pos = 0;
};

// The live records of an attribute stream, in order, within the budget of the text's own
// size. False unless the stream is valid and fits; `records` is then unchanged.
bool readAttrRecords(std::string_view text, std::vector<AttrRecord>& records);

// Two decimal numbers that each fit an int, separated by white space (what follows them
// is ignored), as servers write "%d %d". False, with both numbers unchanged, otherwise.
bool readTwoNumbers(const std::string& text, int& first, int& second);

// The same for a reply that must hold them: "<method>: Invalid reply" otherwise.
void readNumberPair(const char* method, const std::string& reply, int& first, int& second);

// A whole decimal number from 0 up to INT_MAX, nothing around it.
bool readCount(std::string_view text, std::size_t& count);

}  // namespace VantleReplyText
