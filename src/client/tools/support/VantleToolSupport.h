// What every command-line tool shares: the start of the client API, its usage text, the
// reading of numeric options and the items of a list.
// The tools are single-threaded; so are these functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "Vantle/VantleClient.h"
#include "Vantle/VantleClipFormat.h"

namespace VantleTool {

// Makes sure `client` holds a use of the client API for its life; on failure writes
// "Unable to initialize Vantle client API." on standard error and returns false, and the
// tool exits with 1.
bool startClient(VantleClient& client);

// Writes "Usage: <program>", then each line, then an empty line, on standard output.
void printUsage(const char* program, std::initializer_list<const char*> lines);
void printUsage(const char* program, const std::vector<const char*>& lines);

// Reads `text` as a whole decimal number within [min, max]. Anything else (no digits,
// trailing characters, out of range) writes "Invalid number for -<option>: '<text>'" on
// standard error and returns false; the caller then prints its usage and exits with 1.
bool parseNumber(char option, const char* text, long long min, long long max, long long& value);
bool parseNumber(char option, const char* text, int min, int max, int& value);
// The same for a decimal real number (as strtod reads it, but whole and finite).
bool parseReal(char option, const char* text, double min, double max, double& value);

// The text of the file (up to its first NUL) becomes the format's metadata. False after
// "Cannot read meta data file '<path>': <reason>" on standard error.
bool readMetaDataFile(const char* path, VantleClipFormat& format);

// The first character of a one-character option (-d, -s of the list tools); the NUL
// character for an empty text.
char optionChar(const char* text);

// One item of a list on standard output: the text between two delimiters when the
// delimiter is not NUL, then the terminator (NUL characters are written as bytes).
void printListItem(const char* text, char delimiter, char terminator);

// The largest file readTextFile takes: what a tool sends as metadata or request data.
constexpr std::size_t kMaxTextFileSize = 64u << 20;

// Reads the whole file into `text` (which may then hold NUL bytes). A file that cannot be
// opened or read whole, or that is larger than kMaxTextFileSize, gives false and the
// reason in `error`.
bool readTextFile(const char* path, std::string& text, std::string& error);

// For tools that run until they are interrupted. Standard output goes out a line at a
// time, so that what a listener prints reaches a pipe while it happens rather than at its
// end.
void printLinesAsTheyCome();
// Installs a handler of SIGINT and SIGTERM and returns once either arrived, looking once
// a second. Call from the main thread only.
void waitForStopSignal();

}  // namespace VantleTool
