#pragma once
// A heap that stops working on request: after break_the_heap(), every allocation of the process
// blocks for good, as if another thread had died holding the allocator's lock. Used by the crash
// child that proves the last-chance path to "proxy off" needs no allocation.
//
// Under AddressSanitizer every allocation (malloc, new, strdup, ...) goes through the sanitizer's
// allocator, whose malloc hook blocks. Otherwise the test binary replaces the global operator new,
// so at least every C++ allocation blocks (the C runtime's malloc cannot be replaced portably).
namespace orvane::test {

void break_the_heap();

}  // namespace orvane::test
