// Compresses the same inputs with our deflater and with zlib's deflate at level 6
// (raw, windowBits -15, memLevel 8) in one run, checks both round trips, and prints
// per input the speed of each, the speed ratio ours/zlib and the size ratio ours/zlib.
//
// Inputs, found on any Debian machine that can build the benchmark:
//  - text: the files under the newest /usr/include/c++/<version> concatenated in
//    sorted path order (/usr/include when there is none);
//  - binary: the cc1plus of the newest GCC under /usr/lib/gcc/<triplet>/<version>;
//    without GCC, 32 MiB of generated records that compress like object code;
//  - random: 16 MiB of a fixed-seed pseudo-random stream (incompressible).
// The name printed says which was used. Each is timed as the best of a few runs.
// Our side runs as the packer runs it: deflate_file reading a descriptor through
// read_input (CRC included) and writing a repositionable stream (a memory stream
// with the archive stream's 16 KiB buffer).
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/packer.h"
#include "archive/records.h"
#include "compress/crc32_paths.h"
#include "driver/errors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int runs = 5;

Bytes read_file(const std::filesystem::path& path) {
    Bytes bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    std::uint8_t chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

Bytes concatenated_tree(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    Bytes all;
    for (const auto& f : files) {
        const Bytes b = read_file(f);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

Bytes pseudo_random(std::size_t n) {
    std::mt19937_64 rng(20240601);
    Bytes b(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
}

// Little-endian records with small counters, repeated tags and a few random bytes.
Bytes object_code_like(std::size_t n) {
    std::mt19937 rng(20240602);
    Bytes b;
    b.reserve(n + 16);
    std::uint32_t counter = 0;
    while (b.size() < n) {
        counter += 1 + rng() % 3;
        const std::uint32_t tag = 0x00401000 + (rng() % 8) * 16;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
        for (unsigned i = rng() % 4; i != 0; --i) b.push_back(static_cast<std::uint8_t>(rng()));
    }
    b.resize(n);
    return b;
}

// The numbers of a version name: "12.2.0" gives 12, 2, 0; empty when the name does
// not start with a digit.
std::vector<int> version_of(const std::string& name) {
    std::vector<int> version;
    if (name.empty() || name[0] < '0' || name[0] > '9') return version;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t end = i;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        version.push_back(end > i ? std::stoi(name.substr(i, end - i)) : 0);
        i = end + 1;
    }
    return version;
}

// The entry of dir whose name is the highest version ("12" above "9") and that
// holds `inside` when that is given; an empty path when there is none.
std::filesystem::path newest_version(const std::filesystem::path& dir,
                                     const std::string& inside = "") {
    std::filesystem::path best;
    std::vector<int> best_version;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::vector<int> version = version_of(e.path().filename().string());
        if (version.empty() || (!inside.empty() && !std::filesystem::exists(e.path() / inside))) {
            continue;
        }
        if (best.empty() || version > best_version) {
            best = e.path();
            best_version = version;
        }
    }
    return best;
}

struct Input {
    std::string name;
    Bytes bytes;
};

Input text_input() {
    std::filesystem::path root = newest_version("/usr/include/c++");
    if (root.empty()) root = "/usr/include";
    return {"text (" + root.string() + ")", concatenated_tree(root)};
}

Input binary_input() {
    std::filesystem::path best;
    std::error_code ec;
    for (const auto& triplet : std::filesystem::directory_iterator("/usr/lib/gcc", ec)) {
        const std::filesystem::path found = newest_version(triplet.path(), "cc1plus");
        if (found.empty()) continue;
        if (best.empty() || version_of(found.filename().string()) >
                                version_of(best.parent_path().filename().string())) {
            best = found / "cc1plus";
        }
    }
    if (!best.empty()) return {"binary (" + best.string() + ")", read_file(best)};
    return {"binary (32 MiB generated)", object_code_like(32u << 20)};
}

Bytes inflate_raw(const Bytes& stream, std::size_t expected) {
    Bytes out(expected + 1);
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    inflateEnd(&z);
    return out;
}

struct Timed {
    Bytes stream;
    double seconds = 1e30;
};

Timed ours(const Bytes& input) {
    using namespace tavro::archive;
    // The input is read from a file through a descriptor, as the packer reads it.
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    Timed best;
    for (int r = 0; r < runs; ++r) {
        lseek(fileno(in), 0, SEEK_SET);
        // A repositionable memory stream over a buffer made ready beforehand, as
        // zlib's output buffer is.
        Bytes memory(input.size() + input.size() / 16 + 1024);
        std::FILE* out = fmemopen(memory.data(), memory.size(), "w");
        std::setvbuf(out, nullptr, _IOFBF, 16384);  // the archive stream's buffer size
        std::fputc('H', out);                       // the local header in front of the data
        InputState input_state;
        input_state.input_handle = fileno(in);
        tavro::ArchiveEntry entry;
        entry.internal_attributes = 0xFFFF;
        std::uint16_t method = 8;
        std::uint64_t compressed = 0;
        const auto start = Clock::now();
        tavro::RunEnding ending;
        if (deflate_file(entry, input_state, out, method, compressed, ending) != tavro::Ok) {
            std::fprintf(stderr, "deflate_file failed\n");
        }
        std::fflush(out);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long size = std::ftell(out);
        std::fclose(out);
        if (seconds < best.seconds) {
            best.seconds = seconds;
            best.stream.assign(memory.begin() + 1, memory.begin() + size);
        }
        if (method != 8) std::fprintf(stderr, "unexpected store fallback\n");
    }
    std::fclose(in);
    return best;
}

Timed zlib(const Bytes& input) {
    Timed best;
    for (int r = 0; r < runs; ++r) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        Bytes out(deflateBound(&z, static_cast<uLong>(input.size())));
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const auto start = Clock::now();
        deflate(&z, Z_FINISH);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        out.resize(z.total_out);
        deflateEnd(&z);
        if (seconds < best.seconds) best = Timed{std::move(out), seconds};
    }
    return best;
}

// The best of a few runs of a CRC path over the input in 64 KiB calls, as the
// packer reads it; the value, so that the paths can be seen to agree.
template <typename Fold>
std::pair<double, std::uint32_t> time_crc(const Bytes& input, Fold fold) {
    double best = 1e30;
    std::uint32_t reg = 0;
    for (int r = 0; r < runs; ++r) {
        reg = ~0u;
        const auto start = Clock::now();
        for (std::size_t done = 0; done < input.size(); done += 65536) {
            reg = fold(reg, input.data() + done, std::min<std::size_t>(65536, input.size() - done));
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return {best, ~reg};
}

void report_crc(const Input& input) {
    using namespace tavro::compress;
    const double mb = static_cast<double>(input.bytes.size()) / 1e6;
    const auto table = time_crc(input.bytes, crc32_table_fold);
    std::printf("CRC-32 over %s: table %.0f MB/s", input.name.c_str(), mb / table.first);
    if (crc32_clmul_supported()) {
        const auto clmul =
            time_crc(input.bytes, [](std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
                return n >= clmul_min_bytes ? crc32_clmul_fold(reg, p, n)
                                            : crc32_table_fold(reg, p, n);
            });
        std::printf(", carry-less multiply %.0f MB/s%s", mb / clmul.first,
                    clmul.second == table.second ? "" : "  VALUES DIFFER");
    }
    std::printf("\n");
}

}  // namespace

int main() {
    std::vector<Input> inputs;
    inputs.push_back(text_input());
    inputs.push_back(binary_input());
    inputs.push_back({"random (16 MiB)", pseudo_random(16u << 20)});

    std::printf("%-44s %10s %10s %10s %8s %10s %10s %8s\n", "input", "bytes", "ours MB/s",
                "zlib MB/s", "speed", "ours size", "zlib size", "size");
    bool ok = true;
    for (const Input& input : inputs) {
        if (input.bytes.empty()) {
            std::printf("%-44s missing\n", input.name.c_str());
            ok = false;
            continue;
        }
        const Timed a = ours(input.bytes);
        const Timed b = zlib(input.bytes);
        const bool round_trip = inflate_raw(a.stream, input.bytes.size()) == input.bytes &&
                                inflate_raw(b.stream, input.bytes.size()) == input.bytes;
        const double mb = static_cast<double>(input.bytes.size()) / 1e6;
        std::printf("%-44s %10zu %10.1f %10.1f %7.2fx %10zu %10zu %7.4f%s\n", input.name.c_str(),
                    input.bytes.size(), mb / a.seconds, mb / b.seconds, b.seconds / a.seconds,
                    a.stream.size(), b.stream.size(),
                    static_cast<double>(a.stream.size()) / static_cast<double>(b.stream.size()),
                    round_trip ? "" : "  ROUND TRIP FAILED");
        ok = ok && round_trip;
    }
    if (!inputs[0].bytes.empty()) report_crc(inputs[0]);
    return ok ? 0 : 1;
}
