#pragma once
// The threads that pack a run's files ahead of the writer: how many, and the work
// they get. One thread is the sequential path, with no workers at all.
#include <cstddef>

namespace tavro::driver {

// TAVRO_THREADS when it is a positive number, else the CPUs the process may run
// on; never more than memory allows or than there are files to pack.
unsigned packing_threads(std::size_t files_to_pack);

// Starts workers on the entries the two passes will pack, in the order they will
// pack them (marked old entries, then the pending files), when more than one
// thread is to pack. seekable: whether the new archive's output can be
// repositioned.
void start_packing_ahead(bool seekable);

}  // namespace tavro::driver
