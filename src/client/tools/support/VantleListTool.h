// The frame of the tools that list the items of one node (its children, its frames): the
// options "h:n:d:s:" and one flag of the tool's own, the required node ID, the start of the
// client API, then one item per index, each followed by the separator and the last by a
// newline, optionally between two delimiters. Single-threaded.
#pragma once

#include <functional>
#include <initializer_list>

#include "Vantle/Vantle.h"

namespace VantleTool {

struct ListTool {
    // The flag letter of the tool (its option string is "h:n:d:s:" and that letter) and
    // the lines of its usage after the "Usage" line.
    char flag;
    std::initializer_list<const char*> usageLines;
    // The number of items; on failure "<countError>: <last error>" is written.
    std::function<bool(const VantleNodeHandle& node, unsigned& count)> count;
    const char* countError;
    // The text of item i; on failure "<error>: <last error>" is written.
    std::function<bool(const VantleNodeHandle& node, int i, bool flag, VantleStr& text,
                       const char*& error)>
        item;
};

// Runs the tool over the command line; the exit status.
int runListTool(int argc, char** argv, const ListTool& tool);

}  // namespace VantleTool
