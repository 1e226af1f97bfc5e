#include "rcLine.h"

#include "CoException.h"

namespace Vantle {

void rcLineLimit::fail() const {
    _length = rcMaxLineLength + 1;
    CO_THROW("Remote-call line too long",
             "No line feed within %zu bytes; the connection cannot be read further.",
             rcMaxLineLength);
}

}  // namespace Vantle
