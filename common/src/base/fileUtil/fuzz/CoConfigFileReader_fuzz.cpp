// The configuration-file parser over arbitrary bytes: whatever it accepts must write out
// as a text that parses back to the same content, so that a read followed by a write
// never changes a file's meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "CoConfigFileReader.h"
#include "CoMsg.h"

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

const bool g_quiet = [] {
    // Rejected lines are posted as warnings; the fuzzer has no use for them.
    Vantle::CoMsg::setFilterLevel(static_cast<Vantle::CoMsg::Level>(-1));
    return true;
}();

}  // namespace

// The first byte chooses the read flags, the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Vantle::CoConfigFileReader;
    if (size == 0)
        return 0;
    const int flags = data[0] & (CoConfigFileReader::MERGE | CoConfigFileReader::KEEP_DEFINED);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    CoConfigFileReader first;
    check(first.read(in, flags) == 0);
    const std::string text = first.toText();

    CoConfigFileReader second;
    std::istringstream again(text);
    check(second.read(again, 0) == 0);
    check(second.toText() == text);
    check(second.sectionOrder().size() == first.sectionOrder().size());
    for (size_t i = 0; i < first.sectionOrder().size(); ++i) {
        const auto* a = first.sectionOrder()[i];
        const auto* b = second.sectionOrder()[i];
        check(a->name_ == b->name_);
        check(a->variableOrder_.size() == b->variableOrder_.size());
        for (size_t j = 0; j < a->variableOrder_.size(); ++j) {
            check(a->variableOrder_[j]->name_ == b->variableOrder_[j]->name_);
            check(a->variableOrder_[j]->value_ == b->variableOrder_[j]->value_);
        }
    }
    return 0;
}
