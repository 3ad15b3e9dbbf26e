#pragma once
// The read failure a test plans with fail_input_reads_after, shared by both
// platforms' read_descriptor: a read asks before it goes to the system, and tells
// what it got after.
#include <cstddef>

namespace tavro::platform::planned_read_failure {

// False when a read must fail now (the caller sets EIO); otherwise `size` may be
// cut so that the read ends where the planned failure begins.
bool allows_read(std::size_t& size);
// Counts the bytes a read delivered against the plan.
void count_read(long got);

}  // namespace tavro::platform::planned_read_failure
