#pragma once
// The threads that pack a run's files: how many, and the work they get. One
// thread is the sequential path, with no workers at all.
#include "compress/parallel_deflater.h"

namespace tavro::driver {

// TAVRO_THREADS when it is a positive number, else the CPUs the process may run
// on; never more than memory allows.
unsigned packing_threads();

// When more than one thread is to pack: starts workers on the entries the two
// passes will pack, in the order they will pack them (marked old entries, then
// the pending files), no more workers than entries, and lets the writer have the
// parallel deflater. seekable: whether the new archive's output can be
// repositioned.
void start_packing_threads(bool seekable);

// The deflater of the entries the writer streams itself (larger files and
// standard input) on all the run's threads, made at the first such entry; none on
// one thread, or without memory for it (the writer then streams on one thread).
compress::ParallelDeflater* streaming_deflater();

// Whether any packing thread runs (workers or the deflater's), or may be started.
bool packing_threads_run();
// Stops and joins every packing thread, the workers and the deflater's; the rest
// of the run packs on one thread.
void stop_packing_threads();
// At the normal end of the packing: the idle packing threads are left to the end
// of the process; the rest of the run packs on one thread.
void let_packing_threads_go();

}  // namespace tavro::driver
