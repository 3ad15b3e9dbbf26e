#pragma once
// The platform services the archiver needs, behind one interface. The system was
// designed for MS-DOS; the posix_*.cpp files map every service onto POSIX, the
// windows_*.cpp files onto Win32 (one build holds one of the two). No code outside
// this folder talks to the operating system directly; the C++ standard library
// (stdio streams included) is not a platform service and is used everywhere.
//
// Contract highlights:
//  - DOS attribute word: 0x10 directory, 0x01 read-only (owner-write bit clear),
//    0x02 hidden (last name component starts with "." but is not "." or ".."),
//    0x20 archive (regular file), 0x04 system (neither regular file nor directory).
//  - Directory search delivers "." and ".." and every other entry that is neither
//    hidden nor system, sorted byte-wise by name, so a tree always gives one archive.
//  - Links do not exist: a symbolic link is examined and read as its target.
//  - Failing calls leave errno set; last_error_text() describes it.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::platform {

// ---- command line and environment ----

// Replaces the words main received by the system's own words of the command line in
// UTF-8 where the two differ: Windows hands main its words in the ANSI code page,
// while the command line itself is UTF-16. On POSIX they stay as they are. The
// first call of a run: on Windows it also leaves standard error unbuffered, as it
// is on POSIX.
void take_native_arguments(int& argc, char**& argv);
// Keeps the numbers of standard input, output and error taken for the whole run: one
// that is closed when the run begins is held on the null device, opened the other
// way round (standard input for writing, the others for reading), so that using it
// still fails as a closed descriptor does while no file the run opens can take its
// number and be read as standard input or written as standard output. Nothing to do
// on Windows, whose standard handles are no descriptor numbers an open can take.
void hold_standard_descriptors();
// Records the arguments as the process received them, before any rewriting; the
// raw command line is built from them.
void record_command_line(int argc, char** argv);
// The command tail as DOS would hand it over: every original argument after the
// program name, each preceded by one blank (" backup @docs.SFN"). Empty when nothing
// was recorded.
const std::string& raw_command_line();
// The value of an environment variable, or nullptr when it is not set.
const char* get_env(const char* name);
// The environment in its order, ended by nullptr.
char** environment();

// ---- terminal ----

bool stdout_is_terminal();
bool stdin_is_terminal();
bool stderr_is_terminal();
// The width in columns of the terminal on standard output (on_stderr false) or
// standard error; 0 when it cannot be told.
unsigned terminal_columns(bool on_stderr);
// Whether that terminal moves back on a backspace and a carriage return and erases
// to the end of the line on "ESC [ K" (a console is switched to do so where it can).
bool terminal_erases_lines(bool on_stderr);
// Binary (untranslated) mode for a descriptor; nothing to do on POSIX.
void set_binary_mode(int descriptor);
// Whether the terminal's character set is UTF-8 (after setlocale(LC_CTYPE, "")).
bool terminal_is_utf8();
// Writes a piece of the program's messages on a stream (standard output or
// standard error; any other stream gets the bytes as they are): on POSIX the
// bytes, through the stream. A Windows console is given the text in one call, as
// UTF-16 (see windows_console_text.cpp), after what the stream holds; a file, a
// pipe or a device there gets the bytes, a buffer at a time.
void write_text(std::FILE* stream, const char* text, std::size_t length);

// ---- signals; the handler must be async-signal-safe ----

// The handler runs with both signals blocked, so that a second one waits for it to
// end instead of running on top of it.
void install_interrupt_handlers(void (*handler)(int));
// Async-signal-safe primitives for such a handler.
// Writes to standard error for a run that is ending: it waits for standard error to
// take bytes at most ending_patience_ms in all, counted from its first call, and
// gives up what does not go in by then, so that a pipe nobody reads cannot keep a
// run from ending. Nothing is written once the reading end is gone.
constexpr int ending_patience_ms = 500;
void write_stderr_bounded(const char* text, std::size_t length);
// The same for standard output, within the same time.
void write_stdout_bounded(const char* text, std::size_t length);
void remove_file_raw(const char* name);
[[noreturn]] void exit_now(int status);

// ---- streams ----

// std::fopen for a UTF-8 name ("r", "rb", "wb", "r+b"). On Windows the name is
// converted to UTF-16, and the file is shared for writing and deletion as POSIX
// files always are.
std::FILE* open_stream(const char* name, const char* mode);

// Opens an existing archive for reading ("rb") without waiting: a FIFO put at the
// name would otherwise block the open for ever. nullptr when the name cannot be
// opened, or when what it names is no regular file: *not_regular then tells so, with
// errno EISDIR for a folder and ESPIPE for anything else (a FIFO, a device), which
// cannot be read from its end as an archive must.
std::FILE* open_regular_stream(const char* name, bool* not_regular);

// Positioning with 64-bit offsets, so that archives past 2 and 4 GiB work where a
// long is 32 bits wide (fseeko/ftello). whence is SEEK_SET, SEEK_CUR or SEEK_END.
bool seek_stream(std::FILE* stream, std::int64_t offset, int whence);
// The stream's position, or -1 when it cannot be told (a pipe).
std::int64_t stream_position(std::FILE* stream);

// A binary write stream on standard output's descriptor.
std::FILE* open_stdout_stream();
// Prepares standard output to receive an archive and tells how many bytes lie before
// the place its first byte will land: the file position, or for a file opened for
// appending its size; 0 when it cannot be repositioned. An empty file opened for
// appending loses the append flag, so that headers rewritten in place land where
// they are aimed.
std::int64_t prepare_stdout_for_archive();
// True when the stream's descriptor is not a regular file (a pipe, terminal, socket
// or any device): such a stream cannot be repositioned, whatever lseek answers
// (/dev/null accepts every seek and stays at 0). False for a regular file and for a
// stream without a descriptor (in memory), which only a seek can judge.
bool stream_is_pipe_or_device(std::FILE* stream);
// Creates a new file exclusively (it must not exist; a symbolic link planted at the
// name is not followed), mode 0600, as a binary write stream. On failure returns
// nullptr; *name_taken tells that the name existed meanwhile (worth another name).
std::FILE* create_exclusive(const char* name, bool* name_taken);
// Creates a file without a name (O_TMPFILE), mode 0600, as a binary write stream, in
// the directory that would hold `name`; a run killed without warning then leaves
// nothing behind. nullptr where the file system or the kernel cannot do it, or
// where the file could not be given a name later: the caller creates a named one.
std::FILE* create_unnamed_beside(const char* name);
// Gives a file made by create_unnamed_beside the name, which must not exist. On
// failure false; *name_taken tells that something exists at the name.
bool give_name(std::FILE* stream, const char* name, bool* name_taken);
// Holds SIGINT and SIGTERM back while a few steps must happen together (a file
// gets its name and the handler learns it); they are delivered on release. Holds
// nest: only the release that matches the first hold delivers them.
void hold_interrupts();
void release_interrupts();
// Whether interrupts are held now: no signal could then end a wait.
bool interrupts_held();
// Flush a stream's data, or a closed file's by its name, to the disk (fsync). True
// also where the file system offers no such flush; false on a real failure.
bool sync_stream(std::FILE* stream);
bool sync_file(const char* name);
// Starts writing to the disk, without waiting, what the stream's file holds from
// `from` up to what has left the stream's buffer; returns that end, or `from`
// where nothing could be started. Only a head start for a later sync.
std::uint64_t start_writeback(std::FILE* stream, std::uint64_t from);
// The calls of the thread that puts a stream's file on the disk while the stream's
// own thread writes on (archive/background_sync.h), made on the file's number,
// which another thread may use while the stream is open: -1 where the system
// gives such a thread nothing to do.
int background_sync_file(std::FILE* stream);
// How far the file has been written: what has left its stream's buffer; 0 when
// unknown. errno stays as it was.
std::uint64_t written_end(int file);
// Starts the write-back of a range without waiting, for a round of the background
// sync: false when the start failed, which asks for no round; true when it started
// and where the system has no such call (there, every round flushes). errno stays
// as it was.
bool write_back_for_round(int file, std::uint64_t from, std::uint64_t length);
// Puts the file's data on the disk (fdatasync, fsync where there is none): 0, or
// the error number of a real failure (a file system that has no flush to wait for
// has none).
int sync_file_data(int file);

// ---- copying between files ----

// Copies up to `count` bytes of in's file, from its offset `from`, to where out's next
// byte goes: out is flushed first, and afterwards both streams stand right behind the
// bytes copied (*copied of them; fewer than count only where in's file ends first).
// in must be a file that can be read at any offset; out may be a file, a pipe or a
// device. The kernel copies where it can (copy_file_range), so that the bytes never
// pass through this process, and on a file system that shares blocks between files
// (XFS, btrfs) the copy shares every whole block whose offsets in the two files agree
// within the block. Where the kernel refuses (another file system, a pipe or device
// as out, an old kernel), reads and writes through a large buffer copy the rest.
// Failed: errno is set, and *copied bytes reached out.
enum class CopyOutcome { Copied, ReadFailed, WriteFailed };
CopyOutcome copy_file_bytes(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
                            std::uint64_t* copied);

// ---- writing a file through all its links ----

// Opens a file for reading and writing without truncating it (creating it, mode
// 0666 less the umask, when it does not exist), as an unbuffered binary stream, so
// that a failed write leaves nothing behind in a buffer to land later.
std::FILE* open_for_overwrite(const char* name);
// Makes sure that the file can hold `bytes` bytes from its start without running
// out of space, leaving its size and contents alone (fallocate with
// FALLOC_FL_KEEP_SIZE). Unsupported where the file system cannot reserve space;
// NoRoom (errno set) when it cannot give the space, or on any other failure.
enum class Reservation { Reserved, NoRoom, Unsupported };
Reservation reserve_space(std::FILE* stream, std::int64_t bytes);
// Flushes the stream and cuts or extends its file to `bytes` bytes; false (errno
// set) on failure.
bool set_file_size(std::FILE* stream, std::int64_t bytes);
// Makes the file of `to` share all of the blocks of `from`'s file (FICLONE, on
// XFS, btrfs and the like) in place of its own, in one call: its contents from the
// first byte on are then `from`'s, and its size at least `from`'s. False, with
// nothing changed, where the file system cannot share blocks between the two.
bool share_contents(std::FILE* to, std::FILE* from);

// ---- threads ----

// The number of CPUs this process may run on (its affinity mask, and no more than
// its container's CPU quota); at least 1.
unsigned usable_cpu_count();
// The memory the system could give without swapping, and no more than the
// process's container has left under its limit, in bytes; 0 when unknown.
std::uint64_t available_memory_bytes();
// The address space the process may still take under its limit (RLIMIT_AS), in
// bytes; 0 when there is no limit.
std::uint64_t available_address_space_bytes();
// What one more thread takes of the address space besides the memory it uses:
// its stack and the allocator's heap of its own, reserved whole.
std::uint64_t address_space_per_thread_bytes();
// Starts a thread that runs `body`: the one place where the program's threads are
// started. On POSIX the interrupts are held on the calling thread around the
// creation, so that the new thread is born with SIGINT and SIGTERM blocked and
// never has a moment in which it could take one: their handler must run on the
// thread that ends the run. The caller's own mask is as before afterwards. Throws
// what std::thread's constructor throws (std::system_error, std::bad_alloc).
// Safe on any thread.
std::thread start_thread(std::function<void()> body);
// From now on the allocator keeps what is freed for the next request instead of
// giving it back to the system: blocks below `mapped_from` bytes come from its own
// heaps, and a heap is cut back only when `trim_above` bytes lie free at its top.
// A heap made or grown from now on takes `grow_by` bytes more than it needs at once.
void keep_freed_memory(std::size_t mapped_from, std::size_t trim_above, std::size_t grow_by);
// `bytes` of fresh zero-filled pages straight from the system, or null: only the
// pages written become resident, wherever the allocator would have put the block.
// Given back, with the same size, by release_zero_pages.
void* take_zero_pages(std::size_t bytes) noexcept;
void release_zero_pages(void* pages, std::size_t bytes) noexcept;

// ---- several runs on one archive ----

// The advisory lock that serialises runs updating the archive `name`: the archive's
// own lock. Where no archive exists yet, a placeholder takes the name: an empty
// archive, locked before it gets the name, which every reader takes as an archive
// that holds nothing; runs that create the same archive wait for each other, and
// runs on other archives of the folder never wait. After the lock is taken the
// name is checked to still refer to the locked file (a replacement makes a new
// file; the lock is then taken again on that). patience_ms < 0 waits as long as it
// takes. Unavailable where locks are refused, or no placeholder can be made (a
// folder the process may not write): the run goes on unlocked.
// InUse: another program holds the archive open in a way that keeps a new file
// from taking its place (on Windows, without delete sharing); no lock is held.
enum class UpdateLock { Held, Busy, Unavailable, InUse };
UpdateLock lock_for_update(const char* name, int patience_ms);
// Gives the lock up; the process's end does the same. A placeholder the new archive
// has not replaced stays.
void release_update_lock();
// Removes the placeholder this run put at the archive's name, while the name still
// holds it, for a run that ends without its new archive; async-signal-safe.
void remove_update_placeholder();

// ---- low-level input files ----

int open_read_only(const char* name);                                  // -1 on failure
long read_descriptor(int descriptor, void* buffer, std::size_t size);  // -1 on error
void close_descriptor(int descriptor);
constexpr int stdin_descriptor = 0;
// For tests: from now on read_descriptor delivers `bytes` more bytes, on all
// threads together, and then fails with EIO, as a disk failing under a file does;
// a negative count makes reads plain again.
void fail_input_reads_after(std::int64_t bytes);

// ---- file system ----

struct FileStatus {
    std::uint32_t mode = 0;  // type and permission bits (st_mode)
    std::uint64_t serial = 0;
    std::uint64_t device = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t link_count = 0;
    std::int64_t size = 0;
    std::time_t access_time = 0;
    std::time_t modification_time = 0;
    std::time_t change_time = 0;
    bool is_directory = false;
    bool is_regular = false;
    // False where device was not learned (left 0): see status_without_device.
    bool device_known = true;
};
bool status_of(const char* name, FileStatus* status);  // follows links
// status_of for names found by the thousand: on Windows the volume's serial
// number costs a trip to the volume for every file, and device is left unknown;
// serial is the file's index there all the same. Two such files of one serial
// are told apart by status_of. Elsewhere the same as status_of.
bool status_without_device(const char* name, FileStatus* status);
// The status of what is at the name itself: a symbolic link is not followed (lstat).
bool status_of_name(const char* name, FileStatus* status);
// What a symbolic link at the name points to, as the link holds it (readlink).
// NoLink: the name is no symbolic link (or cannot be examined). Refused (errno
// EACCES): the kernel's rule for sticky folders that everyone may write (/tmp)
// forbids following it: it lies in such a folder, and neither this process nor
// the folder's owner owns it. The rule is applied whether or not the system
// applies it to its own lookups (fs.protected_symlinks), since the link is then
// another user's: a name planted there must not steer what a run reads or writes.
enum class LinkTarget { NoLink, Found, Refused };
LinkTarget symbolic_link_target(const char* name, std::string* target);
// Whether a file mode (as FileStatus::mode holds it) is a regular file's.
bool mode_is_regular(std::uint32_t mode);
bool status_of_descriptor(int descriptor, FileStatus* status);
// The DOS attribute word of a file, or 0xFFFFFFFF when it cannot be examined.
std::uint32_t dos_attributes(const char* name);
// status_of and dos_attributes from one look at the file.
bool status_and_attributes(const char* name, FileStatus* status, std::uint32_t* attributes);
// Opens a file that was a regular one when last examined and examines what was
// opened, status and DOS attribute word as status_and_attributes gives them, less
// the file's identity (device and serial may be 0: Windows would ask its volume
// once more for every file): the descriptor, or -1 when the name cannot be opened
// or is no regular file now (nothing stays open then). The open does not wait: a
// FIFO put at the name since would otherwise block it.
int open_regular_file(const char* name, FileStatus* status, std::uint32_t* attributes);
bool change_mode(const char* name, std::uint32_t mode);  // applies mode & 07777
// Gives the new archive's open file what the file it replaces (`model`) carries
// besides its contents, before it takes that file's name: its owner and group where
// this process may give them, its extended attributes (ACL entries among them) and
// its permission bits, without the setuid and setgid bits where the owner or group
// could not be kept. Without a model (a new archive) the file gets `mode`'s
// permission bits. Failures leave the file as narrow as it was made. False where the
// system has no such notion for an open file (Windows): the caller then sets the
// mode by name once the file has taken the archive's place.
bool give_identity(std::FILE* stream, const char* model, std::uint32_t mode);
bool delete_file(const char* name);
enum class RenameResult { Ok, CrossDevice, Failed };
RenameResult rename_file(const char* from, const char* to);
// Renames a file to a name at which nothing exists, never replacing what does;
// false when something is there or the rename fails.
bool rename_to_free_name(const char* from, const char* to);
// fsync of the directory that holds a file (its name's directory part, or ".").
void sync_directory_of(const char* name);
// True when nothing at all exists at the name (lstat fails with ENOENT).
bool name_is_free(const char* name);
// Six characters from [A-Za-z0-9] for a unique temporary name.
std::string random_name_characters();
// Whether the current drive serves long names: true unless LFN is "n" or "N".
bool long_names_available();
// Whether ":" is an ordinary character of file names. On DOS and Windows it only
// ends a drive letter, so a name with another ":" cannot exist; on POSIX any file
// may hold colons (Perl manual pages, Maildir files), and only a ":" as the second
// character still counts as a drive prefix, as the name mapping takes it.
#if defined(_WIN32)
constexpr bool colons_in_file_names = false;
#else
constexpr bool colons_in_file_names = true;
#endif

// Whether one directory entry has names that differ: on Windows letter case does
// not tell names apart, and an 8.3 short name is a second name of the entry. On
// POSIX a name is its entry's only spelling.
#if defined(_WIN32)
constexpr bool names_have_other_spellings = true;
#else
constexpr bool names_have_other_spellings = false;
#endif
// Whether two names reach one directory entry (the same folder, and there the
// same entry); false for two hard links of one file, and when either name cannot
// be examined. Only where names_have_other_spellings; elsewhere equal names.
bool one_directory_entry(const char* name, const char* other);

// Directory search (find-first / find-next).
struct DirSearch {
    std::vector<std::string> names;  // sorted; hidden and system entries left out
    std::size_t next = 0;
    std::string name;  // the entry delivered last, at most 255 bytes
};
// pattern is a directory followed by "*.*" ("src/*.*", "*.*"); true when a first
// entry was delivered into search.name.
bool find_first(const char* pattern, DirSearch& search);
bool find_next(DirSearch& search);

// ---- time ----

// Makes local_time follow TZ (tzset). TZ's POSIX rule form is honoured on every
// platform (see time_zone_rule.h), and on POSIX whatever else the C library
// honours (a zone file's name such as "Europe/Berlin"). False when TZ is set to a
// value that is not honoured: local times are then those of Greenwich, as the C
// library makes them of a value it does not know.
bool init_time_zone();
bool local_time(std::time_t time, std::tm* out);
// Greenwich's calendar of a time, by arithmetic alone (days to a proleptic
// Gregorian date in 400-year eras, counted from 1 March so that the leap day comes
// last), the same on every platform; false when the year does not fit an int.
bool utc_time(std::time_t time, std::tm* out);
std::time_t current_time();

// ---- errors ----

// The system's text for the last failed call (strerror(errno)); on the main
// thread only, as strerror's buffer is shared.
const char* last_error_text();
// The last failed call's error number (errno), for a thread that leaves the
// telling to another, and the system's text for such a number, on any thread.
int last_error_number();
std::string error_text(int number);
// Makes a number that last_error_number gave the last error again, once calls that
// tidy up after a failure have run.
void set_last_error_number(int number);
// After a write to the stream came up short: makes errno say why where the
// system's runtime left it vague (on Windows, a volume that filled up under a
// write); errno is exact already on POSIX.
void explain_short_write(std::FILE* stream);
// Marks the last error as "file too large" (EFBIG), for limits of the format that
// the archiver itself detects.
void set_last_error_file_too_big();
// Marks the last error as "too many levels of symbolic links" (ELOOP), for a chain
// of links longer than the kernel follows.
void set_last_error_too_many_links();

}  // namespace tavro::platform
