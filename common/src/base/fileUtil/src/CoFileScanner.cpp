/*
 * Decides which paths of a directory walk are kept, collects them and puts them in order. A scan
 * starts scanDir at the root; the walk asks filterSkipFile about each path, then either enters a
 * directory or hands the path to scanFile, which CoFileScanner implements by appending to
 * results_. A path must pass all filters, which are asked in the order they were added. Sorting is
 * a separate step after the scan; until then the list keeps the order in which the walk reported
 * the paths.
 */
#include "CoFileScanner.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <typeinfo>

#include "CoMsgBuilder.h"
#include "StringUtil.h"
#include "envVar.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

EnvVar<bool> s_scannerDebug("ZK_CO_FILE_SCANNER_DEBUG", false);
RegEnvVar<bool> s_scannerDebugReg(__FILE__, s_scannerDebug);

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// An empty pattern is found in any text except an empty one, where the start that search returns
// is also the end.
bool containsIgnoringCase(const std::string& text, const std::string& pattern) {
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                       [](char a, char b) {
                           // tolower is undefined for negative values other than EOF, and bytes
                           // above 127 are negative where char is signed.
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       }) != text.end();
}

// Less by a first key of the two paths, the second breaking ties.
template <class Key, class Compare>
bool lessByKeys(const CoFilePath& a, const CoFilePath& b, Key first, Key second, Compare compare) {
    // The order of the keys decides: with the directory first, "a/z" sorts before "b/a"; with the
    // base name first, "b/a" comes before "a/z".
    int result = compare((a.*first)(), (b.*first)());
    if (result == 0)
        result = compare((a.*second)(), (b.*second)());
    return result < 0;
}

// Byte order puts upper case before lower case, so "Z" precedes "a", and "img10" precedes "img2"
// because '1' is less than '2'.
int compareBytes(const std::string& a, const std::string& b) {
    return std::strcmp(a.c_str(), b.c_str());
}

// Here "img2" precedes "img10", since 2 is less than 10.
int compareNatural(const std::string& a, const std::string& b) {
    return StringUtil::alphaNumCompare(a, b, true);
}

using PathPart = std::string (CoFilePath::*)() const;
constexpr PathPart kDirectory = &CoFilePath::directoryName;
constexpr PathPart kBase = &CoFilePath::baseName;

}  // namespace

// ---- filters ----

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const char* extension, MatchType matchType)
    : matchType_(matchType) {
    ZK_ASSERT(extension);
    extensions_.emplace_back(extension);
}

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const char** extensions, size_t count,
                                                        MatchType matchType)
    : matchType_(matchType) {
    ZK_ASSERT(extensions);
    for (size_t i = 0; i < count; ++i) {
        ZK_ASSERT_TEXT(extensions[i] != nullptr, "extensions[ i ]");
        extensions_.emplace_back(extensions[i]);
    }
}

bool CoAbstractFileScanner::ExtensionFilter::filter(const CoFilePath& path) const {
    // Rejecting a directory would also keep the walk from entering it, so files below it with a
    // wanted extension would be lost.
    if (path.isDirectory())
        return true;
    const std::string extension = path.extension();
    bool listed = std::any_of(extensions_.begin(), extensions_.end(), [&](const std::string& e) {
        return equalsIgnoringCase(e, extension);
    });
    // With EXCLUDE the right side is false, so a listed extension gives true == false and is
    // rejected, while an unlisted one passes.
    return listed == (matchType_ == INCLUDE);
}

std::unique_ptr<CoAbstractFileScanner::Filter> CoAbstractFileScanner::ExtensionFilter::clone()
    const {
    return std::make_unique<ExtensionFilter>(*this);
}

bool CoAbstractFileScanner::FileNameFilter::filter(const CoFilePath& path) const {
    if (path.isDirectory())
        return true;
    if (pattern_.find('.') != std::string::npos)
        return containsIgnoringCase(path.baseName(), pattern_);
    // The extension must equal the whole pattern, whereas the name need only contain it.
    return containsIgnoringCase(path.name(), pattern_) ||
           equalsIgnoringCase(path.extension(), pattern_);
}

std::unique_ptr<CoAbstractFileScanner::Filter> CoAbstractFileScanner::FileNameFilter::clone()
    const {
    return std::make_unique<FileNameFilter>(*this);
}

bool CoAbstractFileScanner::TypeFilter::filter(const CoFilePath& path) const {
    // Directories get no exemption here: INCLUDE with REGULAR_FILE rejects every directory, so the
    // walk enters no subdirectory.
    return (path.getType() == type_) == (matchType_ == INCLUDE);
}

std::unique_ptr<CoAbstractFileScanner::Filter> CoAbstractFileScanner::TypeFilter::clone() const {
    return std::make_unique<TypeFilter>(*this);
}

// ---- scanners ----

void CoAbstractFileScanner::scan(const CoFilePath& root, const Options& options) {
    scanDir(root, root, CoFilePath(), options);
}

bool CoAbstractFileScanner::filterSkipFile(const CoFilePath& path) const {
    const bool debug = s_scannerDebug.getValue();
    if (debug)
        CO_MSG_USER("Checking '%s'", path.c_str());
    // The first rejection ends the loop, so a cheap filter added early saves the work of later
    // ones. Without filters every path passes.
    for (const std::unique_ptr<Filter>& filter : filters_) {
        if (!filter->filter(path)) {
            if (debug) {
                // Filter is polymorphic, so typeid on the reference yields the concrete filter
                // class. A leading '*', which GCC may put before a type name, is not part of the
                // name and is dropped.
                const Filter& rejecting = *filter;
                const char* type = typeid(rejecting).name();
                CO_MSG_USER("Filter '%s' rejected '%s'", *type == '*' ? type + 1 : type,
                            path.c_str());
            }
            return true;
        }
    }
    return false;
}

void CoFileScanner::scan(const CoFilePath& root, const Options& options) {
    // Must come before the walk, or a reused scanner would mix in the paths of its last scan. If
    // the walk throws, the paths found up to then stay in the list.
    results_.clear();
    CoAbstractFileScanner::scan(root, options);
}

void CoFileScanner::scanFile(const CoFilePath& path, const CoFilePath&,
                             const CoFilePath& relative) {
    results_.push_back(flags_.test(RELATIVE_PATHS) ? relative : path);
}

void CoFileScanner::sort(Sorter lessThan) {
    // lessThan must be a strict weak ordering, as std::sort requires; it has to return false for
    // equal paths.
    std::sort(results_.begin(), results_.end(), lessThan);
}

bool CoFileScanner::alphabeticalSorter(const CoFilePath& a, const CoFilePath& b) {
    return lessByKeys(a, b, kDirectory, kBase, compareBytes);
}

bool CoFileScanner::alphabeticalBaseNameSorter(const CoFilePath& a, const CoFilePath& b) {
    return lessByKeys(a, b, kBase, kDirectory, compareBytes);
}

bool CoFileScanner::naturalSorter(const CoFilePath& a, const CoFilePath& b) {
    return lessByKeys(a, b, kDirectory, kBase, compareNatural);
}

bool CoFileScanner::naturalBaseNameSorter(const CoFilePath& a, const CoFilePath& b) {
    return lessByKeys(a, b, kBase, kDirectory, compareNatural);
}

// Builds two paths for each comparison, so sorting a long list of strings costs more than sorting
// paths.
bool CoFileScanner::alphabeticalSorterStr(const std::string& a, const std::string& b) {
    return alphabeticalSorter(CoFilePath(a), CoFilePath(b));
}

bool CoFileScanner::naturalSorterStr(const std::string& a, const std::string& b) {
    return naturalSorter(CoFilePath(a), CoFilePath(b));
}

}  // namespace Vantle
