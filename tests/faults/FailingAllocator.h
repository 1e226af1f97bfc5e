// A fault-injection seam for allocations, linked only into the allocation-failure test
// program: it replaces the global operator new and delete and interposes malloc, calloc
// and realloc, counts the allocations the calling thread makes while armed, and makes the
// k-th of them fail (new throws std::bad_alloc, the C functions return null). Other
// threads are never counted nor failed, so the library's own threads run as usual. With
// VANTLE_ALLOC_TRACE set (AddressSanitizer builds) the failing allocation prints its stack.
//
// Threads: arm and disarm from the thread whose allocations are to be counted.
#pragma once

namespace Vantle::test::allocations {

// Starts counting this thread's allocations from 0; the allocation numbered `failAt`
// (from 1) fails; 0 fails none.
void arm(long failAt);
// Stops counting; the number of allocations made since arm().
long disarm();
// Whether the armed failure happened since arm().
bool failed();

}  // namespace Vantle::test::allocations
