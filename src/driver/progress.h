#pragma once
// Live progress on a terminal. While the writer streams an entry for longer than a
// second, the share of its input read (the bytes read, when the input's size is not
// known) and the rate are drawn after the entry's line; while a stretch of old
// entries is copied for longer than a second, a line of its own tells how far the
// copy is. Either is erased before anything else is written, so that the terminal
// keeps exactly the run's own lines. Only a carriage return, backspaces and
// "ESC [ K" (erase to the end of the line) move over the drawn text, which every
// terminal understands. Off a terminal, or with TERM "dumb", nothing is drawn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "archive/packer.h"
#include "archive/records.h"

namespace tavro::driver {

// Decides, once the message stream is settled, whether progress is drawn on it.
void settle_progress_display();

// The watch to hand the packer for the entry whose line has just been begun with
// `line_start` ("  adding: " or "updating: ") and `name`; none when nothing is
// drawn.
const archive::ProgressWatch* watch_entry(std::string_view line_start, std::string_view name);

// The pass over the old entries tells of each entry before it is handled: the
// copies in a row from an entry copied on make one stretch, whose line is erased
// at the first entry packed again, or by erase_progress. The entries of a stretch
// are gathered and copied together: old_entry_copied tells of one gathered, and
// old_bytes_copied of the bytes each piece of the copy has moved.
void old_entry_next(const ArchiveState& state, std::size_t index);
void old_entry_copied(const ArchiveEntry& entry);
void old_bytes_copied(std::uint64_t bytes);

// Erases whatever is drawn: the next text lands where it would have without it.
void erase_progress();
// The same for the interrupt handler: async-signal-safe, and never more than was
// drawn, whatever the moment.
void erase_progress_raw();

// For tests: from now on progress is drawn on `stream` as on a terminal `columns`
// wide, with `clock` telling the time in milliseconds; stream nullptr draws nothing.
using MillisecondClock = std::uint64_t (*)();
void draw_progress_on(std::FILE* stream, unsigned columns, MillisecondClock clock);

}  // namespace tavro::driver
