#include "VantleToolFrame.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "Vantle/VantleServerId.h"
#include "VantleToolSupport.h"

namespace VantleTool {

CommandLine::CommandLine(int argc, char** argv, std::initializer_list<const char*> usageLines)
    : _argc(argc), _argv(argv), _usageLines(usageLines) {}

bool CommandLine::read(const char* optionString, std::initializer_list<Value> values) {
    int option;
    while ((option = getopt(_argc, _argv, optionString)) != -1) {
        std::string* text = nullptr;
        for (const Value& value : values) {
            if (value.letter == option)
                text = value.text;
        }
        if (text == nullptr) {
            usage();
            return false;
        }
        *text = optarg;
        _given += static_cast<char>(option);
    }
    return true;
}

bool CommandLine::given(char letter) const {
    return _given.find(letter) != std::string::npos;
}

bool CommandLine::require(const std::string& text, const char* message) const {
    if (!text.empty())
        return true;
    if (message != nullptr)
        std::fputs(message, stderr);
    usage();
    return false;
}

bool CommandLine::number(char letter, const std::string& text, int min, int max, int& value) const {
    if (parseNumber(letter, text.c_str(), min, max, value))
        return true;
    usage();
    return false;
}

void CommandLine::usage() const {
    printUsage(_argv[0], _usageLines);
}

Session::Session() : _client(false) {}

Session::~Session() = default;

bool Session::start(const std::string& host) {
    if (!_client.init()) {
        std::fprintf(stderr, "Unable to initialize Vantle client API.\n");
        return false;
    }
    _server = std::make_unique<VantleServerHandle>(VantleServerId(host.c_str()));
    return true;
}

VantleNodeHandle Session::node(const std::string& id) const {
    return VantleNodeHandle(*_server, id.c_str());
}

int runNodeTool(int argc, char** argv, const char* optionString, const char* missingNode,
                const std::function<int(VantleNodeHandle& node)>& operation) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    CommandLine line(argc, argv,
                     {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read(optionString, {{'h', &host}, {'n', &nodeId}}) ||
        !line.require(nodeId, missingNode))
        return 1;
    Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle node = session.node(nodeId);
    return operation(node);
}

int runServerTool(int argc, char** argv,
                  const std::function<int(VantleServerHandle& server)>& operation) {
    std::string host = "127.0.0.1";
    CommandLine line(argc, argv, {"  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:", {{'h', &host}}))
        return 1;
    Session session;
    if (!session.start(host))
        return 1;
    return operation(session.server());
}

int fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    return 1;
}

}  // namespace VantleTool
