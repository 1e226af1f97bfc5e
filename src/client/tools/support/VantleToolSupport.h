// What every command-line tool shares: its usage text and the reading of numeric options.
// The tools are single-threaded; so are these functions.
#pragma once

#include <initializer_list>

class VantleClient;

namespace VantleTool {

// Writes "Usage: <program>", then each line, then an empty line, on standard output.
void printUsage(const char* program, std::initializer_list<const char*> lines);

// Reads `text` as a whole decimal number within [min, max]. Anything else (no digits,
// trailing characters, out of range) writes "Invalid number for -<option>: '<text>'" on
// standard error and returns false; the caller then prints its usage and exits with 1.
bool parseNumber(char option, const char* text, long long min, long long max, long long& value);
bool parseNumber(char option, const char* text, int min, int max, int& value);

// Starts the client API through the guard; on failure writes "Unable to initialize Vantle
// client API." on standard error and returns false (the tool then exits with 1).
bool initClient(VantleClient& client);

// For tools that run until they are interrupted. Standard output goes out a line at a
// time, so that what a listener prints reaches a pipe while it happens rather than at its
// end.
void printLinesAsTheyCome();
// Installs a handler of SIGINT and SIGTERM and returns once either arrived, looking once
// a second. Call from the main thread only.
void waitForStopSignal();

}  // namespace VantleTool
