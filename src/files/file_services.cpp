// The temporary name, the file an archive's name stands for, and comparing, copying
// and deleting files.
#include "files/file_services.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/buffers.h"
#include "base/errors.h"
#include "files/error_kept.h"
#include "platform/platform.h"

namespace tavro::files {
namespace {

// Random names collide only by chance: a few dozen tries exhaust any bad luck, and a
// bound keeps a directory that reports every name as taken from looping forever.
constexpr int temp_name_tries = 64;

}  // namespace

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

ZipError fcopy(std::FILE* in, std::FILE* out, std::uint64_t count) {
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

ZipError copy_range(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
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

void remove_file(const char* name) {
    platform::delete_file(name);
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
