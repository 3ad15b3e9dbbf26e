// The temporary name, the replacement of the archive, byte copying, attributes and
// the DOS date/time of files.
#include "files/file_services.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/buffers.h"
#include "base/errors.h"
#include "platform/platform.h"

namespace tavro::files {
namespace {

// Random names collide only by chance: a few dozen tries exhaust any bad luck, and a
// bound keeps a directory that reports every name as taken from looping forever.
constexpr int temp_name_tries = 64;

// SOURCE_DATE_EPOCH, when the run has one: no recorded time goes past it.
std::optional<std::time_t> time_limit;

// DOS keeps seconds halved: odd seconds go up, so the stored time is never
// earlier than the file's. Unsigned arithmetic keeps the largest time defined.
std::time_t raised_to_even(std::time_t t) {
    return static_cast<std::time_t>((static_cast<std::uint64_t>(t) + 1) & ~std::uint64_t{1});
}

struct CalendarTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The UTC calendar fields of a time, by the platform's arithmetic alone, so that
// no time zone can enter. False when the year does not fit an int.
bool utc_calendar_time(std::time_t time, CalendarTime& out) {
    std::tm utc{};
    if (!platform::utc_time(time, &utc)) return false;
    out.year = utc.tm_year + 1900;
    out.month = utc.tm_mon + 1;
    out.day = utc.tm_mday;
    out.hour = utc.tm_hour;
    out.minute = utc.tm_min;
    out.second = utc.tm_sec;
    return true;
}

// Failure paths tidy up after the call that failed; the caller reports that call's
// error text, so the tidying must not replace it.
class ErrorKept {
public:
    ErrorKept() : saved_(platform::last_error_number()) {}
    ~ErrorKept() { platform::set_last_error_number(saved_); }
    ErrorKept(const ErrorKept&) = delete;
    ErrorKept& operator=(const ErrorKept&) = delete;

private:
    int saved_;
};

// The size of a stream's file, by seeking to its end; -1 when it cannot be told.
// Offsets go through the platform's 64-bit positioning: a long is 32 bits wide on
// Windows, and archives pass 2 GiB.
std::int64_t size_of(std::FILE* stream) {
    if (!platform::seek_stream(stream, 0, SEEK_END)) return -1;
    return platform::stream_position(stream);
}

// fcopy of the bytes from `from` on, between the same offsets of both files.
int copy_from(std::FILE* in, std::FILE* out, std::int64_t from, std::int64_t to) {
    if (!platform::seek_stream(in, from, SEEK_SET)) return ReadFailure;
    if (!platform::seek_stream(out, from, SEEK_SET)) return WriteFailure;
    const int r = fcopy(in, out, static_cast<std::uint64_t>(to - from));
    if (r == TempFailure) return WriteFailure;  // fcopy's code for a short write
    if (r == Ok && !platform::sync_stream(out)) return WriteFailure;
    return r;
}

// Makes sure that the archive can take new_size bytes before any old byte is
// overwritten. Where the file system cannot reserve space, a growing archive is
// made to grow by writing the new contents beyond its old end, which a failure
// undoes by cutting it back; an archive that does not grow already has its space,
// unless the file system writes every change to new blocks. 0 leaves the archive
// ready; anything else leaves it as it was.
int make_room(std::FILE* in, std::FILE* out, std::int64_t old_size, std::int64_t new_size) {
    switch (platform::reserve_space(out, new_size)) {
        case platform::Reservation::Reserved:
            return Ok;
        case platform::Reservation::NoRoom:
            return WriteFailure;
        case platform::Reservation::Unsupported:
            break;
    }
    if (new_size <= old_size) return Ok;
    const int r = copy_from(in, out, old_size, new_size);
    if (r != Ok) {
        ErrorKept kept;
        platform::set_file_size(out, old_size);
        platform::sync_stream(out);
    }
    return r;
}

// The new contents replace the old ones from the first byte on, and the file is cut
// to its new size last, once they are on the disk.
int overwrite(std::FILE* in, std::FILE* out) {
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
    if (int r = make_room(in, out, old_size, new_size); r != Ok) return r;
    if (int r = copy_from(in, out, 0, new_size); r != Ok) return r;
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
int replace_by_copy(const std::string& archive_name, const std::string& temp_name) {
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
    int r = overwrite(in, out);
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
int replace_through_links(const std::string& archive_name, const std::string& temp_name,
                          bool data_on_disk, std::string* kept_as) {
    const std::string companion = copy_companion_name(archive_name);
    // A file made without a name was given the companion's name at once.
    const bool named_companion = temp_name == companion;
    if (!named_companion && !platform::rename_to_free_name(temp_name.c_str(), companion.c_str())) {
        return replace_by_copy(archive_name, temp_name);
    }
    // What a crash during the copy leaves must be complete on the disk, and named.
    int r = data_on_disk || platform::sync_file(companion.c_str()) ? Ok : WriteFailure;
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

bool compare_contents(const char* first, const char* second, SharedStart* comparison) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> a(std::fopen(first, "rb"), std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> b(std::fopen(second, "rb"), std::fclose);
    if (!a || !b) return false;
    std::unique_ptr<char[]> buffers(new char[2 * io_buffer_bytes]);
    char* of_a = buffers.get();
    char* of_b = of_a + io_buffer_bytes;
    SharedStart result;
    bool apart = false;  // a byte that differs has been met
    for (;;) {
        const std::size_t got_a = std::fread(of_a, 1, io_buffer_bytes, a.get());
        const std::size_t got_b = std::fread(of_b, 1, io_buffer_bytes, b.get());
        if (std::ferror(a.get()) || std::ferror(b.get())) return false;
        if (!apart) {
            const std::size_t both = std::min(got_a, got_b);
            const std::size_t same =
                static_cast<std::size_t>(std::mismatch(of_a, of_a + both, of_b).first - of_a);
            result.shared += same;
            apart = same < both || got_a != got_b;
        }
        result.first_size += got_a;
        result.second_size += got_b;
        if (got_a < io_buffer_bytes && got_b < io_buffer_bytes) break;
    }
    *comparison = result;
    return true;
}

bool file_named_by(const std::string& name, std::string* file) {
    // As many links as the kernel follows in one lookup; one more is a loop, or a
    // chain it would refuse as one.
    constexpr int most_links = 40;
    std::string current = name;
    std::string target;
    for (int links = 0;; ++links) {
        switch (platform::symbolic_link_target(current.c_str(), &target)) {
            case platform::LinkTarget::NoLink:
                *file = std::move(current);
                return true;
            case platform::LinkTarget::Refused:
                return false;
            case platform::LinkTarget::Found:
                break;
        }
        if (links == most_links) {
            platform::set_last_error_too_many_links();
            return false;
        }
        const std::size_t slash = current.rfind('/');
        if (target.empty() || target[0] == '/' || slash == std::string::npos) {
            current = target;
        } else {
            current = current.substr(0, slash + 1) + target;
        }
    }
}

std::optional<std::string> folder_of_archive(const std::string& name) {
    std::size_t at = name.rfind('/');
    // Where ":" only ends a drive letter, a backslash is the system's own separator
    // and may follow the last "/"; elsewhere it separates only in a name without "/".
    if (at == std::string::npos || !platform::colons_in_file_names) {
        const std::size_t backslash = name.rfind('\\');
        if (backslash != std::string::npos && (at == std::string::npos || backslash > at)) {
            at = backslash;
        }
    }
    if (at != std::string::npos) {
        const bool root = at == 0 || (at == 2 && name[1] == ':');
        return name.substr(0, root ? at + 1 : at);
    }
    if ((at = name.rfind(':')) != std::string::npos) return name.substr(0, at + 1);
    return std::nullopt;
}

std::string make_temp_name(const std::optional<std::string>& temp_dir) {
    std::string directory;
    if (temp_dir) {
        directory = *temp_dir;
        // An empty directory part is the root ("/arc.zip").
        if (directory.empty() || std::strchr("/:\\", directory.back()) == nullptr) {
            directory += '/';
        }
    }
    for (int attempt = 0; attempt < temp_name_tries; ++attempt) {
        std::string name = directory + "zi" + platform::random_name_characters();
        if (platform::name_is_free(name.c_str())) return name;
    }
    return std::string();
}

bool replaced_through_links(const std::string& archive_name) {
    platform::FileStatus status;
    return platform::status_of(archive_name.c_str(), &status) && status.link_count > 1;
}

int replace(const std::string& archive_name, const std::string& temp_name, bool data_on_disk,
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

int fcopy(std::FILE* in, std::FILE* out, std::uint64_t count) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[io_buffer_bytes]);
    if (!buffer) return OutOfMemory;
    std::uint64_t copied = 0;
    while (count == fcopy_no_limit || copied < count) {
        std::size_t wanted = io_buffer_bytes;
        if (count != fcopy_no_limit && count - copied < wanted) {
            wanted = static_cast<std::size_t>(count - copied);
        }
        const std::size_t got = std::fread(buffer.get(), 1, wanted, in);
        if (got == 0) {
            if (std::ferror(in)) return ReadFailure;
            break;  // the end of the input before count bytes is not an error
        }
        if (std::fwrite(buffer.get(), 1, got, out) != got) {
            platform::explain_short_write(out);
            ErrorKept kept;  // the write's error is the one to report
            error_line({" fcopy: write error\n"});
            return TempFailure;
        }
        copied += got;
    }
    return Ok;
}

int copy_range(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
               std::uint64_t* copied) {
    switch (platform::copy_file_bytes(in, from, out, count, copied)) {
        case platform::CopyOutcome::Copied:
            return Ok;
        case platform::CopyOutcome::ReadFailed:
            return ReadFailure;
        case platform::CopyOutcome::WriteFailed:
            break;
    }
    ErrorKept kept;  // the write's error is the one to report
    put_message(stderr, " fcopy: write error\n");
    return TempFailure;
}

int remove_file(const char* name) {
    return platform::delete_file(name) ? 0 : 1;
}

std::uint32_t get_file_attributes(const char* name) {
    platform::FileStatus status;
    return platform::status_of(name, &status) ? status.mode : 0;
}

void set_file_attributes(const char* name, std::uint32_t mode) {
    platform::change_mode(name, mode);
}

std::uint32_t file_time(const char* name, std::uint32_t* attributes, std::int64_t* size,
                        FileTimes* times) {
    const bool standard_input = std::strcmp(name, "-") == 0;
    // Paths are not limited to DOS's 255 bytes here: a longer name is examined like
    // any other, so that a file named on the command line is never silently dropped.
    std::string examined(name);
    if (!examined.empty() && examined.back() == '/') examined.pop_back();  // "src/"

    platform::FileStatus status;
    std::uint32_t dos_attributes = 0;
    if (standard_input) {
        // Standard input that cannot be examined is read as a stream all the same;
        // whether it can be read is for the reading to tell.
        if (!platform::status_of_descriptor(platform::stdin_descriptor, &status))
            status = platform::FileStatus{};
        status.modification_time = time_limit ? *time_limit : platform::current_time();
    } else {
        const bool examined_ok =
            attributes != nullptr
                ? platform::status_and_attributes(examined.c_str(), &status, &dos_attributes)
                : platform::status_of(examined.c_str(), &status);
        if (!examined_ok) return 0;
    }
    return file_time_of(status, dos_attributes, attributes, size, times);
}

std::uint32_t file_time_of(const platform::FileStatus& status, std::uint32_t dos_attributes,
                           std::uint32_t* attributes, std::int64_t* size, FileTimes* times) {
    if (attributes != nullptr) *attributes = (status.mode & 0xFFFFu) << 16 | dos_attributes;
    if (size != nullptr) *size = -1;
    std::time_t modification = status.modification_time;
    if (time_limit) modification = std::min(modification, *time_limit);
    if (times != nullptr) {
        times->access = status.access_time;
        times->modification = modification;
        times->change = status.change_time;
    }
    if (!time_limit) return dos_time_from_unix(modification);
    // Rounding the limit's odd second up would record a time past it.
    std::time_t rounded = raised_to_even(modification);
    if (rounded > *time_limit) rounded -= 2;
    return dos_time_from_unix_utc(rounded);
}

std::uint32_t dos_time_from_unix(std::time_t time) {
    std::tm local{};
    if (!platform::local_time(raised_to_even(time), &local)) {
        platform::local_time(raised_to_even(platform::current_time()), &local);
    }
    return pack_dos_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec);
}

void set_time_limit(std::optional<std::time_t> limit) {
    time_limit = limit;
}

std::uint32_t dos_time_from_unix_utc(std::time_t time) {
    // A time whose year no calendar field holds is taken as now, as a local time
    // that cannot be converted is.
    CalendarTime utc;
    if (!utc_calendar_time(raised_to_even(time), utc)) {
        utc_calendar_time(raised_to_even(platform::current_time()), utc);
    }
    return pack_dos_time(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second);
}

std::uint32_t pack_dos_time(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) return 0x00210000u;  // 1980-01-01 00:00:00, the earliest DOS time
    // Fields are not masked: a year past 2107 loses its high bits above bit 31.
    return static_cast<std::uint32_t>(year - 1980) << 25 | static_cast<std::uint32_t>(month) << 21 |
           static_cast<std::uint32_t>(day) << 16 | static_cast<std::uint32_t>(hour) << 11 |
           static_cast<std::uint32_t>(minute) << 5 | static_cast<std::uint32_t>(second / 2);
}

bool stream_is_seekable(std::FILE* stream) {
    if (stream == nullptr) return true;
    // A device may accept every seek and stay where it is; only a file is tested.
    if (platform::stream_is_pipe_or_device(stream)) return false;
    // One byte back and forth again: the stream ends where it started.
    if (!platform::seek_stream(stream, -1, SEEK_CUR)) return false;
    const std::int64_t position = platform::stream_position(stream);
    if (position < 0) return false;
    if (!platform::seek_stream(stream, 1, SEEK_CUR)) return false;
    return platform::stream_position(stream) == position + 1;
}

}  // namespace tavro::files
