#pragma once
// The threads that pack a run's files: how many, and the work they get. One
// thread is the sequential path, with no workers at all.
namespace tavro::driver {

// TAVRO_THREADS when it is a positive number, else the CPUs the process may run
// on; never more than memory allows.
unsigned packing_threads();

// When more than one thread is to pack: starts workers on the entries the two
// passes will pack, in the order they will pack them (marked old entries, then
// the pending files), no more workers than entries, and the parallel deflater
// that deflates the entries the writer streams itself (larger files and standard
// input) on all the threads. seekable: whether the new archive's output can be
// repositioned.
void start_packing_threads(bool seekable);

}  // namespace tavro::driver
