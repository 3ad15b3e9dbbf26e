// Placeholder: the one-thread path, until the parallel one lands.
#include "compress/parallel_deflater.h"

namespace tavro::compress {

struct ParallelDeflater::Impl {
    Deflater sequential;
    Counts counts;
};

ParallelDeflater::ParallelDeflater(unsigned, ParallelShape) noexcept : impl_(new (std::nothrow) Impl) {}
ParallelDeflater::~ParallelDeflater() = default;

DeflateResult ParallelDeflater::deflate(InputSource input, OutputSink output,
                                        const DeflateOptions& options) noexcept {
    if (!impl_) return DeflateResult{DeflateError::OutOfMemory};
    return impl_->sequential.deflate(input, output, options);
}

ParallelDeflater::Counts ParallelDeflater::last_counts() const noexcept {
    return impl_ ? impl_->counts : Counts{};
}

}  // namespace tavro::compress
