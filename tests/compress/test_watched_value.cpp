// The waits and wake-ups of a watched value: a waiter sleeps until its condition
// holds and is woken for it alone, a wake-up reaches its own group and no other,
// and the wake-ups a hold asks for go out before it sleeps. Nothing here sleeps
// for a time: a thread that must wait first is seen waiting (waiting()), and a
// waiter counts the times it asks its condition on its own thread, which is once
// at the start and once after every wake-up.
#include "compress/watched_value.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavro::compress {
namespace {

template <typename Watched>
void until_waiting(Watched& watched, unsigned count, unsigned group = 0) {
    while (watched.hold().waiting(group) != count) std::this_thread::yield();
}

TEST(WatchedValue, AWaiterWakesOnlyOnceItsConditionHolds) {
    WatchedValue<int> value(0);
    EXPECT_EQ(value.wait_until([](int v) { return v == 0; }), 0);  // holds: no wait
    int asks = 0;
    int seen = -1;
    std::thread waiter([&] {
        const auto me = std::this_thread::get_id();
        seen = value.wait_until([&](int v) {
            if (std::this_thread::get_id() == me) ++asks;
            return v >= 3;
        });
    });
    until_waiting(value, 1);
    value.change([](int& v) { v += 1; });
    value.change([](int& v) { v += 1; });
    value.set(3);
    waiter.join();
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(asks, 2);  // at the start, and woken at 3 only
    EXPECT_EQ(value.hold().waiting(), 0u);
}

// Workers wait in group 0 for a ticket, one sleep at a time (wait()); the
// coordinator waits in group 1 until all three have finished. Two tickets wake two
// workers and the third sleeps on; the workers finished first do not wake the
// coordinator.
TEST(WatchedValue, AWakeUpReachesOneGroupAndTheOnesItConcerns) {
    struct Work {
        int tickets = 0;
        int finished = 0;
    };
    enum Group : unsigned { workers, coordinator };
    WatchedValue<Work, 2> work;
    int worker_asks[3] = {0, 0, 0};
    auto worker = [&](int& asks) {
        auto held = work.hold();
        for (++asks; held->tickets == 0; ++asks) held.wait(workers);
        --held->tickets;
        ++held->finished;
        held.wake_if_ready(coordinator);
    };
    std::thread threads[3];
    for (int i = 0; i < 3; ++i) threads[i] = std::thread(worker, std::ref(worker_asks[i]));
    int coordinator_asks = 0;
    std::thread waiting_for_all([&] {
        const auto me = std::this_thread::get_id();
        auto held = work.hold();
        held.wait_until(
            [&](const Work& w) {
                if (std::this_thread::get_id() == me) ++coordinator_asks;
                return w.finished == 3;
            },
            coordinator);
    });
    until_waiting(work, 3, workers);
    until_waiting(work, 1, coordinator);
    struct Round {
        unsigned tickets;
        int finished;  // by the end of the round
    };
    for (const Round round : {Round{2, 2}, Round{1, 3}}) {
        {
            auto held = work.hold();
            held->tickets = static_cast<int>(round.tickets);
            held.wake(round.tickets, workers);
        }
        until_waiting(work, 3 - static_cast<unsigned>(round.finished), workers);
        while (work.hold()->finished != round.finished) std::this_thread::yield();
    }
    for (std::thread& thread : threads) thread.join();
    waiting_for_all.join();
    EXPECT_EQ(coordinator_asks, 2);  // at the start, and at the last finish only
    EXPECT_EQ(worker_asks[0] + worker_asks[1] + worker_asks[2], 6);  // each woken once
    EXPECT_EQ(work.hold()->tickets, 0);
}

// Two players take turns within one hold each: a player's wake-up for the other is
// asked for and then the player sleeps at once, so it must go out before the sleep,
// or both would sleep for ever.
TEST(WatchedValue, WakeUpsAskedForGoOutBeforeTheHoldSleeps) {
    constexpr int rounds = 2000;
    WatchedValue<int> turn(0);
    int moves[2] = {0, 0};
    auto play = [&](int me) {
        auto held = turn.hold();
        for (int round = 0; round < rounds; ++round) {
            held.wait_until([me](int t) { return t == me; });
            ++moves[me];
            *held = 1 - me;
            held.wake_if_ready();
        }
    };
    std::thread zero(play, 0);
    std::thread one(play, 1);
    zero.join();
    one.join();
    EXPECT_EQ(moves[0], rounds);
    EXPECT_EQ(moves[1], rounds);
    EXPECT_EQ(turn.hold().waiting(), 0u);
}

}  // namespace
}  // namespace tavro::compress
