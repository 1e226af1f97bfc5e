#include "VantleToolFrame.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "Vantle/VantleClient.h"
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

bool startClient(VantleClient& client) {
    if (client.init())
        return true;
    std::fprintf(stderr, "Unable to initialize Vantle client API.\n");
    return false;
}

int fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    return 1;
}

}  // namespace VantleTool
