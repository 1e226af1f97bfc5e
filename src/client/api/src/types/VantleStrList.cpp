/*
 * Keeps texts in a vector behind a pointer that moving leaves null. Reading methods take null as
 * the empty list, while changing ones go through imp(), which allocates first.
 */
#include "Vantle/VantleStrList.h"

#include <string>
#include <vector>

#include "zkAssert.h"

struct VantleStrList::Imp {
    std::vector<std::string> texts;
};

VantleStrList::VantleStrList() : _imp(std::make_unique<Imp>()) {}

VantleStrList::VantleStrList(const VantleStrList& other)
    : _imp(std::make_unique<Imp>(other._imp ? *other._imp : Imp())) {}

VantleStrList::VantleStrList(VantleStrList&& other) noexcept = default;

VantleStrList::~VantleStrList() = default;

VantleStrList& VantleStrList::operator=(const VantleStrList& other) {
    if (this != &other)
        imp().texts = other._imp ? other._imp->texts : std::vector<std::string>();
    return *this;
}

VantleStrList& VantleStrList::operator=(VantleStrList&& other) noexcept = default;

VantleStrList::Imp& VantleStrList::imp() {
    if (!_imp)
        _imp = std::make_unique<Imp>();
    return *_imp;
}

unsigned VantleStrList::size() const {
    return _imp ? static_cast<unsigned>(_imp->texts.size()) : 0;
}

// `index` must be below size(), which also rules out a null `_imp`; count on the pointer only
// until the list changes.
const char* VantleStrList::getStr(unsigned index) const {
    ZK_ASSERT(index < size());
    return _imp->texts[index].c_str();
}

void VantleStrList::push_back(const char* text) {
    // A null text is stored as an empty one, so it still counts in size().
    imp().texts.emplace_back(text != nullptr ? text : "");
}

void VantleStrList::reserve(int count) {
    ZK_ASSERT(count >= 0);
    imp().texts.reserve(static_cast<std::size_t>(count));
}

void VantleStrList::resize(int count) {
    ZK_ASSERT(count >= 0);
    imp().texts.resize(static_cast<std::size_t>(count));
}

bool VantleStrList::operator==(const VantleStrList& other) const {
    if (size() != other.size())
        return false;
    // Equal non-zero sizes mean both pointers are set; a moved-from list equals an empty one.
    return size() == 0 || _imp->texts == other._imp->texts;
}
