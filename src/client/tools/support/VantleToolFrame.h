// The frame every single-operation tool follows: its command line read with getopt into
// texts, the required options checked in order, the usage printed wherever the command
// line is wrong, the client API started with the server handle on the host, and failure
// lines on standard error. The tools are single-threaded and read their command line
// once; so is this.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"

namespace VantleTool {

class CommandLine {
public:
    // One option letter and the text its argument is copied into.
    struct Value {
        char letter;
        std::string* text;
    };

    // `usageLines` follow the "Usage" line of the usage text.
    CommandLine(int argc, char** argv, std::initializer_list<const char*> usageLines);

    // getopt over `optionString`. False after the usage for a letter outside it or one
    // without its argument (getopt writes its diagnostic first) and for a letter of it
    // that has no text in `values` (no diagnostic: the tool gives it no action).
    bool read(const char* optionString, std::initializer_list<Value> values);
    // Whether the letter was on the command line, even with an empty argument.
    bool given(char letter) const;
    // False after `message` (when not null) on standard error and the usage, when `text`
    // is empty.
    bool require(const std::string& text, const char* message) const;
    // The whole text as a decimal number within [min, max]; otherwise false after
    // "Invalid number for -<letter>: '<text>'" and the usage.
    bool number(char letter, const std::string& text, int min, int max, int& value) const;
    void usage() const;

private:
    int _argc;
    char** _argv;
    std::vector<const char*> _usageLines;
    std::string _given;
};

// One use of the client API and the handle on one server, given back in reverse order
// (node handles made from it are locals declared after it, so they go first). Building
// the handles sends nothing: the first operation connects.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the client API and makes the server handle on `host`; false after "Unable to
    // initialize Vantle client API.\n" on standard error.
    bool start(const std::string& host);
    VantleServerHandle& server() const { return *_server; }
    VantleNodeHandle node(const std::string& id) const;

private:
    VantleClient _client;
    std::unique_ptr<VantleServerHandle> _server;
};

// The whole of a tool that asks one node one thing: "-n <node ID> [-h <host>]" (the option
// string may name more letters, which then only print the usage), the node ID required
// with `missingNode` as its message, and `operation` on the node handle, whose result is
// the exit status.
int runNodeTool(int argc, char** argv, const char* optionString, const char* missingNode,
                const std::function<int(VantleNodeHandle& node)>& operation);

// The same for a tool that asks the server one thing: "[-h <host>]" alone.
int runServerTool(int argc, char** argv,
                  const std::function<int(VantleServerHandle& server)>& operation);

// Writes the failure line on standard error and returns the exit status 1. The format is
// the tool's own; texts from a server only ever go through its "%s".
int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace VantleTool
