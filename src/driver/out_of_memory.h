#pragma once
// The two ways the driver meets an allocation that fails: as the OutOfMemory result
// an operation's design answers, or as the end of the run for a step that can fail
// in no other way.
#include <new>

#include "base/errors.h"

namespace tavro::driver {

// Runs an operation whose design answers OutOfMemory when memory runs out; its
// result, a ZipError or a Result, keeps its type.
template <class Operation>
auto result_of(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    }
}

// Runs a step that can only fail by running out of memory, which ends the run with
// the step's detail.
template <class Step>
void or_out_of_memory(const char* detail, Step&& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, detail);
    }
}

}  // namespace tavro::driver
