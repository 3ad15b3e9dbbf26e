#pragma once
// How the parallel deflater gets its threads. The codec knows nothing of the
// system it runs on, as it knows nothing of where its input and output go: the
// caller may hand it a function that starts threads its own way (the program
// starts every thread with the interrupts blocked), and tests take plain ones.
#include <functional>
#include <thread>
#include <utility>

namespace tavro::compress {

// Starts a thread running `body`; throws what std::thread's constructor throws
// (std::system_error, std::bad_alloc) when none can start.
using ThreadStarter = std::thread (*)(std::function<void()> body);

inline std::thread start_plain_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

}  // namespace tavro::compress
