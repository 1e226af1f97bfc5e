/*
 * Both failures set the counted length one past the maximum before throwing, which is what makes
 * endsLine and a non-zero count throw again until reset.
 */
#include "rcLine.h"

#include "CoException.h"

namespace Vantle {

void rcLineLimit::fail() const {
    _length = _max + 1;
    CO_THROW("Remote-call line too long",
             "No line feed within %zu bytes; the connection cannot be read further.", _max);
}

void rcLineLimit::failField() const {
    _length = _max + 1;
    CO_THROW("Remote-call field too long",
             "A type, object ID, method or reply code passes %zu bytes; the connection "
             "cannot be read further.",
             rcMaxFieldLength);
}

}  // namespace Vantle
