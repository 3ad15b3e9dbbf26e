// The Windows platform layer, run under wine (make check-windows) or on Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace tavro::platform {
namespace {

// A fresh folder in the current one, removed with everything in it.
class Scratch {
public:
    // The random part of the name keeps runs that share a current folder apart. The name stays
    // relative, so path() gives names that hold only while the current folder does not change.
    Scratch() : name_("scratch-" + random_name_characters()) {
        CreateDirectoryW(windows::wide(name_).c_str(), nullptr);
    }
    // Empties the folder one level deep and then removes it. A test that makes a folder inside
    // this one has to remove that itself, because DeleteFileW does not delete folders. The search
    // also delivers "." and "..", on which the deletion simply fails.
    ~Scratch() {
        DirSearch search;
        if (find_first((name_ + "/*.*").c_str(), search)) {
            do {
                const std::wstring full = windows::wide(name_ + "/" + search.name);
                // DeleteFileW refuses a read-only file, so the attribute goes first.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            } while (find_next(search));
        }
        // Hidden and system entries are not delivered; these tests name them.
        // Wine also lists a name beginning with "." as hidden.
        for (const char* left : {"hidden.txt", "system.txt", ".dotted"}) {
            // Most tests create none of these names. Both calls then fail without effect, and the
            // results are not looked at.
            const std::wstring full = windows::wide(name_ + "/" + left);
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(full.c_str());
        }
        // RemoveDirectoryW takes only an empty folder, so this has to come after both loops.
        RemoveDirectoryW(windows::wide(name_).c_str());
    }
    std::string path(const std::string& leaf) const { return name_ + "/" + leaf; }
    // The assertion needs a function returning void and leaves only this function: the failure is
    // recorded, but the calling test runs on. Binary mode keeps the size on disk equal to
    // data.size(), which the size checks below count on.
    void write(const std::string& leaf, const std::string& data) const {
        std::FILE* f = open_stream(path(leaf).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }

private:
    std::string name_;
};

// Gives a marker text for a file that cannot be opened, so that a comparison fails with a readable
// message instead of looking like an empty file.
std::string read_all(const std::string& name) {
    std::FILE* f = open_stream(name.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string data;
    char block[4096];
    // A short block is still appended; the loop ends when fread gives 0, at the end of the file or
    // on an error.
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, f)) > 0;)
        data.append(block, got);
    std::fclose(f);
    return data;
}

TEST(WindowsCommandLine, SplitsByTheRuntimesRules) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> words;
    };
    // Each line begins with a blank, as the tail after the program's name does. In the "My Files"
    // case two backslashes stand before the quote: they leave one, and the quote still closes the
    // word, so x is a word of its own. In a\"b a single backslash stands there: none is left, and
    // the quote becomes part of the word.
    const Case cases[] = {
        {L" backup @docs.SFN", {L"backup", L"@docs.SFN"}},
        {L"  a\t b  ", {L"a", L"b"}},
        {L" \"two words.txt\" x", {L"two words.txt", L"x"}},
        {L" a\"b c\"d", {L"ab cd"}},
        {L" C:\\DATA\\ x", {L"C:\\DATA\\", L"x"}},                // backslashes alone stay
        {L" \"C:\\My Files\\\\\" x", {L"C:\\My Files\\", L"x"}},  // 2n before a quote: n
        {L" a\\\"b", {L"a\"b"}},                                  // 2n+1: n and a quote
        {L" \"a\"\"b\"", {L"a\"b"}},                              // "" inside quotes
        {L" \"\"", {L""}},                                        // an empty word
        {L" \"open to the end", {L"open to the end"}},
        {L" Grüße.txt", {L"Grüße.txt"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows::split_arguments(c.line), c.words) << windows::narrow(c.line);
    }
}

TEST(WindowsCommandLine, NativeArgumentsAreTheRealOnesInUtf8) {
    int argc = 0;
    char** argv = nullptr;
    // Replaces both variables through references, starting from an empty vector. It has to come
    // before record_command_line, which is given the result.
    take_native_arguments(argc, argv);
    ASSERT_GE(argc, 1);
    // The new vector ends with a null pointer, as the one passed to main does.
    EXPECT_EQ(argv[argc], nullptr);
    record_command_line(argc, argv);
    // The tail as typed: what follows the program's name in the system's line.
    EXPECT_EQ(raw_command_line().find(argv[0]), std::string::npos);
    // Words that are not the process's own command line: the tail then comes from them, with a
    // blank in front and no quotes added round the word that holds a blank, hence " a b".
    char* words[] = {const_cast<char*>("tavro"), const_cast<char*>("a b"), nullptr};
    record_command_line(2, words);
    EXPECT_EQ(raw_command_line(), " a b");
}

TEST(WindowsEnvironment, ValuesAndListAreUtf8) {
    // Set through the wide call, so the value is stored as UTF-16 and get_env has to convert it to
    // give the UTF-8 bytes compared below.
    _wputenv(L"TAVRO_TEST_VALUE=Grüße");
    const char* value = get_env("TAVRO_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "Grüße");
    EXPECT_EQ(get_env("TAVRO_TEST_UNSET_VARIABLE"), nullptr);
    // Windows keeps the current folder of each drive in environment entries whose names begin with
    // "=", such as "=C:". The list must leave them out.
    bool drive_directory_listed = false;
    for (char** entry = environment(); *entry != nullptr; ++entry) {
        drive_directory_listed = drive_directory_listed || (*entry)[0] == '=';
    }
    EXPECT_FALSE(drive_directory_listed);
}

TEST(WindowsFiles, NativeNamesAreFullVerbatimNames) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    // The expected names below are built from this folder. A length of MAX_PATH or more would mean
    // that the buffer was too small; a root such as "C:\" is ruled out because its final backslash
    // would be doubled; and the colon rules out a network folder, which has no drive letter.
    ASSERT_TRUE(length > 3 && length < MAX_PATH && buffer[1] == L':');
    const std::wstring here(buffer, length);
    const std::wstring drive = here.substr(0, 2);
    // After "\\?\" Windows does no clean-up of its own, so slashes and dots have to be settled in
    // the text beforehand. In C:\x\..\..\y the first ".." removes x and the second finds nothing
    // above the root, which leaves C:\y. For a network name the server and share are the root, so
    // only d is removed. An empty name stays empty and does not become the current folder.
    const std::pair<const char*, std::wstring> cases[] = {
        {"a.txt", L"\\\\?\\" + here + L"\\a.txt"},
        // Trailing dots and blanks stay, and so does a device's name.
        {"report.", L"\\\\?\\" + here + L"\\report."},
        {"sub/notes ", L"\\\\?\\" + here + L"\\sub\\notes "},
        {"NUL", L"\\\\?\\" + here + L"\\NUL"},
        // "." and ".." by their text, never above the root.
        {"./sub/../b.txt", L"\\\\?\\" + here + L"\\b.txt"},
        {"C:\\x\\..\\..\\y", L"\\\\?\\C:\\y"},
        {"C:/", L"\\\\?\\C:\\"},
        {"/top.txt", L"\\\\?\\" + drive + L"\\top.txt"},
        {"//server/share/d/../f", L"\\\\?\\UNC\\server\\share\\f"},
        // The system's own namespaces are kept, "/" turned.
        {"//?/C:/x/y.", L"\\\\?\\C:\\x\\y."},
        {"\\\\.\\COM1", L"\\\\.\\COM1"},
        {"", L""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(windows::native_name(name), expected) << name;
    }
    // "c:foo.txt" lies in drive C's own current folder.
    const std::wstring relative = windows::native_name(windows::narrow(drive) + "foo.txt");
    // The drive is the one of the current folder, so its own current folder is the one read above.
    EXPECT_EQ(relative, L"\\\\?\\" + here + L"\\foo.txt");
}

TEST(WindowsFiles, AttributesAreTheFilesOwn) {
    Scratch scratch;
    scratch.write("plain.txt", "plain");
    scratch.write(".dotted", "not hidden on Windows");
    scratch.write("hidden.txt", "hidden");
    scratch.write("readonly.txt", "read only");
    SetFileAttributesW(windows::wide(scratch.path("hidden.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW(windows::wide(scratch.path("readonly.txt")).c_str(),
                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    FileStatus status;
    std::uint32_t attributes = 0;
    ASSERT_TRUE(status_and_attributes(scratch.path("readonly.txt").c_str(), &status, &attributes));
    // 0x01 for read-only and 0x20 for archive, as set above.
    EXPECT_EQ(attributes, 0x21u);
    EXPECT_TRUE(status.is_regular);
    // 0100000 marks a regular file and 0444 is reading for all; the read-only attribute takes the
    // write bits away. The mask drops the bits above the 16 of the mode word, where hidden and
    // system are kept.
    EXPECT_EQ(status.mode & 0xFFFFu, 0100444u);
    EXPECT_EQ(status.size, 9);
    EXPECT_EQ(dos_attributes(scratch.path("hidden.txt").c_str()) & 0x02u, 0x02u);
    EXPECT_EQ(dos_attributes(scratch.path(".dotted").c_str()) & 0x02u, 0u);
    // An empty leaf gives the folder's name with a slash at its end, which has to work as well.
    ASSERT_TRUE(status_and_attributes(scratch.path("").c_str(), &status, &attributes));
    EXPECT_TRUE(status.is_directory);
    EXPECT_EQ(attributes & 0x10u, 0x10u);
    // All bits set stands for failure, so a caller has to compare with it before testing single
    // bits, each of which would seem to be set.
    EXPECT_EQ(dos_attributes(scratch.path("missing").c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(errno, ENOENT);

    // The owner-write bit of a mode word is the read-only attribute; the hidden
    // and system ones ride above its 16 bits and go to another file with it.
    ASSERT_TRUE(change_mode(scratch.path("readonly.txt").c_str(), 0100644));
    // 0644 holds the owner-write bit, so read-only goes while archive stays: 0x21 becomes 0x20.
    EXPECT_EQ(dos_attributes(scratch.path("readonly.txt").c_str()), 0x20u);
    ASSERT_TRUE(status_of(scratch.path("hidden.txt").c_str(), &status));
    ASSERT_TRUE(change_mode(scratch.path("plain.txt").c_str(), status.mode));
    // The mask 0x07 covers read-only, hidden and system. Only hidden came over from the other
    // file's mode.
    EXPECT_EQ(dos_attributes(scratch.path("plain.txt").c_str()) & 0x07u, 0x02u);
    ASSERT_TRUE(change_mode(scratch.path("plain.txt").c_str(), 0100444));
    // This mode has nothing above its 16 bits, so hidden is cleared again, and the missing
    // owner-write bit sets read-only.
    EXPECT_EQ(dos_attributes(scratch.path("plain.txt").c_str()) & 0x07u, 0x01u);
}

TEST(WindowsFiles, StatusWithoutDeviceIsTheWholeStatusLessTheVolume) {
    Scratch scratch;
    scratch.write("a.txt", "contents");
    // A file and a folder, since both have to give the same answers in the two ways.
    for (const std::string& name : {scratch.path("a.txt"), scratch.path("")}) {
        FileStatus whole;
        FileStatus quick;
        ASSERT_TRUE(status_of(name.c_str(), &whole)) << name;
        ASSERT_TRUE(status_without_device(name.c_str(), &quick)) << name;
        EXPECT_TRUE(whole.device_known);
        EXPECT_FALSE(quick.device_known);
        // The zero is a filler and not a volume's number: device_known has to be looked at before
        // two devices are compared.
        EXPECT_EQ(quick.device, 0u);
        // The index is the one that the whole examination gives, the file's own.
        EXPECT_NE(quick.serial, 0u);
        EXPECT_EQ(quick.serial, whole.serial);
        EXPECT_EQ(quick.mode, whole.mode);
        EXPECT_EQ(quick.size, whole.size);
        EXPECT_EQ(quick.modification_time, whole.modification_time);
        EXPECT_EQ(quick.link_count, whole.link_count);
    }
    FileStatus none;
    EXPECT_FALSE(status_without_device(scratch.path("missing").c_str(), &none));
    EXPECT_EQ(errno, ENOENT);
}

TEST(WindowsFiles, SearchSkipsHiddenAndSystemAndSortsByUtf8) {
    Scratch scratch;
    for (const char* name : {"b.txt", "Grüße.txt", "a.txt", "hidden.txt", "system.txt", "Z.txt"})
        scratch.write(name, "x");
    SetFileAttributesW(windows::wide(scratch.path("hidden.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW(windows::wide(scratch.path("system.txt")).c_str(), FILE_ATTRIBUTE_SYSTEM);
    DirSearch search;
    std::vector<std::string> names;
    // A successful find_first already holds the first entry, hence the loop that tests at its end.
    ASSERT_TRUE(find_first(scratch.path("*.*").c_str(), search));
    do {
        names.push_back(search.name);
    } while (find_next(search));
    // The order is that of the bytes, not of a dictionary: "." is 0x2E, "G" 0x47, "Z" 0x5A and "a"
    // 0x61, so capitals come before small letters. The hidden and the system file are absent
    // although the pattern matches them.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Grüße.txt", "Z.txt", "a.txt", "b.txt"}));
    EXPECT_FALSE(find_first(scratch.path("missing/*.*").c_str(), search));
}

TEST(WindowsFiles, NamesAreUtf8) {
    Scratch scratch;
    scratch.write("Grüße.txt", "contents");
    EXPECT_EQ(read_all(scratch.path("Grüße.txt")), "contents");
    EXPECT_FALSE(name_is_free(scratch.path("Grüße.txt").c_str()));
    const int descriptor = open_read_only(scratch.path("Grüße.txt").c_str());
    ASSERT_GE(descriptor, 0);
    char buffer[16];
    // The buffer holds 16 bytes and the file 8, so the count is what was there and not what was
    // asked for.
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), 8);
    // Closed before the deletion, since Windows can refuse to delete a file that is still open.
    close_descriptor(descriptor);
    EXPECT_TRUE(delete_file(scratch.path("Grüße.txt").c_str()));
    EXPECT_TRUE(name_is_free(scratch.path("Grüße.txt").c_str()));
}

TEST(WindowsFiles, PlannedReadFailureAndErrorTextsOnAnyThread) {
    Scratch scratch;
    scratch.write("ten.txt", "0123456789");
    const int descriptor = open_read_only(scratch.path("ten.txt").c_str());
    ASSERT_GE(descriptor, 0);
    char buffer[16];
    // Allows four more bytes: the first read asks for 16 and gets 4, and the next one fails with
    // EIO.
    fail_input_reads_after(4);
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), 4);
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), -1);
    EXPECT_EQ(last_error_number(), EIO);
    // A negative count ends the planned failure. The call names no descriptor, so a plan left in
    // place could reach reads that have nothing to do with this file. Four of the ten bytes are
    // already read, so six remain.
    fail_input_reads_after(-1);
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), 6);
    close_descriptor(descriptor);
    std::string text;
    // The thread writes into text by reference; joining it first makes the comparison below free
    // of a race.
    std::thread([&] { text = error_text(ENOENT); }).join();
    EXPECT_EQ(text, "No such file or directory");
    EXPECT_EQ(available_address_space_bytes(), 0u);
    EXPECT_GT(address_space_per_thread_bytes(), 0u);
}

TEST(WindowsFiles, SystemCodesSayWhatTheLinuxProgramSays) {
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {ERROR_DISK_FULL, "No space left on device"},
        {ERROR_HANDLE_DISK_FULL, "No space left on device"},
        {ERROR_FILE_NOT_FOUND, "No such file or directory"},
        {ERROR_SHARING_VIOLATION, "Permission denied"},
        {ERROR_WRITE_FAULT, "Input/output error"},
        {ERROR_FILE_TOO_LARGE, "File too large"},
    };
    // Each code is tried in two ways: turned into errno by set_errno_from, and left by the runtime
    // in _doserrno beside a general EINVAL. Both have to end in the same text.
    for (const auto& c : cases) {
        windows::set_errno_from(c.code);
        EXPECT_STREQ(last_error_text(), c.text) << c.code;
        // The runtime's own EINVAL for a code it has no entry for, the code kept.
        errno = EINVAL;
        _doserrno = c.code;
        EXPECT_STREQ(last_error_text(), c.text) << c.code;
    }
    // A code left here could give a later, genuine EINVAL the wrong text.
    _doserrno = 0;
}

TEST(WindowsConsole, MessagesShowAsUtf8OrCodePage437LineByLine) {
    // The first text is split after \x9F because a hexadecimal escape runs on as long as
    // hexadecimal digits follow, and the "e" of "e.txt" is one.
    const struct {
        const char* bytes;
        const wchar_t* shown;
    } cases[] = {
        {"  adding: Gr\xC3\xBC\xC3\x9F"
         "e.txt\n",
         L"  adding: Gr\u00FC\u00DFe.txt\r\n"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
        // Code page 437 names from old archives, and the banner's corner after a
        // rule, which on its own would be valid UTF-8.
        {"updating: M\x81nchen\n", L"updating: M\u00FCnchen\r\n"},
        {"\xDA\xC4\xC4\xBF\n\xC0\xC4\xD9", L"\u250C\u2500\u2500\u2510\r\n\u2514\u2500\u2518"},
        // Each line decides for itself.
        {"\xC3\xA9\n\xC3\n", L"\u00E9\r\n\u251C\r\n"},
        // Overlong forms and surrogates are no UTF-8.
        {"\xC0\xAF \xED\xA0\x80", L"\u2514\u00BB \u03C6\u00E1\u00C7"},
    };
    // A line is shown as UTF-8 only if all of it is valid, and otherwise byte by byte as code page
    // 437. C3 A9 is therefore one letter, while a lone C3 on the next line is a box-drawing sign.
    // C0 AF would be an overlong "/" and ED A0 80 a surrogate, so that line gives five code page
    // signs and its blank. Each line feed comes out as a carriage return and a line feed.
    for (const auto& c : cases) EXPECT_EQ(windows::console_text(c.bytes), c.shown) << c.bytes;
}

TEST(WindowsTemporaryFile, UnnamedUntilGivenItsName) {
    Scratch scratch;
    const std::string name = scratch.path("ziABCDEF");
    // The later name is passed already here so that the file is created in the same folder, where
    // naming it moves no data.
    std::FILE* stream = create_unnamed_beside(name.c_str());
    ASSERT_NE(stream, nullptr);
    std::fputs("new archive", stream);
    // Starts as true, so the check below shows that give_name itself cleared it.
    bool taken = true;
    ASSERT_TRUE(give_name(stream, name.c_str(), &taken));
    EXPECT_FALSE(taken);
    // The stream stays usable after the naming, and what was written before it is still in the
    // file.
    EXPECT_TRUE(sync_stream(stream));
    std::fclose(stream);
    EXPECT_EQ(read_all(name), "new archive");

    // Closed before it got its name, it is gone.
    const std::string other = scratch.path("ziGHIJKL");
    stream = create_unnamed_beside(other.c_str());
    ASSERT_NE(stream, nullptr);
    std::fputs("lost", stream);
    std::fclose(stream);
    EXPECT_TRUE(name_is_free(other.c_str()));
}

TEST(WindowsTemporaryFile, ExclusiveCreationRefusesATakenName) {
    Scratch scratch;
    scratch.write("taken", "old");
    // Starts as false, so that the call has to set it: a null result alone would not tell a taken
    // name from another failure.
    bool taken = false;
    EXPECT_EQ(create_exclusive(scratch.path("taken").c_str(), &taken), nullptr);
    EXPECT_TRUE(taken);
    // The refusal comes before anything is truncated.
    EXPECT_EQ(read_all(scratch.path("taken")), "old");
}

TEST(WindowsReplacement, RenameReplacesTheArchiveOrLeavesBoth) {
    Scratch scratch;
    scratch.write("arc.zip", "old archive");
    scratch.write("ziNEWNEW", "new archive");
    // Held open by a program that does not share it for deletion, the archive
    // cannot be replaced: both files stay as they were.
    std::FILE* holder = _wfopen(windows::wide(scratch.path("arc.zip")).c_str(), L"rb");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(rename_file(scratch.path("ziNEWNEW").c_str(), scratch.path("arc.zip").c_str()),
              RenameResult::Failed);
    // The same error that a sharing violation is given elsewhere, read before another call can
    // change errno.
    EXPECT_EQ(errno, EACCES);
    std::fclose(holder);
    EXPECT_EQ(read_all(scratch.path("arc.zip")), "old archive");
    // The same call succeeds once the holder is gone, which also shows that the failed attempt
    // left the new file under its own name.
    EXPECT_EQ(rename_file(scratch.path("ziNEWNEW").c_str(), scratch.path("arc.zip").c_str()),
              RenameResult::Ok);
    EXPECT_EQ(read_all(scratch.path("arc.zip")), "new archive");
    EXPECT_TRUE(name_is_free(scratch.path("ziNEWNEW").c_str()));
}

TEST(WindowsReplacement, RenameToAFreeNameNeverReplaces) {
    Scratch scratch;
    scratch.write("from", "new");
    scratch.write("taken", "old");
    EXPECT_FALSE(rename_to_free_name(scratch.path("from").c_str(), scratch.path("taken").c_str()));
    EXPECT_EQ(read_all(scratch.path("taken")), "old");
    // Works only if the refused rename before it left "from" in place.
    EXPECT_TRUE(rename_to_free_name(scratch.path("from").c_str(), scratch.path("free").c_str()));
    EXPECT_EQ(read_all(scratch.path("free")), "new");
    EXPECT_TRUE(name_is_free(scratch.path("from").c_str()));
    std::string target;
    EXPECT_EQ(symbolic_link_target(scratch.path("free").c_str(), &target), LinkTarget::NoLink);
}

TEST(WindowsInterrupts, BoundedWriteGivesUpOnAPipeNobodyReads) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
    // Filled from another thread until it blocks, then left full.
    HANDLE filler = CreateThread(
        nullptr, 0,
        [](void* end) -> DWORD {
            // Static, so the block is zeroed and takes nothing from the thread's stack; its
            // contents do not matter.
            static char block[4096];
            DWORD written;
            // Ends when a write fails, which the cleanup at the end of the test brings about.
            while (WriteFile(static_cast<HANDLE>(end), block, sizeof block, &written, nullptr)) {
            }
            return 0;
        },
        write_end, 0, nullptr);
    // Time for the filler to fill the pipe and block in WriteFile.
    Sleep(200);
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, write_end);
    const ULONGLONG started = GetTickCount64();
    write_stderr_bounded("line\n", 5);
    write_stderr_bounded("more\n", 5);  // given up at once: the first did not go in
    const ULONGLONG waited = GetTickCount64() - started;
    // Put back before the expectation, so that nothing later writes its errors into the full pipe.
    SetStdHandle(STD_ERROR_HANDLE, saved);
    EXPECT_LT(waited, 5000u);  // a hang fails, not a slow machine
    // Cancelling frees a write that is blocked now. Closing the read end makes further writes fail
    // too, so the loop ends even if the filler was between two writes. The write end is closed
    // last because the filler uses it until it has ended.
    CancelSynchronousIo(filler);
    CloseHandle(read_end);
    WaitForSingleObject(filler, 5000);
    CloseHandle(filler);
    CloseHandle(write_end);
}

TEST(WindowsReplacement, ReservingSpaceLeavesSizeAndContents) {
    Scratch scratch;
    scratch.write("arc.zip", "old archive");
    std::FILE* stream = open_for_overwrite(scratch.path("arc.zip").c_str());
    ASSERT_NE(stream, nullptr);
    // Other results pass, since not every file system can reserve space; what matters is that a
    // megabyte is not reported as lacking room and that the size stays at 11 bytes.
    EXPECT_NE(reserve_space(stream, 1 << 20), Reservation::NoRoom);
    FileStatus status;
    ASSERT_TRUE(status_of(scratch.path("arc.zip").c_str(), &status));
    EXPECT_EQ(status.size, 11);
    std::FILE* from = open_stream(scratch.path("arc.zip").c_str(), "rb");
    EXPECT_FALSE(share_contents(stream, from));  // no block sharing: the copy does it
    std::fclose(from);
    // Cuts "old archive" to its first three bytes, through the stream opened for overwriting.
    ASSERT_TRUE(set_file_size(stream, 3));
    std::fclose(stream);
    EXPECT_EQ(read_all(scratch.path("arc.zip")), "old");
}

TEST(WindowsStreams, PositionsPast4GiB) {
    Scratch scratch;
    std::FILE* stream = open_stream(scratch.path("sparse").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    // 5368709127 needs more than 32 bits; cut to 32 it would come back as 1073741831, so a narrow
    // offset on the way shows in the comparison. Nothing is written, so no disk space is needed.
    const std::int64_t beyond = (std::int64_t{5} << 30) + 7;
    ASSERT_TRUE(seek_stream(stream, beyond, SEEK_SET));
    EXPECT_EQ(stream_position(stream), beyond);
    std::fclose(stream);
}

// The handler ends the run; this one records what it was given.
int signal_seen = 0;
// Comes back to its caller, so that on_console_event can return and its result be checked too.
void record_signal(int signal_number) {
    signal_seen = signal_number;
}

TEST(WindowsInterrupts, ConsoleEventsBecomeTheSignalsAndWaitForAHold) {
    install_interrupt_handlers(record_signal);
    // Wine delivers SIGINT as Ctrl-C (the end-to-end suite shows it) but has no
    // console to close: the events are handed to the handler here directly.
    const std::pair<DWORD, int> cases[] = {{CTRL_C_EVENT, SIGINT},
                                           {CTRL_BREAK_EVENT, SIGINT},
                                           {CTRL_CLOSE_EVENT, SIGTERM},
                                           {CTRL_LOGOFF_EVENT, SIGTERM},
                                           {CTRL_SHUTDOWN_EVENT, SIGTERM}};
    for (auto [event, expected] : cases) {
        signal_seen = 0;
        EXPECT_TRUE(windows::on_console_event(event));
        EXPECT_EQ(signal_seen, expected) << event;
    }
    // Held, an event waits on its own thread until the hold ends.
    signal_seen = 0;
    // Holds are counted: after two of them, the first release must leave the event waiting, and
    // the second lets it through.
    hold_interrupts();
    hold_interrupts();
    HANDLE event_thread = CreateThread(
        nullptr, 0, [](void*) -> DWORD { return windows::on_console_event(CTRL_C_EVENT) ? 0 : 1; },
        nullptr, 0, nullptr);
    // Running into the time limit is the wanted result here: the thread is still inside
    // on_console_event.
    EXPECT_EQ(WaitForSingleObject(event_thread, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    release_interrupts();
    EXPECT_EQ(WaitForSingleObject(event_thread, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(signal_seen, 0);
    release_interrupts();
    release_interrupts();  // one too many does nothing
    // Waiting for the thread's end also makes it sound to read signal_seen, a plain int that the
    // thread has written.
    EXPECT_EQ(WaitForSingleObject(event_thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event_thread);
    EXPECT_EQ(signal_seen, SIGINT);
    // Takes the handler off again, so that a Ctrl-C during later tests is not merely recorded.
    SetConsoleCtrlHandler(windows::on_console_event, FALSE);
}

TEST(WindowsTime, TimesBefore1970AreBefore1980) {
    std::tm local{};
    // One year before 1970 is the turn of 1968 to 1969, so tm_year is 68 or 69 in any time zone.
    // The call has to succeed and give a year below 80, the first that a DOS time can hold.
    ASSERT_TRUE(local_time(-86400 * 365, &local));
    EXPECT_LT(local.tm_year, 80);
    // The last moment of a signed 32-bit time, 19 January 2038 at 03:14:07 UTC, far enough from
    // the new year that the zone cannot change the year.
    ASSERT_TRUE(local_time(0x7FFFFFFF, &local));
    EXPECT_EQ(local.tm_year + 1900, 2038);
}

TEST(WindowsThreads, CpusAndMemory) {
    EXPECT_GE(usable_cpu_count(), 1u);
    EXPECT_GT(available_memory_bytes(), 0u);
}

// A thread started here runs its body, even while the interrupts are held, and
// the hold is the caller's as before.
TEST(WindowsThreads, StartedThreadsRunTheirBody) {
    for (bool held : {false, true}) {
        if (held) hold_interrupts();
        bool ran = false;
        // The join comes before ran is read and before it goes out of scope, as the body writes it
        // by reference.
        start_thread([&] { ran = true; }).join();
        EXPECT_TRUE(ran) << held;
        EXPECT_EQ(interrupts_held(), held);
        // Given back in each round that took it, or later tests would run with the interrupts
        // held.
        if (held) release_interrupts();
    }
}

}  // namespace
}  // namespace tavro::platform
