// Reads, edits and writes sectioned configuration files ("[Section]", "name=value",
// comment lines beginning with '#' or ';'), keeping the comments and the order in which
// sections and variables first appeared, so that a file read, changed and written back
// keeps its comments in place. One thread at a time; its users guard it themselves.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "CoSettingWarnings.h"

namespace Vantle {

class CoConfigFileReader {
public:
    // Flags of read. With KEEP_WARNINGS the syntax warnings are only kept (warnings()),
    // for a caller that tells them itself, instead of being posted as well.
    enum { MERGE = 1, KEEP_DEFINED = 2, KEEP_WARNINGS = 4 };

    // Longest line read; a longer one is skipped whole with a warning, and never written.
    static constexpr size_t kMaxLineLength = 1 << 20;

    struct Variable {
        std::string comment_;  // the comment lines before it, each ending in '\n'
        std::string name_;
        std::string value_;
        int line_ = 0;  // the line of the file it was last read from; 0: not read
    };

    // The most syntax warnings kept of one read: one more than the warnings of settings
    // told, so that a file of more broken lines than are told is said to have more.
    static constexpr size_t kMaxWarnings = CoSettingWarnings::kMaxWarnings + 1;

    struct Section {
        std::string comment_;
        std::string name_;
        std::map<std::string, Variable> variables_;
        std::vector<Variable*> variableOrder_;  // first appearance; points into variables_
    };

    // Starts empty, then reads `path` (when given); the result is getStatus().
    explicit CoConfigFileReader(const char* path = nullptr);
    CoConfigFileReader(const CoConfigFileReader&) = delete;
    CoConfigFileReader& operator=(const CoConfigFileReader&) = delete;
    CoConfigFileReader(CoConfigFileReader&&) noexcept = default;
    CoConfigFileReader& operator=(CoConfigFileReader&&) noexcept = default;

    // 0 or an errno value. Without MERGE everything is dropped first; with
    // KEEP_DEFINED a variable already defined keeps its value.
    int read(const char* path, int flags);
    // Parses the stream into the current content, whatever the flags say about dropping.
    int read(std::istream& in, int flags);
    // Replaces the file as a whole (a temporary file beside it, synced, renamed over it),
    // so that a failure leaves the old file as it was. 0 or an errno value; EINVAL when
    // the content holds an entry that could not be read back as it stands.
    int write(const char* path) const;

    bool isDefined(const char* section, const char* name) const;

    // Found: `out` is the value and the result true. Otherwise (and for a number form,
    // when the value is no number) `out` is the default and the result false.
    bool get(const char* section, const char* name, std::string& out,
             const char* defaultValue) const;
    bool get(const char* section, const char* name, int& out, int defaultValue) const;
    bool get(const char* section, const char* name, unsigned& out, unsigned defaultValue) const;
    bool get(const char* section, const char* name, bool& out, bool defaultValue) const;
    bool get(const char* section, const char* name, double& out, double defaultValue) const;
    std::string get(const char* section, const char* name, const char* defaultValue) const {
        return valueOr<std::string>(section, name, defaultValue);
    }
    int get(const char* section, const char* name, int defaultValue) const {
        return valueOr<int>(section, name, defaultValue);
    }
    bool get(const char* section, const char* name, bool defaultValue) const {
        return valueOr<bool>(section, name, defaultValue);
    }
    double get(const char* section, const char* name, double defaultValue) const {
        return valueOr<double>(section, name, defaultValue);
    }

    // Sets a value, creating section and variable at the end of their orders. A non-null
    // comment replaces the variable's comment as it is (the caller supplies '#' or ';'
    // and the line feeds). Refused (false, nothing changed) when a text would not read
    // back as one entry: a line break anywhere, a comment line that is no comment, a
    // name that is empty, has blanks around it, holds '=' or starts with '[', '#', ';',
    // or a line longer than kMaxLineLength.
    bool put(const char* section, const char* name, const char* value,
             const char* comment = nullptr);
    bool put(const char* section, const char* name, int value, const char* comment = nullptr);
    bool put(const char* section, const char* name, bool value, const char* comment = nullptr);
    // Written so that it reads back equal: "%f" when that is exact, else the shortest
    // text that is.
    bool put(const char* section, const char* name, double value, const char* comment = nullptr);

    // Created (and appended to the order) when missing.
    Section& getSection(const std::string& name);
    Variable& getVariable(const std::string& section, const std::string& name);

    // The text that write puts in the file.
    std::string toText() const;

    int getStatus() const { return status_; }
    // The syntax warnings of the last read without MERGE (the lines it ignored and why),
    // as they are posted, at most kMaxWarnings.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The line `name` of `section` was read from; 0 when it was not read from a file.
    int lineOf(const char* section, const char* name) const;
    const std::vector<Section*>& sectionOrder() const { return sectionOrder_; }
    const std::string& trailingComment() const { return trailingComment_; }

private:
    template <class T, class Default>
    T valueOr(const char* section, const char* name, Default defaultValue) const {
        T out{};
        get(section, name, out, defaultValue);
        return out;
    }

    // Where read_ takes its characters from: a stream, or a file read without one.
    class Source;
    class StreamSource;
    class FileSource;
    int read_(Source& in, const char* fileName, int flags);
    const Variable* find(const char* section, const char* name) const;
    bool isWritable() const;
    void clear();

    std::map<std::string, Section> sections_;
    std::vector<Section*> sectionOrder_;
    std::string trailingComment_;
    std::vector<std::string> warnings_;
    int status_ = 0;
};

}  // namespace Vantle
