#pragma once
// What the driver does with a failure that ends the run: the tests that expect a
// run to end go through this, as the run does.
#include "base/errors.h"

namespace tavro::test {

inline Result as_the_run_ends(Result result, const RunEnding& ending) {
    if (result == ends_the_run) fatal(ending);
    return result;
}

}  // namespace tavro::test
