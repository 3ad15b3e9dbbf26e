#pragma once
// The reads the reader's stages make on the old archive's stream. A read that came
// up short is a damaged stream when the stream says so (ReadFailure), else an archive
// that ends too early (UnexpectedEnd): an I/O error is never taken for damage.
#include <cstdint>
#include <cstdio>

#include "base/errors.h"
#include "platform/platform.h"

namespace tavro::archive {

inline bool read_exact(std::FILE* file, void* buffer, std::size_t size) {
    return size == 0 || std::fread(buffer, 1, size, file) == size;
}

inline ZipError read_failure(std::FILE* file) {
    return std::ferror(file) ? ReadFailure : UnexpectedEnd;
}

inline bool seek_to(std::FILE* file, std::uint64_t offset) {
    return platform::seek_stream(file, static_cast<std::int64_t>(offset), SEEK_SET);
}

}  // namespace tavro::archive
