#pragma once
// The background sync: a thread of its own puts the new archive on the disk while
// the writer goes on. Write-back alone leaves the data in the device's cache, which
// the final sync must then flush whole; so the thread flushes in rounds
// (fdatasync) what was written so far while the writer produces the rest, at most
// one round for every stretch of background_round_bytes whose write-back has
// started (rounds asked for while one runs make one): the final sync then waits
// only for what came after the last round. The thread also starts the write-back
// that start_writeback asks for on its stream: handing the file system the range
// (allocating its blocks, submitting the writes) took a measurable share of the
// writer's time, which it need not wait for.
#include <cstdint>
#include <cstdio>

namespace tavro::archive {

// Starts writing to the disk, without waiting, what the stream's file holds from
// `from` up to what has left the stream's buffer; returns that end, or `from`
// where nothing could be started. Only a head start for a later sync; on the
// stream that the background sync puts on the disk, its thread starts it.
std::uint64_t start_writeback(std::FILE* stream, std::uint64_t from);
// From now on the background sync's thread puts the stream's file on the disk.
// One stream at a time; nothing happens where no thread can start or the system
// gives it nothing to do (Windows).
void sync_in_background(std::FILE* stream);
// Waits for the round in progress and stops the thread; false when a round failed,
// whose error only that round saw (the last error then holds it, for the message):
// the data is then not known to be on the disk. True when nothing runs in the
// background.
bool end_background_sync();

}  // namespace tavro::archive
