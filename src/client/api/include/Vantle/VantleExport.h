// The one export macro of the client API. The library is built with its symbols hidden;
// every class and function of the public headers carries VANTLE_API, so that it stays
// visible when the static library is linked into a shared object.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VANTLE_API __attribute__((visibility("default")))
#else
#define VANTLE_API
#endif
