#pragma once
// A value that threads share under one lock and wait on: the one way the
// program's threads wait for each other. A thread holds the value for a few steps
// (hold()), reads and changes it, waits until it is what the thread needs
// (wait_until) and says whom its change concerns (wake, wake_one, wake_all,
// wake_if_ready). The wake-ups go out as the lock is let go: after it, so that a
// thread woken does not at once block again on the lock its waker still holds, or
// just before it (WakeUps::before_release) where a woken thread should meet the
// lock still held: a pool worker woken after the lock was let go found its
// queue empty again more often, and went back to sleep twice as often.
//
// Waiters come in groups, numbered from 0 to Groups - 1: the threads that wait for
// one kind of change (the workers waiting for a job) apart from those that wait
// for another (the one coordinator waiting for a result). A wake-up reaches one
// group only, so that waking the coordinator never stirs a sleeping worker.
//
// Nobody is woken in vain where it can be helped. A wake-up goes to a group only
// while a thread waits in it; wake_if_ready asks each waiter's own condition, so
// that the waker need not know what the waiter waits for, and wakes it once for
// it rather than at every change. A condition is therefore asked on the waker's
// thread too, under the lock: it reads the value and the waiter's own locals and
// changes nothing.
//
// The codec's pool waits through this as well, and so it lives in compress/ and
// includes nothing but the standard library.
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tavro::compress {

enum class WakeUps { after_release, before_release };

template <typename Value, unsigned Groups = 1, WakeUps wake_ups = WakeUps::after_release>
class WatchedValue {
    static_assert(Groups >= 1);
    // A thread waiting in a group, on its own stack while it waits.
    struct Waiter {
        bool (*ask)(void* ready, Value& value);  // nullptr: any wake-up may do
        void* ready;
        bool woken = false;  // a wake-up was sent for it and it has not yet looked
        Waiter* next = nullptr;
    };
    static constexpr unsigned wake_every = ~0u;  // a wake-up for every thread of a group

public:
    WatchedValue() = default;
    explicit WatchedValue(Value initial) : value_(std::move(initial)) {}
    WatchedValue(const WatchedValue&) = delete;
    WatchedValue& operator=(const WatchedValue&) = delete;

    // The value under the lock, from hold() to release() or the end of the scope.
    class Held {
    public:
        explicit Held(WatchedValue& watched) : watched_(watched), lock_(watched.mutex_) {}
        ~Held() { release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        Value& operator*() { return watched_.value_; }
        Value* operator->() { return &watched_.value_; }

        // Waits in `group`, the lock let go meanwhile, until ready(value) holds:
        // asked at once, and again after every wake-up. The wake-ups this hold has
        // asked for go out before it sleeps.
        template <typename Ready>
        void wait_until(Ready&& ready, unsigned group = 0) {
            using Condition = std::remove_reference_t<Ready>;
            if (ready(watched_.value_)) return;
            Waiter waiter{&ask<Condition>,
                          const_cast<void*>(static_cast<const void*>(std::addressof(ready)))};
            watched_.enlist(group, waiter);
            do sleep(group, waiter);
            while (!ready(watched_.value_));
            watched_.delist(group, waiter);
        }
        // One sleep in `group`, for a caller that asks its own condition after
        // every wake-up (which may also come for nothing). wake_if_ready wakes it
        // at any change.
        void wait(unsigned group = 0) {
            Waiter waiter{nullptr, nullptr};
            watched_.enlist(group, waiter);
            sleep(group, waiter);
            watched_.delist(group, waiter);
        }

        // How many threads wait in `group`.
        [[nodiscard]] unsigned waiting(unsigned group = 0) const { return watched_.count_[group]; }
        // Wakes `count` threads of `group`, whichever, one, or all of them.
        void wake(unsigned count, unsigned group = 0) {
            if (waiting(group) == 0) return;
            unsigned& asked = wake_[group];
            asked = count >= wake_every - asked ? wake_every : asked + count;
        }
        void wake_one(unsigned group = 0) { wake(1, group); }
        void wake_all(unsigned group = 0) { wake(wake_every, group); }
        // Wakes the threads of `group` whose condition holds now, each once.
        void wake_if_ready(unsigned group = 0) {
            unsigned ready = 0;
            for (Waiter* w = watched_.first_[group]; w != nullptr; w = w->next) {
                if (w->woken || (w->ask != nullptr && !w->ask(w->ready, watched_.value_))) continue;
                w->woken = true;
                ++ready;
            }
            if (ready == 0) return;
            // One wake-up for one of several might go to another: they all look.
            wake(waiting(group) == 1 ? 1 : wake_every, group);
        }

        // Runs work() with the lock let go, the wake-ups asked for sent first, and
        // takes the lock again.
        template <typename Work>
        void unlocked(Work&& work) {
            release();
            work();
            lock_.lock();
        }
        // Lets the lock go and sends the wake-ups asked for; the hold ends here.
        void release() {
            if (!lock_.owns_lock()) return;
            if constexpr (wake_ups == WakeUps::before_release) send_wakes();
            lock_.unlock();
            if constexpr (wake_ups == WakeUps::after_release) send_wakes();
        }

    private:
        template <typename Condition>
        static bool ask(void* ready, Value& value) {
            return (*static_cast<Condition*>(ready))(value);
        }
        void sleep(unsigned group, Waiter& waiter) {
            send_wakes();  // under the lock: it is not let go before the sleep
            waiter.woken = false;
            watched_.wakes_[group].wait(lock_);
        }
        void send_wakes() {
            for (unsigned group = 0; group < Groups; ++group) {
                if (wake_[group] == wake_every) {
                    watched_.wakes_[group].notify_all();
                } else {
                    for (unsigned i = 0; i < wake_[group]; ++i) watched_.wakes_[group].notify_one();
                }
                wake_[group] = 0;
            }
        }

        WatchedValue& watched_;
        std::unique_lock<std::mutex> lock_;
        std::array<unsigned, Groups> wake_{};  // the wake-ups asked for, per group
    };

    [[nodiscard]] Held hold() { return Held(*this); }

    // Waits in group 0 until ready(value) holds, and returns the value then.
    template <typename Ready>
    Value wait_until(Ready&& ready) {
        Held held(*this);
        held.wait_until(std::forward<Ready>(ready));
        return *held;
    }
    // Sets the value, or changes it through change(value), and wakes the waiters
    // of every group whose condition holds now.
    void set(Value value) {
        change([&](Value& held) { held = std::move(value); });
    }
    template <typename Change>
    void change(Change&& change) {
        Held held(*this);
        change(*held);
        for (unsigned group = 0; group < Groups; ++group) held.wake_if_ready(group);
    }

private:
    void enlist(unsigned group, Waiter& waiter) {
        waiter.next = first_[group];
        first_[group] = &waiter;
        ++count_[group];
    }
    void delist(unsigned group, Waiter& waiter) {
        Waiter** link = &first_[group];
        while (*link != &waiter) link = &(*link)->next;
        *link = waiter.next;
        --count_[group];
    }

    std::mutex mutex_;
    Value value_{};
    std::array<std::condition_variable, Groups> wakes_;
    std::array<Waiter*, Groups> first_{};
    std::array<unsigned, Groups> count_{};
};

}  // namespace tavro::compress
