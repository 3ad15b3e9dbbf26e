// The progress drawn on a terminal, on a stream standing in for it and with a clock
// the test moves: when it is drawn, what it says, and that the screen keeps the
// designed text once it is erased.
#include "driver/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tavro::driver {
namespace {

std::uint64_t test_time_ms = 0;
std::uint64_t test_clock() {
    return test_time_ms;
}

// What a terminal `columns` wide shows after the bytes: printable bytes overwrite
// and wrap, "\r", "\b", "\n" and "ESC [ K" move and erase.
std::vector<std::string> screen_of(const std::string& bytes, std::size_t columns) {
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else if (c == '\n') {
            rows.emplace_back();
            ++row;
            column = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            if (rows[row].size() > column) rows[row].resize(column);
            i += 2;
        } else {
            if (column == columns) {
                rows.emplace_back();
                ++row;
                column = 0;
            }
            if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
            rows[row][column++] = c;
        }
    }
    return rows;
}

class ProgressTest : public testing::Test {
protected:
    void SetUp() override {
        terminal_.reset(std::tmpfile());
        ASSERT_NE(terminal_, nullptr);
        test_time_ms = 0;
        draw_progress_on(terminal_.get(), 80, test_clock);
    }
    void TearDown() override { draw_progress_on(nullptr, 0, test_clock); }

    void say(const std::string& text) {
        std::fputs(text.c_str(), terminal_.get());
        std::fflush(terminal_.get());
    }
    std::string written() {
        std::fflush(terminal_.get());
        std::rewind(terminal_.get());
        std::string bytes;
        for (int c; (c = std::fgetc(terminal_.get())) != EOF;)
            bytes.push_back(static_cast<char>(c));
        return bytes;
    }

    // An entry streamed with its line begun: reads of `step` bytes, one every 100 ms
    // from the start, until `size` bytes are read; then its line is completed.
    void stream_entry(const std::string& name, std::int64_t size, std::uint64_t read_size,
                      std::uint64_t step) {
        say("  adding: " + name);
        const archive::ProgressWatch* watch = watch_entry("  adding: ", name);
        ASSERT_NE(watch, nullptr);
        watch->data_begins(watch->context, size);
        for (std::uint64_t read = step; read <= read_size; read += step) {
            test_time_ms += 100;
            watch->input_read(watch->context, read);
        }
        watch->data_written(watch->context);
        say(" (deflated 71%)\n");
    }

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> terminal_;
};

TEST_F(ProgressTest, EntryIsDrawnAfterAQuietSecondFiveTimesASecondAndErased) {
    // 25 reads of 1 MB over 2.5 s: drawings at 1.0, 1.2, ..., 2.4 s.
    stream_entry("big.img", 25000000, 25000000, 1000000);
    const std::string bytes = written();
    const std::string first = "  adding: big.img  40%  10.0 MB/s\x1b[K";
    ASSERT_EQ(bytes.substr(0, first.size()), first) << bytes;
    const std::string back(16, '\b');
    const std::string rest = bytes.substr(first.size());
    EXPECT_EQ(rest, back + "  48%  10.0 MB/s\x1b[K" + back + "  56%  10.0 MB/s\x1b[K" + back +
                        "  64%  10.0 MB/s\x1b[K" + back + "  72%  10.0 MB/s\x1b[K" + back +
                        "  80%  10.0 MB/s\x1b[K" + back + "  88%  10.0 MB/s\x1b[K" + back +
                        "  96%  10.0 MB/s\x1b[K" + back + "\x1b[K (deflated 71%)\n");
    EXPECT_EQ(screen_of(bytes, 80),
              (std::vector<std::string>{"  adding: big.img (deflated 71%)", ""}));
}

TEST_F(ProgressTest, InputOfUnknownSizeShowsTheBytesRead) {
    stream_entry("-", -1, 1500000, 100000);  // 15 reads over 1.5 s
    const std::string bytes = written();
    EXPECT_NE(bytes.find("adding: -  1.0 MB  1.0 MB/s\x1b[K"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("  1.4 MB  1.0 MB/s\x1b[K"), std::string::npos) << bytes;
    EXPECT_EQ(screen_of(bytes, 80), (std::vector<std::string>{"  adding: - (deflated 71%)", ""}));
}

TEST_F(ProgressTest, EntryDoneWithinASecondDrawsNothing) {
    stream_entry("quick.bin", 9000000, 9000000, 1000000);  // done at 0.9 s
    EXPECT_EQ(written(), "  adding: quick.bin (deflated 71%)\n");
}

TEST_F(ProgressTest, DrawsOnlyWhereTheTextEndsOnItsOwnRow) {
    // The text takes at most 16 columns ("  40%  10.0 MB/s") after the line's end.
    const struct {
        const char* what;
        std::string name;
        bool drawn;
    } cases[] = {
        {"short name", "a.bin", true},
        {"line ends at column 63: the text fits", std::string(53, 'n'), true},
        {"line ends at column 64: it would reach the last column", std::string(54, 'n'), false},
        {"a wrapped ASCII line ends where its length says", std::string(80, 'n'), true},
        {"a control character hides where the line ends", "tab\there", false},
        {"bytes outside ASCII take at most a column each", "caf\xc3\xa9.bin", true},
        {"... and do not tell where a wrapped line ends", std::string(80, '\xc3'), false},
    };
    for (const auto& c : cases) {
        SetUp();
        stream_entry(c.name, 25000000, 12000000, 1000000);
        EXPECT_EQ(written().find("MB/s") != std::string::npos, c.drawn) << c.what;
        TearDown();
    }
}

TEST_F(ProgressTest, LongCopyOfOldEntriesHasALineOfItsOwnUntilTheNextLine) {
    ArchiveState state;
    for (const std::uint64_t size : {700000000, 900000000, 400000000, 5, 5}) {
        state.entries.push_back(std::make_unique<ArchiveEntry>());
        state.entries.back()->compressed_size = size;
    }
    state.entries[3]->mark = 1;  // packed again: the stretch before it ends there
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        old_entry_next(state, i);
        if (state.entries[i]->mark == 1) {
            say("updating: x (stored 0%)\n");
            continue;
        }
        test_time_ms += 600;
        old_entry_copied(*state.entries[i]);
        old_bytes_copied(state.entries[i]->compressed_size);
    }
    erase_progress();
    // Drawn after the second copy (1.2 s), not after the stretch's last one, and
    // never for the stretch of one entry after the updated one (0.6 s).
    const std::string bytes = written();
    EXPECT_EQ(bytes, "copying 3 entries (1600 of 2000 MB)\x1b[K\r\x1b[Kupdating: x (stored 0%)\n");
    EXPECT_EQ(screen_of(bytes, 80), (std::vector<std::string>{"updating: x (stored 0%)", ""}));
}

TEST_F(ProgressTest, NothingIsDrawnOffATerminal) {
    draw_progress_on(nullptr, 0, test_clock);
    EXPECT_EQ(watch_entry("  adding: ", "big.img"), nullptr);
    ArchiveState state;
    state.entries.push_back(std::make_unique<ArchiveEntry>());
    old_entry_next(state, 0);
    test_time_ms += 5000;
    old_entry_copied(*state.entries[0]);
    old_bytes_copied(1000000);
    erase_progress();
    EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace tavro::driver
