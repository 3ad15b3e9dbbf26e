// The background sync on POSIX: a thread of its own puts the new archive on the
// disk (sync_file_range, then fdatasync in rounds; fsync where neither exists)
// while the writer goes on, and start_writeback hands it the ranges the writer has
// finished.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

// Starts the write-back of a range without waiting for it; false where it did not
// start, or where the system has no such call (then only the rounds flush).
bool begin_write_back(int descriptor, std::uint64_t from, std::uint64_t length) {
#if TAVRO_HAVE_SYNC_FILE_RANGE
    return sync_file_range(descriptor, static_cast<off_t>(from), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0;
#else
    (void)descriptor;
    (void)from;
    (void)length;
    return false;
#endif
}

// Puts the file's data on the disk; fsync where there is no fdatasync.
bool sync_data(int descriptor) {
#if TAVRO_HAVE_FDATASYNC
    return fdatasync(descriptor) == 0;
#else
    return fsync(descriptor) == 0;
#endif
}

// The rounds of fdatasync on a thread of their own. Write-back alone leaves the data
// in the device's cache, which the final sync must then flush whole; a round flushes
// what was written so far while the caller goes on producing the rest. The thread
// also starts the write-back the caller asks for: handing the file system the range
// (allocating its blocks, submitting the writes) took a measurable share of the
// writer's time, which it need not wait for.
constexpr std::uint64_t background_round_bytes = 256 << 10;

class BackgroundSync {
public:
    explicit BackgroundSync(int descriptor) : descriptor_(descriptor) {}

    // Starts the thread, which never takes the interrupts (start_thread); false when
    // no thread could start.
    bool start() {
        try {
            thread_ = start_thread([this] { run_rounds(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        return thread_.joinable();
    }

    int descriptor() const { return descriptor_; }

    // Asks for the write-back of the file up to `end`, and for a round once
    // background_round_bytes more have had it started.
    void write_back_up_to(std::uint64_t end) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (end <= wanted_end_) return;
            wanted_end_ = end;
        }
        wake_.notify_one();
    }

    // Waits for the round in progress; the error number of the first round that
    // failed, 0 when none did.
    int stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        return error_;
    }

private:
    void run_rounds() {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t started = 0;       // the file's bytes whose write-back started
        std::uint64_t rounds_up_to = 0;  // where the last round was asked
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || wanted_end_ > started; });
            if (stopping_) return;
            const std::uint64_t end = wanted_end_;
            lock.unlock();
            // A head start that fails is no error of the run, and asks for no round;
            // without head starts every round flushes.
            const bool begun = begin_write_back(descriptor_, started, end - started) ||
                               !TAVRO_HAVE_SYNC_FILE_RANGE;
            started = end;
            int error = 0;
            if (begun && started >= rounds_up_to + background_round_bytes) {
                rounds_up_to = started;
                // EINVAL: the file system has no flush to wait for, which is not a failure.
                if (!sync_data(descriptor_) && errno != EINVAL) error = errno;
            }
            lock.lock();
            if (error_ == 0) error_ = error;
        }
    }

    const int descriptor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t wanted_end_ = 0;
    bool stopping_ = false;
    int error_ = 0;  // the first failed round's error; written by the thread, read after the join
    std::thread thread_;
};

BackgroundSync* background_sync = nullptr;

}  // namespace

std::uint64_t start_writeback(std::FILE* stream, std::uint64_t from) {
    const int descriptor = fileno(stream);
    const int saved = errno;
    const off_t end = lseek(descriptor, 0, SEEK_CUR);
    std::uint64_t started = from;
    if (end > 0 && static_cast<std::uint64_t>(end) > from) {
        if (background_sync != nullptr && background_sync->descriptor() == descriptor) {
            background_sync->write_back_up_to(static_cast<std::uint64_t>(end));
            started = static_cast<std::uint64_t>(end);
        } else if (begin_write_back(descriptor, from, static_cast<std::uint64_t>(end) - from)) {
            started = static_cast<std::uint64_t>(end);
        }
    }
    errno = saved;  // a head start that failed is no error of the run
    return started;
}

void sync_in_background(std::FILE* stream) {
    if (background_sync != nullptr) return;
    auto* sync = new (std::nothrow) BackgroundSync(fileno(stream));
    if (sync == nullptr) return;
    if (!sync->start()) {
        delete sync;
        return;
    }
    background_sync = sync;
}

bool end_background_sync() {
    if (background_sync == nullptr) return true;
    const int saved = errno;
    // A run ended by a signal in the middle of the join would leave the thread
    // finished but never joined; the join takes at most the round in progress.
    hold_interrupts();
    const int error = background_sync->stop();
    release_interrupts();
    delete background_sync;
    background_sync = nullptr;
    // The failed round's own error is the one to tell, not whatever came last.
    errno = error != 0 ? error : saved;
    return error == 0;
}

}  // namespace tavro::platform
