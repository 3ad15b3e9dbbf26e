// The coordinator of the parallel deflater: reads the input, hands segments to the
// workers, joins their parses, places the block ends as the one-thread run does,
// hands the blocks to the workers and writes their codes in order.
#include "compress/parallel_deflater.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <new>

#include "compress/block_placer.h"
#include "compress/crc32.h"
#include "compress/deflate_state.h"
#include "compress/input_stream.h"
#include "compress/parallel_jobs.h"
#include "compress/worker_pool.h"

namespace tavro::compress {
namespace {

// How far past its stop a segment's parse reads: the stop is at most a match's length
// minus one past the stop position, and the last slide before it, 65275 bytes or more
// into the window, fills the window to 98304 bytes past its old origin.
constexpr std::uint64_t parse_reach_bytes =
    (max_match - 1) + window_bytes + window_half_bytes - (slide_point + 1);
constexpr std::uint64_t parse_lookahead_bytes = 36 << 10;
static_assert(parse_reach_bytes == 33286 && parse_reach_bytes <= parse_lookahead_bytes);

// Counts what reaches the output.
struct CountingSink {
    OutputSink inner;
    std::uint64_t bytes = 0;
};
bool write_counted(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& sink = *static_cast<CountingSink*>(context);
    if (!sink.inner.write(sink.inner.context, bytes, length)) return false;
    sink.bytes += length;
    return true;
}

// Reads the stream from a position on, reading ahead as far as asked.
struct StreamReader {
    InputStream* stream;
    std::uint64_t at;
};
long read_stream_on(void* context, std::uint8_t* buffer, unsigned size) {
    auto& reader = *static_cast<StreamReader*>(context);
    reader.stream->fill_to(reader.at + size);
    const std::uint64_t n = std::min<std::uint64_t>(size, reader.stream->end() - reader.at);
    reader.stream->copy(reader.at, reader.at + n, buffer);
    reader.at += n;
    return static_cast<long>(n);
}

// The one-thread path's input, from what was read ahead on, summing its CRC.
struct BufferedReader {
    InputStream* stream;
    std::uint32_t crc = 0;
};
long read_buffered(void* context, std::uint8_t* buffer, unsigned size) {
    auto& reader = *static_cast<BufferedReader*>(context);
    const std::size_t n = reader.stream->read_front(buffer, size);
    reader.crc = crc32_update(reader.crc, buffer, n);
    return static_cast<long>(n);
}

}  // namespace

struct ParallelDeflater::Impl {
    unsigned threads;
    ParallelShape shape;
    ThreadStarter start_thread;
    WorkerPool pool;
    bool started = false;
    DeflateState* own_area = nullptr;    // for jobs the queue cannot take
    DeflateState* exact_area = nullptr;  // for the parses on the coordinator
    Deflater sequential;
    ChunkStore input_chunks;  // kept from one input for the next
    Counts counts;

    Impl(unsigned t, ParallelShape s, ThreadStarter starter)
        : threads(t), shape(s), start_thread(starter) {}
    ~Impl() {
        free_deflate_state(own_area);
        free_deflate_state(exact_area);
    }

    // Starts the workers once; false when none run.
    bool start_workers() {
        if (!started) {
            started = true;
            own_area = allocate_deflate_state();
            exact_area = allocate_deflate_state();
            if (own_area != nullptr && exact_area != nullptr) pool.start(threads, start_thread);
        }
        return own_area != nullptr && exact_area != nullptr && pool.size() != 0;
    }

    DeflateResult deflate(InputSource input, OutputSink output, const DeflateOptions& options);
};

namespace {

// One deflate on the parallel path.
class Run {
public:
    Run(ParallelDeflater::Impl& impl, InputStream& stream, OutputSink output,
        const DeflateOptions& options)
        : impl_(impl),
          stream_(stream),
          params_(level_table[options.level]),
          store_allowed_(options.store_allowed),
          sum_crc_(options.sum_crc),
          sink_{output} {
        bit_writer_start(writer_, {write_counted, &sink_}, out_buffer_, sizeof out_buffer_);
    }

    DeflateResult go();

private:
    std::uint64_t segment_start(std::uint64_t index);
    std::uint64_t segment_size_from(std::uint64_t start);
    std::uint64_t segment_bytes() const { return impl_.shape.segment_bytes; }
    std::shared_ptr<SegmentJob> make_segment(std::uint64_t index, const LoopState& entry,
                                             std::uint64_t window_origin, bool speculative,
                                             bool with_input = true);
    std::shared_ptr<SegmentJob> parse_exactly(std::uint64_t index, const SegmentJob& before);
    std::uint64_t choose_speculative_start(std::uint64_t index);
    std::uint64_t find_run_start(std::uint64_t position, std::uint8_t value);
    void create_next_segment();
    bool join_front();
    void hand_over_blocks();
    bool write_block(BlockJob& block);
    bool write_ready_blocks(std::size_t keep);
    std::uint64_t oldest_needed() const;
    bool steps();
    void pop_front();

    ParallelDeflater::Impl& impl_;
    InputStream& stream_;
    LevelParams params_;
    bool store_allowed_;
    bool sum_crc_;
    CountingSink sink_;
    BitWriter writer_{};
    std::uint8_t out_buffer_[1 << 16];

    struct InFlight {
        std::shared_ptr<SegmentJob> job;
        std::uint64_t index;
    };
    std::deque<InFlight> segments_;
    std::uint64_t next_index_ = 0;
    bool all_created_ = false;
    std::uint32_t front_from_ = 0;  // the front segment's first exact unit
    // The coordinator's engine: where it stopped in an exact parse, and its input.
    std::uint64_t exact_engine_stop_ = UINT64_MAX;
    StreamReader exact_reader_{};
    std::uint64_t phase_anchor_ = UINT64_MAX;        // a loop top after a full-length match
    std::vector<std::uint64_t> nominal_starts_{0};   // per segment, as far as sized
    std::vector<std::uint64_t> speculative_starts_;  // per segment
    struct KnownRun {
        std::uint64_t position = UINT64_MAX;  // looked back along from here
        std::uint64_t start = UINT64_MAX;
        std::uint8_t value = 0;
    } known_run_;

    BlockPlacer placer_;
    std::deque<std::unique_ptr<BlockJob>> blocks_;  // handed over, not yet written
    DeflateResult result_;
};

// A parse of segment `index` (its nominal range, [index, index + 1) segments) from
// entry.position in the lazy state `entry`, with the window at window_origin there.
std::shared_ptr<SegmentJob> Run::make_segment(std::uint64_t index, const LoopState& entry,
                                              std::uint64_t window_origin, bool speculative,
                                              bool with_input) {
    auto job = std::make_shared<SegmentJob>();
    const std::uint64_t start = entry.position;
    if (speculative_starts_.size() == index + 1) {
        speculative_starts_.push_back(choose_speculative_start(index + 1));
    }
    // The segments so far each have a start in memory, so their count fits a size_t.
    const std::uint64_t next_start = speculative_starts_[static_cast<std::size_t>(index + 1)];
    const std::uint64_t stop = next_start + impl_.shape.sync_bytes;
    const std::uint64_t needed = stop + parse_lookahead_bytes;
    stream_.fill_to(needed + 1);
    const bool last = stream_.ended() && stream_.end() <= needed;
    job->params = params_;
    job->start = start;
    job->entry = entry;
    job->window_origin = window_origin;
    const std::uint64_t input_end = last ? stream_.end() : needed;
    if (with_input) {
        stream_.pieces(window_origin, input_end, [&](const std::uint8_t* bytes, std::size_t n) {
            job->input.push_back({bytes, n});
        });
    }
    job->input_is_all = last;

    SegmentParse& parse = job->parse;
    const std::uint64_t parse_end = last ? input_end : stop + max_match;
    job->symbol_bytes = parse_end - start;
    if (speculative) parse.start_states_end = start + impl_.shape.sync_bytes;
    if (!last) {
        parse.stop = stop;
        parse.end_states_from = next_start;
    }
    // Each stretch of loop tops the parse records is sync_bytes long at most.
    parse.reserve_states(impl_.shape.sync_bytes);
    if (last) all_created_ = true;
    return job;
}

// The nominal start of segment `index`, the sizes up to it fixed the first time it
// is asked for.
std::uint64_t Run::segment_start(std::uint64_t index) {
    while (nominal_starts_.size() <= index) {
        const std::uint64_t start = nominal_starts_.back();
        nominal_starts_.push_back(start + segment_size_from(start));
    }
    // Below the vector's size after the loop, so the index fits a size_t.
    return nominal_starts_[static_cast<std::size_t>(index)];
}

// The size of the segment from `start`: the full one, but over the input's last
// stretch, which the input is read ahead to find, each segment takes its share of
// what is left, in multiples of 32 KiB, so that the workers' last parses end about
// together rather than up to a full segment's time apart. The first segments are
// full, so that nothing more is read before the first parses start.
std::uint64_t Run::segment_size_from(std::uint64_t start) {
    const std::uint64_t full = segment_bytes();
    const std::uint64_t workers = impl_.pool.size();
    const std::uint64_t stretch = workers * full;
    if (start < stretch) return full;
    stream_.fill_to(start + stretch + 1);
    if (stream_.end() > start + stretch || stream_.end() <= start) return full;
    const std::uint64_t share = (stream_.end() - start) / workers;
    return std::clamp<std::uint64_t>(share - share % window_half_bytes, window_half_bytes, full);
}

// Where the speculative parse of segment `index` starts: at its nominal start, or
// where the parse is likely to meet the exact one soon. Inside a run of one byte
// the parse is locked in full-length matches in a phase set where the run began,
// and meets a fresh parse only where the run ends, which is where it starts then;
// in a run that does not end soon, or in periodic data, it starts in the phase of
// the last exact parse that was locked in one.
std::uint64_t Run::choose_speculative_start(std::uint64_t index) {
    const std::uint64_t start = segment_start(index);
    // Within half a segment, so that it stays inside its segment, and close enough
    // that the window there starts 32 KiB before the segment.
    const std::uint64_t size = segment_start(index + 1) - start;
    const std::uint64_t look_ahead = std::min<std::uint64_t>(max_distance, size / 2);
    stream_.fill_to(start + look_ahead + 1);
    if (stream_.end() < start + look_ahead + 1) return start;
    // Only a run of one byte across the start needs the look-ahead's bytes.
    std::uint8_t across[2];
    stream_.copy(start - 1, start + 1, across);
    if (across[0] == across[1]) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(look_ahead));
        stream_.copy(start - 1, start - 1 + look_ahead, bytes.data());
        const auto change =
            std::adjacent_find(bytes.begin() + 1, bytes.end() - max_match, std::not_equal_to<>());
        if (change != bytes.end() - max_match) {
            return start + static_cast<std::uint64_t>(change - bytes.begin());
        }
        // The run goes on: where it began, the parse took one literal and then
        // full-length matches from the next byte on, unless the byte occurred
        // shortly before.
        const std::uint64_t run_start = find_run_start(start, bytes[0]);
        if (run_start != UINT64_MAX) {
            // Position 0 is never a source, so a run from the input's start takes
            // one literal more.
            const std::uint64_t locked = run_start == 0 ? 2 : run_start + 1;
            return start + (max_match - (start - locked) % max_match) % max_match;
        }
    }
    if (phase_anchor_ != UINT64_MAX) {
        return start + (max_match - (start - phase_anchor_) % max_match) % max_match;
    }
    return start;
}

// The start of the run of `value` that holds `position`, or UINT64_MAX where it
// began before the input held; a run followed from one segment to the next is
// looked back along only once.
std::uint64_t Run::find_run_start(std::uint64_t position, std::uint8_t value) {
    const bool same_run = known_run_.value == value && known_run_.position < position &&
                          known_run_.position != UINT64_MAX;
    const std::uint64_t floor = same_run ? known_run_.position : 0;
    std::uint64_t start = stream_.run_start(position, floor);
    if (same_run && start == UINT64_MAX) start = known_run_.start;
    known_run_ = {position, start, value};
    return start;
}

void Run::create_next_segment() {
    const std::uint64_t index = next_index_++;
    LoopState fresh;
    if (index == 0) speculative_starts_.push_back(0);
    const std::uint64_t start = segment_start(index);
    fresh.position = speculative_starts_[static_cast<std::size_t>(index)];
    std::shared_ptr<SegmentJob> job =
        make_segment(index, fresh, index == 0 ? 0 : start - window_half_bytes, index != 0);
    // Each segment's job sums the CRC of its own part of the input.
    if (sum_crc_) {
        job->crc_from = start;
        job->crc_to = job->input_is_all ? stream_.end() : segment_start(index + 1);
    }
    segments_.push_back({job, index});
    impl_.pool.submit(*job, *impl_.own_area);
    ++impl_.counts.segments;
}

// Done with the front segment: its CRC joins the input's.
void Run::pop_front() {
    const SegmentJob& job = *segments_.front().job;
    result_.crc = crc32_combine(result_.crc, job.crc, job.crc_to - job.crc_from);
    segments_.pop_front();
}

// Joins the front segment's exact parse to the next one where they meet, or parses
// the next one again from the exact state where they do not.
bool Run::join_front() {
    InFlight front = segments_.front();
    impl_.pool.wait(*front.job);
    if (!front.job->ok) return false;
    SegmentParse& parse = front.job->parse;
    if (parse.reached_end) {
        placer_.input_end = stream_.end();
        placer_.take(front.job, front_from_, parse.unit_count(), true);
        placer_.finish();
        pop_front();
        return true;
    }
    InFlight& next = segments_[1];
    impl_.pool.wait(*next.job);
    if (!next.job->ok) return false;
    if (stream_.ended()) placer_.input_end = stream_.end();

    const std::vector<LoopState>& ours = parse.end_states;
    const std::vector<LoopState>& theirs = next.job->parse.start_states;
    auto mine = ours.begin();
    for (const LoopState& state : theirs) {
        while (mine != ours.end() && mine->position < state.position) ++mine;
        if (mine == ours.end()) break;
        if (mine->same_parse(state)) {
            placer_.take(front.job, front_from_, mine->symbol_units);
            front_from_ = state.symbol_units;
            pop_front();
            return true;
        }
    }
    // They never met: the next segment is parsed again from where this one stopped,
    // here, since everything after waits for it.
    placer_.take(front.job, front_from_, parse.unit_count());
    std::shared_ptr<SegmentJob> again = parse_exactly(next.index, *front.job);
    if (!again) return false;
    front_from_ = 0;
    again->crc_from = next.job->crc_from;
    again->crc_to = next.job->crc_to;
    again->crc = next.job->crc;
    next.job = again;
    pop_front();
    return true;
}

// Parses segment `index` from where `before` stopped, on the coordinator's own
// engine, which goes on without rebuilding its chains when `before` was its own
// parse. Keeps the phase of a run locked in full-length matches, for the
// speculative parses to start in.
std::shared_ptr<SegmentJob> Run::parse_exactly(std::uint64_t index, const SegmentJob& before) {
    const SegmentParse& parse = before.parse;
    LoopState exact = parse.final_state;
    exact.symbol_units = 0;
    std::shared_ptr<SegmentJob> again =
        make_segment(index, exact, parse.final_window_origin, false, false);
    MatchEngine& engine = impl_.exact_area->engine;
    if (exact_engine_stop_ != exact.position) {
        exact_reader_ = {&stream_, parse.final_window_origin};
        if (!again->start_engine(engine, {read_stream_on, &exact_reader_})) return nullptr;
    }
    again->input_is_all = true;  // the reader above never ends short of the end
    impl_.pool.run_here_with(*again, [&] { again->parse_on(*impl_.exact_area); });
    ++impl_.counts.reparsed;
    if (!again->ok) return nullptr;
    exact_engine_stop_ = again->parse.reached_end ? UINT64_MAX : again->parse.final_state.position;

    // A full-length match taken at p leaves a loop top at p + 258 without a match
    // pending, and the next one, one further, with a full-length one pending.
    const std::vector<LoopState>& states = again->parse.end_states;
    for (std::size_t i = states.size(); i-- > 1;) {
        const LoopState& settled = states[i - 1];
        if (settled.prior_length == min_match - 1 && !settled.literal_pending &&
            states[i].position == settled.position + 1 && states[i].prior_length == max_match) {
            phase_anchor_ = settled.position;
            break;
        }
    }
    return again;
}

void Run::hand_over_blocks() {
    for (std::unique_ptr<BlockJob>& block : placer_.complete) {
        block->store_allowed = store_allowed_;
        // Ahead of the parses: the output waits for it, and it is short.
        impl_.pool.submit(*block, *impl_.own_area, true);
        blocks_.push_back(std::move(block));
        ++impl_.counts.blocks;
    }
    placer_.complete.clear();
}

bool Run::write_block(BlockJob& block) {
    BitWriter& w = writer_;
    switch (block.plan.kind) {
        case BlockKind::whole_input:
        case BlockKind::stored: {
            // A stored block is planned only with its input at hand; the whole-input
            // fallback may find it gone (an internal fault).
            if (!block.data_present) {
                result_.error = DeflateError::BlockVanished;
                return false;
            }
            std::vector<std::uint8_t> data(block.stored_len);
            stream_.copy(block.origin, block.origin + block.stored_len, data.data());
            const bool framed = block.plan.kind == BlockKind::stored;
            if (framed) put_bits(w, block.last ? 1 : 0, 3);
            copy_stored_block(w, data.data(), data.size(), framed);
            if (!framed) result_.stored = true;
            break;
        }
        case BlockKind::fixed:
        case BlockKind::dynamic:
            put_bit_string(w, block.codes.data(), block.bits);
            break;
    }
    if (block.first) result_.text = block.text_class == 1;
    if (block.last) align_to_byte(w);
    if (w.failed) {
        result_.error = DeflateError::WriteFailure;
        return false;
    }
    return true;
}

// Writes the blocks that are ready, in order, waiting while more than `keep` wait.
bool Run::write_ready_blocks(std::size_t keep) {
    while (!blocks_.empty()) {
        BlockJob& block = *blocks_.front();
        if (blocks_.size() > keep)
            impl_.pool.wait(block);
        else if (!impl_.pool.is_done(block))
            break;
        if (!block.ok) return false;
        if (!write_block(block)) return false;
        blocks_.pop_front();
    }
    return true;
}

// The input still needed: from the oldest block not written, the current block, or
// the window of the oldest segment not joined, whichever is first.
std::uint64_t Run::oldest_needed() const {
    std::uint64_t oldest = placer_.origin;
    if (!blocks_.empty()) oldest = std::min(oldest, blocks_.front()->origin);
    if (!segments_.empty()) oldest = std::min(oldest, segments_.front().job->window_origin);
    return oldest;
}

bool Run::steps() {
    // Twice as many as there are workers: a segment that takes long (a worker the
    // system has lent out, a stretch that is slow to parse) does not idle the rest,
    // nor does the coordinator while it joins a wave of segments that ended at once.
    const std::size_t max_segments = 2 * std::size_t{impl_.pool.size()} + 4;
    const std::size_t max_blocks = 4 * std::size_t{impl_.pool.size()} + 4;
    while (!segments_.empty() || !all_created_) {
        while (!all_created_ && segments_.size() < max_segments) create_next_segment();
        if (!join_front()) return false;
        hand_over_blocks();
        if (!write_ready_blocks(max_blocks)) return false;
        stream_.release_below(oldest_needed());
    }
    return write_ready_blocks(0);
}

DeflateResult Run::go() {
    result_.flag_bits = params_.flag_bits;
    bool ok = false;
    try {
        ok = steps();
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // The jobs point into this run: none may outlive it.
    impl_.pool.wait_idle();
    if (!ok && result_.error == DeflateError::None) result_.error = DeflateError::OutOfMemory;
    if (result_.error == DeflateError::None && stream_.read_failed()) {
        result_.error = DeflateError::ReadFailure;
    }
    result_.compressed_bytes = sink_.bytes;
    return result_;
}

}  // namespace

DeflateResult ParallelDeflater::Impl::deflate(InputSource input, OutputSink output,
                                              const DeflateOptions& options) {
    counts = {};
    const LevelParams& params = level_table[options.level];
    InputStream stream(input, input_chunks);
    // Short inputs, and the greedy levels, whose parse cannot be joined, take the
    // one-thread path, fed from what was read ahead.
    const std::uint64_t worth =
        2 * std::uint64_t{shape.segment_bytes} + shape.sync_bytes + parse_lookahead_bytes + 1;
    if (params.lazy) stream.fill_to(worth);
    if (!params.lazy || stream.end() < worth || !start_workers()) {
        BufferedReader reader{&stream};
        DeflateResult result = sequential.deflate({read_buffered, &reader}, output, options);
        if (result.error == DeflateError::None && stream.read_failed()) {
            result.error = DeflateError::ReadFailure;
        }
        if (options.sum_crc) result.crc = reader.crc;
        return result;
    }
    auto run = std::make_unique<Run>(*this, stream, output, options);
    return run->go();
}

ParallelDeflater::ParallelDeflater(unsigned threads, ParallelShape shape,
                                   ThreadStarter start_thread) noexcept
    : impl_(new (std::nothrow) Impl(threads, shape, start_thread)) {
    // Here rather than at the first input, on the thread that makes the deflater.
    if (impl_) impl_->start_workers();
}
ParallelDeflater::~ParallelDeflater() = default;

DeflateResult ParallelDeflater::deflate(InputSource input, OutputSink output,
                                        const DeflateOptions& options) noexcept {
    if (!valid_level(options.level)) return DeflateResult{DeflateError::BadLevel};
    if (!impl_) return DeflateResult{DeflateError::OutOfMemory};
    try {
        return impl_->deflate(input, output, options);
    } catch (const std::bad_alloc&) {
        impl_->pool.wait_idle();
        return DeflateResult{DeflateError::OutOfMemory};
    }
}

ParallelDeflater::Counts ParallelDeflater::last_counts() const noexcept {
    return impl_ ? impl_->counts : Counts{};
}

}  // namespace tavro::compress
