// The background sync's thread, and the hand-over of the ranges the writer has
// finished.
#include "archive/background_sync.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "compress/watched_value.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

constexpr std::uint64_t background_round_bytes = 256 << 10;

class BackgroundSync {
public:
    BackgroundSync(std::FILE* stream, int file) : stream_(stream), file_(file) {}

    // Starts the thread, which never takes the interrupts (start_thread); false when
    // no thread could start.
    bool start() {
        try {
            thread_ = platform::start_thread([this] { run_rounds(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        return thread_.joinable();
    }

    std::FILE* stream() const { return stream_; }
    int file() const { return file_; }

    // Asks for the write-back of the file up to `end`, and for a round once
    // background_round_bytes more have had it started.
    void write_back_up_to(std::uint64_t end) {
        wanted_end_.change([end](std::uint64_t& wanted) { wanted = std::max(wanted, end); });
    }

    // Waits for the round in progress; the error number of the first round that
    // failed, 0 when none did.
    int stop() {
        wanted_end_.set(stop_now);
        thread_.join();
        return error_;
    }

private:
    // The wanted end that stops the thread: no file reaches it.
    static constexpr std::uint64_t stop_now = ~std::uint64_t{0};

    void run_rounds() {
        std::uint64_t started = 0;       // the file's bytes whose write-back started
        std::uint64_t rounds_up_to = 0;  // where the last round was asked
        for (;;) {
            const std::uint64_t end =
                wanted_end_.wait_until([&](std::uint64_t wanted) { return wanted > started; });
            if (end == stop_now) return;
            // A head start that fails asks for no round.
            const bool begun = platform::write_back_for_round(file_, started, end - started);
            started = end;
            if (begun && started >= rounds_up_to + background_round_bytes) {
                rounds_up_to = started;
                const int error = platform::sync_file_data(file_);
                if (error_ == 0) error_ = error;
            }
        }
    }

    std::FILE* const stream_;
    const int file_;
    // How far the writer wants the write-back started; the thread waits on it.
    compress::WatchedValue<std::uint64_t> wanted_end_;
    int error_ = 0;  // the first failed round's error; the thread's, read after the join
    std::thread thread_;
};

BackgroundSync* background_sync = nullptr;

}  // namespace

std::uint64_t start_writeback(std::FILE* stream, std::uint64_t from) {
    if (background_sync == nullptr || background_sync->stream() != stream) {
        return platform::start_writeback(stream, from);
    }
    const std::uint64_t end = platform::written_end(background_sync->file());
    if (end <= from) return from;
    background_sync->write_back_up_to(end);
    return end;
}

void sync_in_background(std::FILE* stream) {
    if (background_sync != nullptr) return;
    const int file = platform::background_sync_file(stream);
    if (file < 0) return;
    auto* sync = new (std::nothrow) BackgroundSync(stream, file);
    if (sync == nullptr) return;
    if (!sync->start()) {
        delete sync;
        return;
    }
    background_sync = sync;
}

bool end_background_sync() {
    if (background_sync == nullptr) return true;
    const int saved = platform::last_error_number();
    // A run ended by a signal in the middle of the join would leave the thread
    // finished but never joined; the join takes at most the round in progress.
    platform::hold_interrupts();
    const int error = background_sync->stop();
    platform::release_interrupts();
    delete background_sync;
    background_sync = nullptr;
    // The failed round's own error is the one to tell, not whatever came last.
    platform::set_last_error_number(error != 0 ? error : saved);
    return error == 0;
}

}  // namespace tavro::archive
