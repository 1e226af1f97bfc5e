/*
 * One loop gets an item's text from the callback and prints it before asking for the next, so no
 * list is built up.
 */
#include "VantleListTool.h"

#include <string>

#include "VantleToolOutput.h"

namespace VantleTool {

int printItems(const VantleNodeHandle& node, unsigned count, const ListFormat& format,
               const std::function<bool(int i, VantleStr& text, const char*& error)>& item) {
    for (unsigned i = 0; i < count; ++i) {
        VantleStr text;
        const char* error = "";
        if (!item(static_cast<int>(i), text, error))
            return fail("%s: %s\n", error, node.lastError());
        // Three items with separator ',' print as a,b,c and a newline; a count of 0 prints
        // nothing, not even the newline.
        const char terminator = i + 1 == count ? '\n' : format.separator;
        if (format.delimiter != '\0')
            print("%c%s%c%c", format.delimiter, text.c_str(), format.delimiter, terminator);
        else
            print("%s%c", text.c_str(), terminator);
    }
    return 0;
}

}  // namespace VantleTool
