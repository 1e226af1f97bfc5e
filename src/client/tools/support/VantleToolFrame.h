// The frame of every tool: what every tool does, so that a tool's file holds only its own
// job. It ignores SIGPIPE, takes the user's locale from the environment for the tools that
// convert names to and from its character set (names travel in UTF-8; the others keep the
// "C" locale, in which UTF-8 passes as it is), writes the warnings about the
// user's settings (environment variables, network.cfg) on standard error, reads the command
// line with getopt (numbers checked whole and within their range, server texts checked,
// operands refused, --help printing the usage with status 0), checks the required options
// in order, prints the usage wherever the command line is wrong, handles the stop signals
// of the tools that run until stopped, starts the client API, runs the job, turns an
// exception into a failure line, and checks at the end that standard output was written:
// the exit status is the job's, or 1 when its output was lost.
//
//     int main(int argc, char** argv) {
//         std::string host = "127.0.0.1", nodeId;
//         VantleTool::Tool tool(argc, argv, {"  -n <node ID>", "  [-h <host>]"});
//         tool.host(host).text('n', nodeId).required('n', "Node ID not specified.\n");
//         return tool.run([&](VantleTool::Session& session) {
//             VantleNodeHandle node = session.node(nodeId);
//             ...
//         });
//     }
//
// The tools run their frame in their main thread, once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vantle/VantleClient.h"
#include "Vantle/VantleNodeHandle.h"
#include "Vantle/VantleServerHandle.h"
#include "VantleToolFiles.h"
#include "VantleToolOutput.h"

namespace VantleTool {

// Reads `text` as a whole decimal number within [min, max]. Anything else (no digits,
// trailing characters, out of range) writes "Invalid number for -<option>: '<text>'" on
// standard error and returns false, leaving `value` as it was.
bool parseNumber(char option, const char* text, long long min, long long max, long long& value);
bool parseNumber(char option, const char* text, int min, int max, int& value);
// The same for a decimal real number (as strtod reads it, but whole and finite).
bool parseReal(char option, const char* text, double min, double max, double& value);

// Writes "Usage: <program>", then each line, then an empty line, on standard output.
void printUsage(const char* program, const std::vector<std::string>& lines);

// Whether SIGINT or SIGTERM arrived, for a tool that asked for them (Tool::stopsOnSignal,
// Tool::stopsOnInterrupt).
bool stopRequested();
// The flag stopRequested() reads, for a wait of the library's that takes one: a stop signal
// sets it before it runs the stops of StopsOnSignal, which wake that wait.
const std::atomic<bool>& stopRequestedFlag();
// Waits until a stop signal arrived, or until `timeoutMs` passed (below 0: no limit);
// whether a stop signal arrived.
bool waitForStop(int timeoutMs = -1);

// While it lives, a stop signal of a tool that asked for them also stops the handle
// (VantleServerHandle::stop with kInterrupted): the connect, call or transfer it has in
// progress ends at once rather than at its time-out, and the tool sees stopRequested().
// Or, for a wait that no handle makes, it runs `stop`, which ends that wait (a wait that
// tests stopRequestedFlag(), woken). Made and destroyed by the tool's main thread; the
// handle, or what `stop` reaches, outlives it.
class StopsOnSignal {
public:
    static constexpr const char* kInterrupted = "Interrupted";

    explicit StopsOnSignal(const VantleServerHandle& handle);
    explicit StopsOnSignal(std::function<void()> stop);
    ~StopsOnSignal();
    StopsOnSignal(const StopsOnSignal&) = delete;
    StopsOnSignal& operator=(const StopsOnSignal&) = delete;

    // Run by the frame's signal thread at each stop signal.
    void stop() const { _stop(); }

private:
    const std::function<void()> _stop;
};

// The usage lines of the tools that take "-n <node ID> [-h <host>]", and of those that
// take "[-h <host>]" alone.
extern const std::vector<std::string> kNodeUsage;
extern const std::vector<std::string> kServerUsage;

class Session;

class Tool {
public:
    // `usageLines` follow the "Usage: <program>" line of the usage text.
    Tool(int argc, char** argv, std::vector<std::string> usageLines);
    // A usage text of the tool's own, printed by `usage` with the program name as invoked.
    Tool(int argc, char** argv, std::function<void(const char* program)> usage);
    ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // The options, each a letter of getopt's option string. A value is set when its
    // option is met; a number that is no whole number within its range writes
    // "Invalid number for -<letter>: '<text>'" and the usage, and the tool exits with 1.
    Tool& text(char letter, std::string& value);
    // Every use of the option, in order.
    Tool& texts(char letter, std::vector<std::string>& values);
    Tool& flag(char letter, bool& value);
    // The first character of the argument; the NUL character for an empty one.
    Tool& character(char letter, char& value);
    Tool& number(char letter, int& value, int min, int max);
    Tool& number(char letter, long long& value, long long min, long long max);
    Tool& real(char letter, double& value, double min, double max);
    // The checked number goes to `set` when the option is met.
    Tool& number(char letter, std::function<void(int)> set, int min, int max);
    Tool& real(char letter, std::function<void(double)> set, double min, double max);
    // The argument is handed to `take` when the option is met; false ends the tool with
    // status 1 (`take` has written why, and the usage where that is called for).
    Tool& option(char letter, std::function<bool(const char* argument)> take);
    // The whole of the file the option names (a pipe too) goes to `take` when the option is
    // met; one that cannot be read writes "<what> '<path>': <reason>" and ends the tool
    // with 1.
    Tool& file(char letter, const char* what, std::function<void(const std::string& text)> take);
    // A letter of the option string with no action: it prints the usage and ends the tool
    // with 1 like an unknown option, but without a diagnostic of getopt.
    Tool& inert(char letter);
    // An option that names a server in the text form of VantleServerId: a text that can
    // name none ("", ":7549", "host:12abc", "host:99999") writes "Invalid host '<text>':
    // <why>" and the usage, and the tool exits with 1. With `emptyAllowed` the empty text
    // passes (the tool then takes its default).
    Tool& server(char letter, std::string& text, bool emptyAllowed = false);
    // -h: the host text of the tool's server (Session::server), checked as above, `host`
    // holding its default.
    Tool& host(std::string& host);

    // An option that must be given with a non-empty argument (at least once, for texts);
    // checked in the order of these calls once the options are read: the first one
    // missing writes `message` (when not null) and the usage, and the tool exits with 1.
    Tool& required(char letter, const char* message);
    // Options that must all be given, with any argument, empty ones included.
    Tool& requiredTogether(const std::string& letters, const char* message);
    // A step that runs once the options are read, before the required ones are checked;
    // false ends the tool with status 1 (the step has written why).
    Tool& then(std::function<bool()> step);

    // The character-type locale comes from the environment (LC_ALL, LC_CTYPE, LANG), so
    // that names are taken and shown in the user's character set; without it the tool
    // keeps the "C" locale.
    Tool& takesLocale();
    // SIGINT and SIGTERM set stopRequested() instead of ending the tool.
    Tool& stopsOnSignal();
    // SIGINT alone sets stopRequested(); SIGTERM keeps its default action.
    Tool& stopsOnInterrupt();
    // Standard output goes out a line at a time, so that what a tool that runs until
    // stopped prints reaches a pipe while it happens rather than at its end.
    Tool& printsLinesAsTheyCome();
    // The frame's own failure line (the client API did not start) goes through the
    // message router at error level, as the tool's other messages do.
    Tool& reportsThroughMessages();

    // The usage text, as the command line's errors print it.
    void usage() const;
    const char* program() const;

    // Reads the command line, runs the steps above and then `job` with the client API
    // started, and checks the output; the exit status, for main to return. "--help"
    // prints the usage on standard output and ends the tool with 0 before anything else;
    // an operand (an argument that is no option nor an option's argument) is refused.
    int run(const std::function<int(Session& session)>& job);

private:
    struct Option;
    // Ok: go on; Help: --help was asked for; Wrong: what was wrong has been written.
    enum class CommandLine { Ok, Help, Wrong };
    CommandLine readCommandLine();
    bool missing(char letter) const;
    Option& add(char letter, bool takesArgument);
    int runSteps(const std::function<int(Session& session)>& job);

    int _argc;
    char** _argv;
    std::vector<std::string> _usageLines;
    std::function<void(const char* program)> _usage;
    std::vector<Option> _options;
    struct Requirement {
        std::string letters;
        const char* message;
        bool presenceOnly;
    };
    std::vector<Requirement> _requirements;
    std::function<bool()> _then;
    std::string* _host = nullptr;
    bool _takesLocale = false;
    bool _stopsOnSignal = false;
    bool _stopsOnTerminate = false;
    bool _linesAsTheyCome = false;
    bool _reportsThroughMessages = false;
};

// The use of the client API for the tool's job, and the handle on its server. Node
// handles made from it are locals of the job, gone before it.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The handle on the server of the host option (Tool::host); building it sends
    // nothing: the first operation connects.
    VantleServerHandle& server();
    // A handle on a node of that server.
    VantleNodeHandle node(const std::string& id);

private:
    friend class Tool;
    bool start(const std::string* host);

    VantleClient _client;
    std::unique_ptr<VantleServerHandle> _server;
};

}  // namespace VantleTool
