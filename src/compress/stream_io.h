#pragma once
// The two ends of the deflater: plain callbacks with a context pointer, so that the
// codec needs nothing of its caller but these two and can be lifted out as it is.
// Both are plain data, filled in with braces: {function, context}.
#include <cstddef>
#include <cstdint>

namespace tavro::compress {

// Reads up to size bytes into buffer: the count, 0 at the end of input, -1 on a read
// error. A short count is not the end; the deflater asks again.
struct InputSource {
    long (*read)(void* context, std::uint8_t* buffer, unsigned size);
    void* context;
};

// Writes length bytes (at least 1); false on a write error. Nothing is retried.
struct OutputSink {
    bool (*write)(void* context, const std::uint8_t* bytes, std::size_t length);
    void* context;
};

}  // namespace tavro::compress
