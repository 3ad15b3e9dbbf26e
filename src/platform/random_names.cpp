/*
 * Draws six letters and digits from one generator, seeded on the first call and carried on by
 * later ones; nothing here rules out a repeat.
 */
#include "platform/random_names.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "platform/platform.h"

namespace tavro::platform {

std::string random_name_characters() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    static std::mt19937_64 generator(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (current_process_number() << 32) ^ counter.fetch_add(1));
    // Both bounds are inclusive: 62 characters and the closing NUL make 63 bytes, so 61 is the
    // index of '9'.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string text(6, 'X');
    for (char& c : text) c = alphabet[pick(generator)];
    return text;
}

}  // namespace tavro::platform
