#pragma once
// Faults that end a process by abort(), each the way a bug would meet it: for the tests, which
// run them in a confined child. Built on their own with the checks that catch them turned on,
// whatever the rest of the build uses.

namespace faults {

/// A copy past the end of a buffer that FORTIFY checks ("buffer overflow detected").
void OverflowABuffer();
/// An index past the end of a vector, which the libstdc++ assertions check.
void IndexPastTheEnd();
/// A write past the end of a local array, over the stack's canary ("stack smashing detected").
void SmashTheStack();
/// free() twice, which the C library's allocator notices ("double free detected").
void FreeTwice();
/// An exception that nothing catches: std::terminate, then abort().
void ThrowUncaught();

}  // namespace faults
