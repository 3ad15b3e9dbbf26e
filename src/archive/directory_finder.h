#pragma once
// Finding an old archive's central directory from the file: the end record by a
// backward search, then the ZIP64 locator and end record right before it where the
// classic record leaves room for them. The stored central offset is not trusted (a
// preamble added in front of an archive shifts every offset): the directory ends
// where the record that describes it begins, and starts its size before that.
//
// Warnings: "missing end signature..." (two lines) when there is no end record, and
// "multiple disk information ignored" when the records name other disks. The headers
// inside the directory are the reader's to walk.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/errors.h"

namespace tavro::archive {

// Where the central directory lies: from its start up to the end record's offset
// (that of the ZIP64 end record where there is one). Nothing of an entry may reach
// past its part, and no offset is followed to or past the file's size.
struct CentralBounds {
    std::uint64_t start = 0;
    std::uint64_t end_record = 0;
    std::uint64_t file_size = 0;
};

struct FoundDirectory {
    CentralBounds bounds;
    bool zip64 = false;  // the ZIP64 end record describes it
    // The entries the end record counts: all of them in a ZIP64 end record, modulo
    // 65536 in the classic one.
    std::uint64_t counted_entries = 0;
};

// Finds the directory of an open archive. On success the stream stands at the
// directory's first byte and *comment holds the archive comment. Ok, BadStructure
// (after its warnings, or the seek's system error), ReadFailure or UnexpectedEnd.
// Throws std::bad_alloc.
ZipError find_directory(std::FILE* file, std::vector<std::uint8_t>* comment, FoundDirectory* found);

// Searches the end record's signature backwards in 4096-byte blocks; on success the
// stream stands right behind the signature and *offset is the record's offset.
bool locate_end_record(std::FILE* archive, std::uint64_t* offset);

}  // namespace tavro::archive
