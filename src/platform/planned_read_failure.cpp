#include "platform/planned_read_failure.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tavro::platform {

namespace {
// The bytes reads may still deliver before they fail (threads reading at once may
// take it below 0, which fails as 0 does); reads_never_fail: no failure planned.
constexpr std::int64_t reads_never_fail = INT64_MIN;
std::atomic<std::int64_t> input_reads_fail_after{reads_never_fail};
}  // namespace

void fail_input_reads_after(std::int64_t bytes) {
    input_reads_fail_after.store(bytes < 0 ? reads_never_fail : bytes);
}

namespace planned_read_failure {

bool allows_read(std::size_t& size) {
    const std::int64_t left = input_reads_fail_after.load(std::memory_order_relaxed);
    if (left == reads_never_fail) return true;
    if (left <= 0) return false;
    size = std::min(size, static_cast<std::size_t>(left));
    return true;
}

void count_read(long got) {
    if (got <= 0) return;
    // One relaxed load keeps the unplanned read's cost at nothing measurable.
    if (input_reads_fail_after.load(std::memory_order_relaxed) == reads_never_fail) return;
    input_reads_fail_after.fetch_sub(got);
}

}  // namespace planned_read_failure
}  // namespace tavro::platform
