/*
 * Converts between the server's text formats and the client's records. Requests are built either
 * as positional fields or as named attributes. The rule-list replies first become a RuleList, an
 * index of the reply's records by name, from which the readers take entries "0", "1" and so on.
 * Before allocating for a number of items found in a reply, the readers charge it to a
 * ResultBudget made from the reply's size, so a small reply cannot demand a huge result. Rules are
 * collected in a local vector and swapped out at the end.
 */
#include "remote/VantleBaseProtocol.h"

#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "CoException.h"
#include "rcAttrStream.h"
#include "rcNumber.h"
#include "remote/VantleReplyText.h"
#include "remote/VantleRequestText.h"

// Must look at the same three fields as operator==, since the event connection keys its
// subscriptions by this order. For one node, the format "" sorts before "a", and metadata decides
// only when the formats match.
bool VantleEventSubject::operator<(const VantleEventSubject& other) const {
    if (nodeId != other.nodeId)
        return nodeId < other.nodeId;
    if (format != other.format)
        return format < other.format;
    return metadata < other.metadata;
}

bool VantleEventSubject::operator==(const VantleEventSubject& other) const {
    return nodeId == other.nodeId && format == other.format && metadata == other.metadata;
}

namespace VantleBaseProtocol {

namespace {

bool isEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

using VantleReplyText::ResultBudget;

// The records of a rule list by name (the first of a name counts), read whole, and the
// budget of what the reply may turn into, shared by its entries.
class RuleList {
public:
    // `ruleSize`: what the caller makes of each entry besides the texts.
    RuleList(const std::string& reply, const char* countKey, const char* what, std::size_t ruleSize)
        : _what(what), _budget(reply.size()) {
        // The map built here keeps views into `reply`, not copies, so the reply must outlive the
        // list. The readers' callers ensure this by passing a text that lives until the reader
        // returns.
        VantleReplyText::AttrRecords records(reply);
        if (!records.valid())
            fail();
        // Charged before the reserve below, so a reply of very many tiny records is refused before
        // the map grows.
        if (!_budget.take(records.size(), kMapEntrySize))
            tooLarge(records.size(), reply.size());
        _byName.reserve(records.size());
        VantleReplyText::AttrRecord record;
        while (records.next(record))
            _byName.emplace(record.name, record.value);
        // Without a count record the list is simply empty. Otherwise the count may be at most the
        // records minus its own: with "numGroups", "0", "1" and "2" present, 3 passes and 4 fails.
        // The subtraction cannot wrap, since the count record was found.
        const auto count = _byName.find(countKey);
        if (count == _byName.end())
            return;
        // Each entry is a record of its own: a count beyond them is a lie.
        if (!VantleReplyText::readCount(count->second, _count) || _count > records.size() - 1)
            fail();
        // A second charge, for the vector of rules the caller is about to allocate; it comes on
        // top of the map's.
        if (!_budget.take(_count, ruleSize))
            tooLarge(_count, reply.size());
    }

    std::size_t count() const { return _count; }
    ResultBudget& budget() { return _budget; }

    // The count check does not prove that the indexes are complete: records "0", "1" and "3" with
    // a count of 3 pass it, and the gap shows only here, at index 2.
    std::string_view entry(std::size_t index) const {
        const auto found = _byName.find(std::to_string(index));
        if (found == _byName.end())
            fail();
        return found->second;
    }

    // Builds texts such as "Invalid host translation list", followed by ": " and the reason if
    // there is one.
    [[noreturn]] void fail(const std::string& why = std::string()) const {
        const std::string message =
            std::string("Invalid ") + _what + " list" + (why.empty() ? "" : ": " + why);
        CO_THROW(message.c_str());
    }

private:
    // A record's place in the map: the pair, the node's link and cached hash, its bucket
    // and the allocator's header.
    static constexpr std::size_t kMapEntrySize =
        sizeof(std::pair<const std::string_view, std::string_view>) + 4 * sizeof(void*);

    [[noreturn]] void tooLarge(std::size_t count, std::size_t replySize) const {
        fail(ResultBudget::refusal(count, replySize));
    }

    // Not copied, so it must outlive the list; the readers pass string literals.
    const char* _what;
    ResultBudget _budget;
    std::unordered_map<std::string_view, std::string_view> _byName;
    std::size_t _count = 0;
};

std::string textOf(const Vantle::rcAttrStream& stream, const char* key) {
    std::string value;
    stream.getStringValue(key, value);
    return value;
}

// A list of rules of four texts, each entry a stream of them under `keys` (an absent
// key gives the empty text).
template <class Rule>
void readTextRules(const std::string& reply, const char* countKey, const char* what,
                   const char* const (&keys)[4], std::vector<Rule>& rules) {
    const RuleList list(reply, countKey, what, sizeof(Rule));
    std::vector<Rule> read(list.count());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const Vantle::rcAttrStream entry{std::string(list.entry(i))};
        // Fills the rule by position, so `keys` must follow the order of the struct's fields.
        // Swapping two keys would compile and silently exchange the values.
        read[i] = {textOf(entry, keys[0]), textOf(entry, keys[1]), textOf(entry, keys[2]),
                   textOf(entry, keys[3])};
    }
    rules.swap(read);
}

}  // namespace

// Fields go out by position: source host, source type, destination host, destination type, then
// the paths. The types travel as their enum numbers.
std::string translatePathsParams(const VantleStrList& paths, const char* sourceHost,
                                 const char* destinationHost, VantleOS::OsType sourceType,
                                 VantleOS::OsType destinationType) {
    if (isEmpty(sourceHost))
        CO_THROW("Invalid source host name given");
    if (isEmpty(destinationHost))
        CO_THROW("Invalid destination host name given");
    std::vector<std::string> list;
    list.reserve(paths.size());
    for (unsigned i = 0; i < paths.size(); ++i)
        list.emplace_back(paths[i]);
    VantleRequestText text;
    text.addQuoted(sourceHost).add(static_cast<int>(sourceType));
    text.addQuoted(destinationHost).add(static_cast<int>(destinationType));
    text.addQuotedCommaList(list, "path");
    return text.str();
}

void readTranslatedPaths(const std::string& reply, VantleStrList& out) {
    VantleReplyText::ListItems paths(reply, VantleReplyText::ListItems::COMMA,
                                     VantleReplyText::ItemKind::TEXT);
    if (!paths.valid())
        CO_THROW("Invalid path list");
    ResultBudget budget(reply.size());
    // Charged before anything is reserved or appended, so a refusal leaves `out` as it was.
    if (!budget.take(paths.size(), sizeof(std::string))) {
        const std::string message =
            "Invalid path list: " + ResultBudget::refusal(paths.size(), reply.size());
        CO_THROW(message.c_str());
    }
    // Room for old and new entries together, as this function appends: two present and three
    // translated reserve 5.
    out.reserve(static_cast<int>(out.size() + paths.size()));
    std::string path;
    std::string_view item;
    while (paths.next(item)) {
        // The view need not end in a NUL, but push_back is given a C string, so the item is first
        // copied into `path`, which is reused between rounds.
        path.assign(item);
        out.push_back(path.c_str());
    }
}

void readTranslationGroups(const std::string& reply,
                           std::vector<VantlePathTranslationGroup>& groups) {
    RuleList list(reply, "numGroups", "translation group", sizeof(VantlePathTranslationGroup));
    std::vector<VantlePathTranslationGroup> read(list.count());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const std::string_view entry = list.entry(i);
        std::vector<std::string> items;
        // Hosts are charged to the list's own budget, so the groups share one limit instead of
        // having one each. On failure, a NUL byte in the entry gives the plain message; otherwise
        // the budget is blamed.
        if (!VantleReplyText::readCommaList(entry, items, VantleReplyText::ItemKind::TEXT,
                                            &list.budget()))
            list.fail(entry.find('\0') != std::string_view::npos
                          ? std::string()
                          : "more hosts than the reply may turn into");
        // Items are read by position and may be missing: "web,2,a,b" gives name "web", osType 2
        // and hosts "a" and "b", while "web" alone leaves osType 0 and no hosts.
        VantlePathTranslationGroup& group = read[i];
        if (!items.empty())
            group.name = std::move(items[0]);
        if (items.size() > 1)
            group.osType = Vantle::rcTextToInt(items[1].c_str());
        // The size test also keeps `begin() + 2` within the vector. The strings are moved, since
        // `items` is discarded after this round.
        if (items.size() > 2)
            group.hosts.assign(std::make_move_iterator(items.begin() + 2),
                               std::make_move_iterator(items.end()));
    }
    groups.swap(read);
}

void readHostTranslations(const std::string& reply,
                          std::vector<VantleHostTranslation>& translations) {
    readTextRules(reply, "numHostTranslations", "host translation",
                  {"srcHost", "srcPath", "dstHost", "dstPath"}, translations);
}

// Here the types stay texts, unlike a group's osType, which is converted to a number.
void readOsTypeTranslations(const std::string& reply,
                            std::vector<VantleOsTypeTranslation>& translations) {
    readTextRules(reply, "numOsTypeTranslations", "OS type translation",
                  {"srcType", "srcPath", "dstType", "dstPath"}, translations);
}

// `connection` has to be the ID under which the event monitor registered the connection, because
// incoming events are matched to their receiver by it.
std::string registerEventsParams(unsigned port, int connection, const VantleEventSubject& subject) {
    Vantle::rcAttrStream params;
    params.addStringValue("Port", std::to_string(port).c_str());
    params.addIntValue("Connection", connection);
    params.addStringValue("Subject", subject.nodeId.id());
    if (!subject.format.empty())
        params.addStringValue("Fmt", subject.format.c_str());
    if (!subject.metadata.empty())
        params.addStringValue("Meta", subject.metadata.c_str());
    return params.str();
}

// Takes a bare node instead of a subject. The event connection passes a default-made VantleNodeId
// when it is destroyed, and a particular node when that node's last handler goes.
std::string unregisterEventsParams(unsigned port, int connection, const VantleNodeId& node) {
    Vantle::rcAttrStream params;
    params.addStringValue("Port", std::to_string(port).c_str());
    params.addIntValue("Connection", connection);
    params.addStringValue("Subject", node.id());
    return params.str();
}

}  // namespace VantleBaseProtocol
