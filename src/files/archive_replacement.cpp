// Putting the new archive in the old one's place: the rename, the copy through the
// archive's file for hard links and other devices, and the companion name it is
// copied from.
#include "files/archive_replacement.h"

#include <cstdio>
#include <string>

#include "base/errors.h"
#include "files/error_kept.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::files {
namespace {

// The size of a stream's file, by seeking to its end; -1 when it cannot be told.
// Offsets go through the platform's 64-bit positioning: a long is 32 bits wide on
// Windows, and archives pass 2 GiB.
std::int64_t size_of(std::FILE* stream) {
    if (!platform::seek_stream(stream, 0, SEEK_END)) return -1;
    return platform::stream_position(stream);
}

// fcopy of the bytes from `from` on, between the same offsets of both files.
ZipError copy_from(std::FILE* in, std::FILE* out, std::int64_t from, std::int64_t to) {
    if (!platform::seek_stream(in, from, SEEK_SET)) return ReadFailure;
    if (!platform::seek_stream(out, from, SEEK_SET)) return WriteFailure;
    const ZipError r = fcopy(in, out, static_cast<std::uint64_t>(to - from));
    if (r == TempFailure) return WriteFailure;  // fcopy's code for a short write
    if (r == Ok && !platform::sync_stream(out)) return WriteFailure;
    return r;
}

// Makes sure that the archive can take new_size bytes before any old byte is
// overwritten. Where the file system cannot reserve space, a growing archive is
// made to grow by writing the new contents beyond its old end, which a failure
// undoes by cutting it back; an archive that does not grow already has its space,
// unless the file system writes every change to new blocks. Ok leaves the archive
// ready; anything else leaves it as it was.
ZipError make_room(std::FILE* in, std::FILE* out, std::int64_t old_size, std::int64_t new_size) {
    switch (platform::reserve_space(out, new_size)) {
        case platform::Reservation::Reserved:
            return Ok;
        case platform::Reservation::NoRoom:
            return WriteFailure;
        case platform::Reservation::Unsupported:
            break;
    }
    if (new_size <= old_size) return Ok;
    const ZipError r = copy_from(in, out, old_size, new_size);
    if (r != Ok) {
        ErrorKept kept;
        platform::set_file_size(out, old_size);
        platform::sync_stream(out);
    }
    return r;
}

// The new contents replace the old ones from the first byte on, and the file is cut
// to its new size last, once they are on the disk.
ZipError overwrite(std::FILE* in, std::FILE* out) {
    const std::int64_t new_size = size_of(in);
    if (new_size < 0) return ReadFailure;
    const std::int64_t old_size = size_of(out);
    if (old_size < 0) return WriteFailure;
    // Where the two can share blocks, the archive takes the new one's in one call,
    // which needs no room and leaves no copy in progress, only that call.
    if (platform::share_contents(out, in)) {
        if (!platform::set_file_size(out, new_size) || !platform::sync_stream(out)) {
            return WriteFailure;
        }
        return Ok;
    }
    if (ZipError r = make_room(in, out, old_size, new_size); r != Ok) return r;
    if (ZipError r = copy_from(in, out, 0, new_size); r != Ok) return r;
    if (!platform::set_file_size(out, new_size) || !platform::sync_stream(out)) {
        return WriteFailure;
    }
    return Ok;
}

// The archive cannot simply take the temporary file's place (hard links would keep
// the old contents, or the two lie on different devices): the new contents are
// written through the existing file, then the temporary file is deleted. The
// archive is never deleted or truncated first: when there is no room it keeps its
// old contents, and when a write fails after that, the temporary file, which the
// caller keeps, still holds the complete new archive.
ZipError replace_by_copy(const std::string& archive_name, const std::string& temp_name) {
    std::FILE* in = platform::open_stream(temp_name.c_str(), "rb");
    if (in == nullptr) {
        error_line({" replace: can't open ", temp_name, "\n"});
        return TempFailure;
    }
    std::FILE* out = platform::open_for_overwrite(archive_name.c_str());
    if (out == nullptr) {
        ErrorKept kept;
        std::fclose(in);
        return CreateFailure;
    }
    ZipError r = overwrite(in, out);
    {
        ErrorKept kept;
        std::fclose(in);
    }
    if (r != Ok) {
        ErrorKept kept;
        std::fclose(out);
        return r;
    }
    if (std::fclose(out) != 0) return WriteFailure;
    platform::delete_file(temp_name.c_str());
    return Ok;
}

// The copy mode of replace: the new archive first takes the companion's name, so
// that a kill during the copy leaves it where the next run looks; the copy is made
// from there, and a failed one gives the temporary name back.
ZipError replace_through_links(const std::string& archive_name, const std::string& temp_name,
                               bool data_on_disk, std::string* kept_as) {
    const std::string companion = copy_companion_name(archive_name);
    // A file made without a name was given the companion's name at once.
    const bool named_companion = temp_name == companion;
    if (!named_companion && !platform::rename_to_free_name(temp_name.c_str(), companion.c_str())) {
        return replace_by_copy(archive_name, temp_name);
    }
    // What a crash during the copy leaves must be complete on the disk, and named.
    ZipError r = data_on_disk || platform::sync_file(companion.c_str()) ? Ok : WriteFailure;
    platform::sync_directory_of(companion.c_str());
    if (r == Ok) r = replace_by_copy(archive_name, companion);
    if (r == Ok) {
        platform::sync_directory_of(companion.c_str());
        return Ok;
    }
    // Given a temporary name, the new archive can never be copied over a later
    // state of the archive; one named the companion from the start gets a fresh one.
    ErrorKept kept;
    std::string back =
        named_companion ? make_temp_name(folder_of_archive(archive_name)) : temp_name;
    const bool given_back =
        !back.empty() && platform::rename_to_free_name(companion.c_str(), back.c_str());
    if (kept_as != nullptr && (!given_back || named_companion))
        *kept_as = given_back ? back : companion;
    return r;
}

}  // namespace

std::string copy_companion_name(const std::string& archive_name) {
    return archive_name + ".copying";
}

bool replaced_through_links(const std::string& archive_name) {
    platform::FileStatus status;
    return platform::status_of(archive_name.c_str(), &status) && status.link_count > 1;
}

ZipError replace(const std::string& archive_name, const std::string& temp_name, bool data_on_disk,
                 std::string* kept_as) {
    if (replaced_through_links(archive_name)) {
        return replace_through_links(archive_name, temp_name, data_on_disk, kept_as);
    }
    // rename replaces the old archive atomically, so it is not deleted first: a
    // crash leaves either the old archive or the new one, never none. The new data
    // must be on the disk before the name points at it.
    if (!data_on_disk && !platform::sync_file(temp_name.c_str())) return WriteFailure;
    switch (platform::rename_file(temp_name.c_str(), archive_name.c_str())) {
        case platform::RenameResult::Ok:
            platform::sync_directory_of(archive_name.c_str());
            return Ok;
        case platform::RenameResult::CrossDevice:
            return replace_through_links(archive_name, temp_name, true, kept_as);
        case platform::RenameResult::Failed:
            break;
    }
    return CreateFailure;
}

}  // namespace tavro::files
