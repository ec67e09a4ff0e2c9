// fuzz_options.cpp: the sanitizer settings every fuzz target runs with, unless ASAN_OPTIONS says otherwise.
//
// A peer may announce a text of 2 GiB in a few bytes, and the library then
// asks for a buffer of that size, as it should; under AddressSanitizer
// poisoning such a block costs far more than the rest of an input.  No
// input needs more than 64 MiB at once, so larger requests fail the way an
// allocation fails on a busy machine, which the library must handle too.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1";
}
