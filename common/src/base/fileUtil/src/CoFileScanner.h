// Walks a directory tree and hands every path that passes a chain of filters to a
// virtual scanFile; CoFileScanner collects them in a list and sorts it. A scanner is
// used by one thread at a time; another thread may stop a long walk through a
// subclass's checkAbort.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoFilePath.h"
#include "EnumBits.h"

namespace Vantle {

class CoAbstractFileScanner {
public:
    struct Options {
        // Levels of subdirectories entered below the scanned one; 0 enters none.
        int depth = 0;
        bool showHidden = false;
        // A directory that cannot be opened for lack of permission is skipped.
        bool skipAccessDenied = false;
        // The scanned directory itself is reported before its entries.
        bool includeRoot = false;
    };

    class Filter {
    public:
        virtual ~Filter() = default;
        // True: the path passes.
        virtual bool filter(const CoFilePath& path) const = 0;
        virtual std::unique_ptr<Filter> clone() const = 0;
    };

    // Directories always pass; a file passes when its extension is one of the list (in
    // any case) exactly when the match type is INCLUDE.
    class ExtensionFilter : public Filter {
    public:
        enum MatchType { EXCLUDE = 0, INCLUDE = 1 };
        ExtensionFilter(const char* extension, MatchType matchType);
        ExtensionFilter(const char** extensions, size_t count, MatchType matchType);
        ExtensionFilter(std::vector<std::string> extensions, MatchType matchType)
            : extensions_(std::move(extensions)), matchType_(matchType) {}
        bool filter(const CoFilePath& path) const override;
        std::unique_ptr<Filter> clone() const override;

    private:
        std::vector<std::string> extensions_;
        MatchType matchType_;
    };

    // Directories always pass; a file passes when its base name (pattern with a dot) or
    // its name contains the pattern, or its extension is the pattern, in any case.
    class FileNameFilter : public Filter {
    public:
        explicit FileNameFilter(const std::string& pattern) : pattern_(pattern) {}
        bool filter(const CoFilePath& path) const override;
        std::unique_ptr<Filter> clone() const override;

    private:
        std::string pattern_;
    };

    // A path of the type passes exactly when the match type is INCLUDE, any other path
    // exactly when it is EXCLUDE.
    class TypeFilter : public Filter {
    public:
        enum MatchType { EXCLUDE = 0, INCLUDE = 1 };
        TypeFilter(CoFilePath::Type type, MatchType matchType)
            : type_(type), matchType_(matchType) {}
        bool filter(const CoFilePath& path) const override;
        std::unique_ptr<Filter> clone() const override;

    private:
        CoFilePath::Type type_;
        MatchType matchType_;
    };

    CoAbstractFileScanner() = default;
    CoAbstractFileScanner(const CoAbstractFileScanner&) = delete;
    CoAbstractFileScanner& operator=(const CoAbstractFileScanner&) = delete;
    virtual ~CoAbstractFileScanner() = default;

    // Throws CoException when a directory cannot be opened (unless skipped) or read, and
    // passes on what scanFile throws.
    virtual void scan(const CoFilePath& root, const Options& options);
    virtual void scanFile(const CoFilePath& path, const CoFilePath& root,
                          const CoFilePath& relative) = 0;
    // Asked before each entry; true ends the walk of the directory.
    virtual bool checkAbort();

    // Keeps a copy of the filter.
    void addFilter(const Filter& filter) { filters_.push_back(filter.clone()); }
    // True when a filter rejects the path.
    bool filterSkipFile(const CoFilePath& path) const;

protected:
    // Platform walk of one directory.
    void scanDir(const CoFilePath& dir, const CoFilePath& root, const CoFilePath& relative,
                 const Options& options);

private:
    std::vector<std::unique_ptr<Filter>> filters_;
};

// Collects the paths found, full or relative to the root.
class CoFileScanner : public CoAbstractFileScanner {
public:
    enum Flags { RELATIVE_PATHS = 0 };
    using Sorter = bool (*)(const CoFilePath&, const CoFilePath&);

    explicit CoFileScanner(const EnumBits<Flags>& flags = {}) : flags_(flags) {}

    // Starts with an empty list.
    void scan(const CoFilePath& root, const Options& options) override;
    void scanFile(const CoFilePath& path, const CoFilePath& root,
                  const CoFilePath& relative) override;
    const std::vector<CoFilePath>& getResults() const { return results_; }
    // Not stable.
    void sort(Sorter lessThan);

    // By directory name, then base name, as bytes.
    static bool alphabeticalSorter(const CoFilePath& a, const CoFilePath& b);
    // By base name, then directory name, as bytes.
    static bool alphabeticalBaseNameSorter(const CoFilePath& a, const CoFilePath& b);
    // As alphabeticalSorter with digit runs compared by value.
    static bool naturalSorter(const CoFilePath& a, const CoFilePath& b);
    static bool naturalBaseNameSorter(const CoFilePath& a, const CoFilePath& b);
    static bool alphabeticalSorterStr(const std::string& a, const std::string& b);
    static bool naturalSorterStr(const std::string& a, const std::string& b);

private:
    EnumBits<Flags> flags_;
    std::vector<CoFilePath> results_;
};

}  // namespace Vantle
