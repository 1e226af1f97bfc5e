/*
 * Collects the variadic arguments of a builder call into a va_list and passes them, with the
 * stored file and line, to the post function chosen at construction.
 */
#include "CoMsgBuilder.h"

namespace Vantle {

CoMsgBuilderBase::~CoMsgBuilderBase() = default;

void CoMsgBuilderBase::post(const char* family, const char* format, va_list args) const {
    _post(_file, _line, family, format, args);
}

void CoMsgBuilder<false>::operator()(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    post("-", format, args);
    va_end(args);
}

void CoMsgBuilder<true>::operator()(const char* family, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    post(family, format, args);
    va_end(args);
}

}  // namespace Vantle
