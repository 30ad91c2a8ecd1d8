/*
 * Runs one set of queue cases against both kinds of producers, with the test parameter choosing in
 * MakeQueue how the queue is built. Items travel as unique_ptr<Tracked>: an accepted push empties
 * the caller's pointer, a refused one leaves it filled, and the shared live count shows items that
 * were leaked or not yet destroyed. Cases about the length of the back-off use FakeTime to record
 * the pauses, while the threaded ones run in real time and mostly check against generous bounds.
 * Many threaded cases join their threads before they compare counts, because a producer or
 * consumer may still be between its queue call and its counter.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "quillon/core/internal/ThreadSafeQueueU.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::FakeTime;

// Counts its living instances so that tests can see when the queue destroys what it holds. Only
// the int constructor counts up, so a copied instance would be counted down without having been
// counted up; the tests pass instances by pointer only.
struct Tracked {
    explicit Tracked(int aValue) : Value(aValue) { ++Alive; }
    ~Tracked() { --Alive; }
    int Value;
    // Shared by all tests of the process, so a test that compares it with a fixed number relies on
    // earlier ones having left it at 0. It is atomic because producers and consumers create and
    // destroy items on different threads.
    static inline std::atomic<int> Alive{0};
};

using Queue = TThreadSafeQueue<Tracked>;
// In milliseconds, so 60,000 s or more than 16 hours.
constexpr std::uint64_t cForever = 60'000'000; // a wait that would hang the test if taken

std::unique_ptr<Tracked> Make(int aValue) {
    return std::make_unique<Tracked>(aValue);
}

/// The two kinds of producers: behind the lock (the appender queue's), or in the ring (the
/// main queue's).
enum class TProducers { Locked, LockFree };

/// The queue with producers behind the lock, as the appender queue makes it.
class LockedQueue : public Queue {
public:
    // The tag picks the base constructor for producers behind the lock; the constructor without it
    // gives the ring.
    LockedQueue(std::uint64_t aMaxSize, std::uint64_t aPopTimeout)
        : Queue(aMaxSize, aPopTimeout, TLockedProducers{}) {}
};

// A LockedQueue is handed out and destroyed through a pointer to Queue, which relies on that base
// having a virtual destructor.
std::unique_ptr<Queue> MakeQueue(TProducers aProducers, std::uint64_t aMaxSize,
                                 std::uint64_t aPopTimeout) {
    if (aProducers == TProducers::Locked) {
        return std::make_unique<LockedQueue>(aMaxSize, aPopTimeout);
    }
    return std::make_unique<Queue>(aMaxSize, aPopTimeout);
}

/// Every case holds for producers behind the lock and for those of the ring alike.
class ThreadSafeQueue : public ::testing::TestWithParam<TProducers> {};

INSTANTIATE_TEST_SUITE_P(Producers, ThreadSafeQueue,
                         ::testing::Values(TProducers::Locked, TProducers::LockFree),
                         [](const auto& aInfo) {
                             // Ends each test's name with the kind of producers, so a failure
                             // report tells which of the two broke.
                             return aInfo.param == TProducers::Locked ? "Locked" : "LockFree";
                         });

TEST_P(ThreadSafeQueue, ItemsLeaveInTheOrderTheyWereAccepted) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 100, cForever);
    Queue& queue = *queueMade;
    for (int i = 0; i < 10; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.Enqueue(item));
        EXPECT_EQ(item, nullptr) << "an accepted item belongs to the queue";
    }
    EXPECT_EQ(queue.QueueSize(), 10u);
    for (int i = 0; i < 10; ++i) {
        std::uint64_t size = 0;
        std::unique_ptr<Tracked> item;
        ASSERT_EQ(queue.Dequeue(size, item), wrSignaled);
        EXPECT_EQ(item->Value, i);
        // The count includes the item being handed out: 10 for the first and 1 for the last.
        EXPECT_EQ(size, 10u - i) << "the count is the one seen before the removal";
    }
}

TEST_P(ThreadSafeQueue, FullQueueBacksOffTwentyTimesThenRefusesAndKeepsTheItemWithTheCaller) {
    FakeTime sleeps;
    // With a maximum size of 0 the queue is full from the start, so every attempt of the back-off
    // fails without a consumer being involved.
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 0, 10);
    Queue& queue = *queueMade;
    auto item = Make(1);
    EXPECT_FALSE(queue.Enqueue(item));
    ASSERT_NE(item, nullptr);
    // Pause n, counted from 0, lasts 10 * n³ ms: n = 2 gives 80, n = 5 gives 1250 and n = 19 gives
    // 68590. Together the twenty pauses make 361,000 ms, about six minutes, which is why the sleep
    // is replaced here.
    const std::vector<std::uint32_t> expected = {0,     10,    80,    270,   640,   1250,  2160,
                                                 3430,  5120,  7290,  10000, 13310, 17280, 21970,
                                                 27440, 33750, 40960, 49130, 58320, 68590};
    EXPECT_EQ(sleeps.Taken(), expected);
    EXPECT_EQ(std::accumulate(expected.begin(), expected.end(), 0u), 361000u);
}

TEST_P(ThreadSafeQueue, FullQueueKeepsExactlyMaxSizeAndAcceptsOnceAConsumerMadeRoom) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 3, cForever);
    Queue& queue = *queueMade;
    for (int i = 0; i < 3; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.Enqueue(item));
    }
    FakeTime sleeps; // a consumer takes one item at the fifth pause of the back-off
    sleeps.OnSleep([&](std::uint32_t) {
        // The running pause is already in Taken() when this callback is called, so a size of 5
        // means the fifth pause, the one of 640 ms. The attempt after it finds the free slot, and
        // no sixth pause is recorded.
        if (sleeps.Taken().size() == 5) {
            queue.Dequeue();
        }
    });
    auto extra = Make(99);
    EXPECT_TRUE(queue.Enqueue(extra)) << "the attempt after the room was made succeeds";
    EXPECT_EQ(sleeps.Taken(), (std::vector<std::uint32_t>{0, 10, 80, 270, 640}));
    EXPECT_EQ(queue.QueueSize(), 3u);
}

TEST_P(ThreadSafeQueue, ItemsAConsumerHasTakenInCountUntilHandedOutAndShutDownDestroysThem) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 3, cForever);
    Queue& queue = *queueMade;
    for (int i = 0; i < 3; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.Enqueue(item));
    }
    std::uint64_t size = 0;
    std::unique_ptr<Tracked> out;
    ASSERT_EQ(queue.Dequeue(size, out), wrSignaled);
    EXPECT_EQ(out->Value, 0);
    EXPECT_EQ(size, 3u);
    // The first Dequeue may move all waiting items to the consumer's side, but 1 and 2 have not
    // been handed out and still count. Otherwise the queue would accept more than its maximum.
    EXPECT_EQ(queue.QueueSize(), 2u);
    auto third = Make(3);
    EXPECT_TRUE(queue.TryEnqueue(third));
    auto fourth = Make(4);
    EXPECT_FALSE(queue.TryEnqueue(fourth)) << "1 and 2 still wait: the queue is full";
    for (int expected : {1, 2, 3}) {
        ASSERT_EQ(queue.Dequeue(size, out), wrSignaled);
        EXPECT_EQ(out->Value, expected);
        // The sizes run 3, 2, 1: item 3 was accepted behind 1 and 2, and each count is taken
        // before the removal.
        EXPECT_EQ(size, static_cast<std::uint64_t>(4 - expected));
    }

    for (int i = 5; i < 8; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.Enqueue(item));
    }
    ASSERT_EQ(queue.Dequeue(out), wrSignaled); // 6 and 7 are now on the consumer's side
    auto late = Make(8);
    ASSERT_TRUE(queue.Enqueue(late));
    // Destroys item 5, and the next line the refused item 4. What is left alive is 6 and 7 on the
    // consumer's side and 8 still on the producers' side, so the shutdown has to empty both.
    out.reset();
    fourth.reset();
    EXPECT_EQ(Tracked::Alive.load(), 3);
    queue.DoShutDown();
    EXPECT_EQ(Tracked::Alive.load(), 0);
    EXPECT_EQ(queue.QueueSize(), 0u);
}

TEST_P(ThreadSafeQueue, ABatchIsTakenInOrderUpToTheRoomThereIsAndNotAtAllOnceShutDown) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 4, cForever);
    Queue& queue = *queueMade;
    auto first = Make(0);
    ASSERT_TRUE(queue.Enqueue(first));
    std::vector<std::unique_ptr<Tracked>> batch;
    for (int i = 1; i <= 5; ++i) {
        batch.push_back(Make(i));
    }
    // Offering starts at index 1, so the values 2, 3 and 4 go in beside the 0 already there. The
    // entry at index 0 stays untouched, and the value 5 at index 4 finds the queue full.
    EXPECT_EQ(queue.TryEnqueueBatch(batch, 1), 3u) << "room for three after the first item";
    EXPECT_NE(batch[0], nullptr) << "before aFrom: not offered";
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(batch[i], nullptr) << i;
    }
    EXPECT_NE(batch[4], nullptr) << "did not fit: stays with the caller";
    EXPECT_EQ(queue.TryEnqueueBatch(batch, 4), 0u);
    for (int expected : {0, 2, 3, 4}) {
        std::unique_ptr<Tracked> out;
        ASSERT_EQ(queue.Dequeue(out), wrSignaled);
        EXPECT_EQ(out->Value, expected);
    }
    queue.DoShutDown();
    // The queue is empty by now, so the refusal comes from the shutdown and not from a lack of
    // room.
    EXPECT_EQ(queue.TryEnqueueBatch(batch, 4), 0u);
    EXPECT_NE(batch[4], nullptr);
}

TEST_P(ThreadSafeQueue, ShutDownRefusesAndAbandonsAtOnceAndDestroysWhatItHeld) {
    FakeTime sleeps;
    {
        const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 3, cForever);
        Queue& queue = *queueMade;
        for (int i = 0; i < 3; ++i) {
            auto item = Make(i);
            ASSERT_TRUE(queue.Enqueue(item));
        }
        ASSERT_EQ(Tracked::Alive.load(), 3);
        // The pauses are compared before and after, because a refusal by a full queue and one by a
        // closed queue return the same false. Only the missing back-off tells them apart.
        const std::size_t sleepsBefore = sleeps.Taken().size();
        queue.DoShutDown();
        EXPECT_EQ(Tracked::Alive.load(), 0);
        EXPECT_EQ(queue.QueueSize(), 0u);

        auto late = Make(7);
        EXPECT_FALSE(queue.Enqueue(late));
        EXPECT_NE(late, nullptr);
        EXPECT_EQ(sleeps.Taken().size(), sleepsBefore) << "a shut-down queue refuses at once";

        std::unique_ptr<Tracked> out;
        // The wait here would be cForever, so the shutdown must also be what makes an empty
        // Dequeue return at once, and with a result other than a time-out.
        EXPECT_EQ(queue.Dequeue(out), wrAbandoned);
        EXPECT_EQ(out, nullptr);
        queue.DoShutDown(); // harmless again, and the destructor after it
    }
    // Checked after the block, when the refused item and the queue itself are gone too. A second
    // release in the destructor would take the count below 0.
    EXPECT_EQ(Tracked::Alive.load(), 0);
}

TEST_P(ThreadSafeQueue, EmptyQueueTimesOutAndTheEventIsClearedByTheFirstEmptyDequeue) {
    const std::unique_ptr<Queue> waitingMade = MakeQueue(GetParam(), 10, 20);
    Queue& waiting = *waitingMade;
    std::unique_ptr<Tracked> out;
    EXPECT_EQ(waiting.Dequeue(out), wrTimeout);
    EXPECT_EQ(out, nullptr);

    // After the last item is taken the event is still set: the next Dequeue must return
    // wrTimeout at once instead of waiting "forever".
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 10, cForever);
    Queue& queue = *queueMade;
    auto item = Make(1);
    ASSERT_TRUE(queue.Enqueue(item));
    ASSERT_EQ(queue.Dequeue(out), wrSignaled);
    // Starts at a value the queue cannot report here, so that the 0 below proves Dequeue writes
    // the count on a time-out as well.
    std::uint64_t size = 42;
    EXPECT_EQ(queue.Dequeue(size, out), wrTimeout);
    EXPECT_EQ(size, 0u);
}

TEST_P(ThreadSafeQueue, AWaitLongerThanThirtyTwoBitsOfMillisecondsStillWaits) {
    const std::unique_ptr<Queue> queueMade =
        MakeQueue(GetParam(), 10, (std::uint64_t{1} << 33) + 5);
    Queue& queue = *queueMade; // once cut to 5 ms
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto item = Make(3);
        queue.Enqueue(item);
    });
    std::unique_ptr<Tracked> out;
    EXPECT_EQ(queue.Dequeue(out), wrSignaled);
    // The join comes before the ASSERT below, which returns from the test on failure: destroying a
    // thread that is still joinable ends the program.
    producer.join();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Value, 3);
}

TEST_P(ThreadSafeQueue, NullItemIsCountedAndHandedOutLikeAnyOther) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 10, cForever);
    Queue& queue = *queueMade;
    std::unique_ptr<Tracked> none;
    ASSERT_TRUE(queue.Enqueue(none));
    EXPECT_EQ(queue.QueueSize(), 1u);
    // Filled beforehand, so that a null afterwards shows the queue handed out the null item and
    // did not merely leave the pointer alone. The wrSignaled result is what tells a null item from
    // an empty queue.
    std::unique_ptr<Tracked> out = Make(5);
    EXPECT_EQ(queue.Dequeue(out), wrSignaled);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(queue.Enqueue(none));
    // The shutdown has to release a null entry like any other.
    queue.DoShutDown();
}

TEST_P(ThreadSafeQueue, StopBackOffEndsABackOffUnderWayWithTheRealSleep) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 1, cForever);
    Queue& queue = *queueMade;
    auto first = Make(1);
    ASSERT_TRUE(queue.Enqueue(first));
    std::atomic<bool> refused{false};
    std::thread producer([&] {
        auto item = Make(2);
        refused = !queue.Enqueue(item); // would back off for 361 s
    });
    // The first three pauses take 0 + 10 + 80 = 90 ms, so after 100 ms the producer is normally
    // inside the fourth, of 270 ms. StopBackOff is thus called while a back-off is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    queue.StopBackOff();
    producer.join();
    EXPECT_TRUE(refused);
    // The refused item did not slip in: only the first one is still there.
    EXPECT_EQ(queue.QueueSize(), 1u);
}

// Callers of a full queue that wait for room (AwaitRoomUntil) on 8 threads: each taking by
// the consumer wakes them, a bound ends a wait that nothing answers, a shutdown ends them all.
TEST_P(ThreadSafeQueue, ProducersWaitingForRoomWakeAtEveryTakingAtTheirBoundAndAtShutDown) {
    using namespace std::chrono_literals;
    constexpr int cWaiters = 8;
    // The short pop time-out lets the consumer loop below return from an empty queue and look at
    // its own deadline again.
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 4, 100);
    Queue& queue = *queueMade;
    for (int i = 0; i < 4; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.Enqueue(item));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.AwaitRoomUntil(start + 100ms)) << "nobody took anything";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    std::atomic<int> queued{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < cWaiters; ++t) {
        waiters.emplace_back([&, t] {
            auto item = Make(100 + t);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // Being woken is no claim on a slot: eight threads compete for at most three freed at
            // a time, so each one tries again and goes back to waiting with the same deadline.
            while (!queue.TryEnqueue(item)) {
                if (!queue.AwaitRoomUntil(deadline)) {
                    return; // a wake-up was lost: the count below shows it
                }
            }
            queued.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(50ms); // let them fall asleep on the full queue
    // One at a time, in batches that leave the count at once, and in batches held in hand
    // until SetInHand(0): each frees room.
    int taken = 0;
    std::vector<std::unique_ptr<Tracked>> batch;
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    // Twelve items have to come out, the 4 that filled the queue and one from each of the 8
    // waiters. The time limit ends the loop if a waiter gave up and its item does not come.
    for (int turn = 0; taken < 4 + cWaiters && std::chrono::steady_clock::now() < giveUp; ++turn) {
        if (turn % 3 == 0) {
            taken += queue.Dequeue() ? 1 : 0;
            continue;
        }
        batch.clear();
        // Every third turn keeps its batch in hand: those items still count towards the maximum
        // after DequeueBatch, so producers gain room only with SetInHand(0). It is called even
        // when the batch came back empty.
        const bool inHand = turn % 3 == 2;
        if (queue.DequeueBatch(batch, 3, inHand) == wrSignaled) {
            taken += static_cast<int>(batch.size());
        }
        if (inHand) {
            queue.SetInHand(0);
        }
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(queued.load(), cWaiters);
    EXPECT_EQ(taken, 4 + cWaiters);
    EXPECT_EQ(queue.QueueSize(), 0u);

    for (int i = 0; i < 4; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.Enqueue(item));
    }
    std::thread late([&] {
        auto item = Make(9);
        // The result is not looked at: what counts is that the call returns early and that the
        // push after it is refused, although its deadline is still far off.
        queue.AwaitRoomUntil(std::chrono::steady_clock::now() + 20s);
        EXPECT_FALSE(queue.TryEnqueue(item)) << "the shutdown woke it, and it refuses";
    });
    std::this_thread::sleep_for(50ms);
    const auto shutAt = std::chrono::steady_clock::now();
    queue.DoShutDown();
    late.join();
    // The bound is half of the waiter's 20 s, wide enough for a slow machine and still clear of a
    // wait that ran to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - shutAt, 10s) << "not the whole 20 s";
}

TEST_P(ThreadSafeQueue, ProducersAndAConsumerOnManyThreadsLoseNothing) {
    // The maximum of 64 is tiny beside 20,000 items, so producers keep running into the full queue
    // and the back-off is exercised as well.
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 64, 10);
    Queue& queue = *queueMade;
    constexpr int cProducers = 4;
    constexpr int cPerProducer = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < cProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < cPerProducer; ++i) {
                auto item = Make(p * cPerProducer + i);
                // Enqueue may give up after its back-off. The item then stays with the caller, so
                // trying again neither loses nor doubles it.
                while (!queue.Enqueue(item)) {
                }
            }
        });
    }
    // Starts at -1 because the first value of producer 0 is 0 and has to be greater than what is
    // stored.
    std::vector<int> last(cProducers, -1);
    int received = 0;
    while (received < cProducers * cPerProducer) {
        std::unique_ptr<Tracked> item;
        if (queue.Dequeue(item) == wrSignaled) {
            // Values are unique across producers, and the division gives the sender back: 12345 /
            // 5000 is producer 2, its item 2345. Order is promised only within one producer, so
            // each has its own last value.
            const int producer = item->Value / cPerProducer;
            EXPECT_GT(item->Value, last[producer]) << "per-producer order";
            last[producer] = item->Value;
            ++received;
        }
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_EQ(queue.QueueSize(), 0u);
}

// Producers hammer the queue while it is shut down: every item it accepted is among those
// the shutdown hands over, none is left behind in a queue that nobody takes from any more.
TEST_P(ThreadSafeQueue, AShutDownHandsOverEveryItemAcceptedBesideIt) {
    constexpr int cRounds = 200;
    constexpr int cProducers = 4;
    for (int round = 0; round < cRounds; ++round) {
        // So large that a refusal, which ends a producer's loop, comes from the shutdown and not
        // from a full queue.
        const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 1'000'000, 10);
        Queue& queue = *queueMade;
        std::atomic<int> accepted{0};
        std::atomic<int> started{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < cProducers; ++p) {
            producers.emplace_back([&, p] {
                started.fetch_add(1);
                for (int i = 0;; ++i) {
                    auto item = Make(i);
                    // Half of the producers use the plain attempt and half the one with back-off,
                    // so both ways in are raced against the shutdown.
                    const bool queued = p % 2 == 0 ? queue.TryEnqueue(item) : queue.Enqueue(item);
                    if (!queued) {
                        return;
                    }
                    accepted.fetch_add(1);
                }
            });
        }
        // The shutdown waits until every producer is running; otherwise it could close an
        // untouched queue and the round would test nothing.
        while (started.load() < cProducers) {
            std::this_thread::yield();
        }
        std::this_thread::yield();
        // Only the size is kept: the container handed over is a temporary and destroys its items
        // at the end of this statement, which the live count below relies on.
        const std::size_t handedOver = queue.ShutDownTaking().size();
        // A producer counts an item only after the queue has accepted it, so the total is complete
        // only once all of them have been joined.
        for (auto& t : producers) {
            t.join();
        }
        // Fewer items handed over than accepted means that one was pushed after the shutdown had
        // collected the rest.
        ASSERT_EQ(handedOver, static_cast<std::size_t>(accepted.load())) << "round " << round;
        ASSERT_EQ(queue.QueueSize(), 0u) << "round " << round;
        ASSERT_EQ(Tracked::Alive.load(), 0) << "round " << round << ": owned twice or by nobody";
    }
}

// The consumer sleeps without a time limit between the producers' spurts: a push that came
// just as it went to sleep must still wake it, or it would sleep for ever.
TEST_P(ThreadSafeQueue, AConsumerAsleepWithoutATimeLimitWakesForEveryPush) {
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 100, cForever);
    Queue& queue = *queueMade;
    // Has to be even, as each of the two producers sends half of it.
    constexpr int cItems = 3000;
    std::atomic<int> received{0};
    std::thread consumer([&] {
        while (received.load() < cItems) {
            std::unique_ptr<Tracked> item;
            const TWaitResult result = queue.Dequeue(item);
            // The way out when a wake-up was lost: the shutdown further down ends the wait, and
            // the consumer leaves although its count is short.
            if (result == wrAbandoned) {
                return;
            }
            if (result == wrSignaled) {
                received.fetch_add(1);
            }
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < cItems / 2; ++i) {
                auto item = Make(i);
                while (!queue.TryEnqueue(item)) {
                    if (std::chrono::steady_clock::now() >= until) {
                        return; // the consumer is not coming
                    }
                    std::this_thread::yield();
                }
                // Producer 0 pauses 20 µs at every third item and producer 1 33 µs at every
                // fourth, so their pushes drift against each other and meet the consumer at
                // varying points of falling asleep.
                if (i % (3 + p) == 0) { // long enough for the consumer to go to sleep
                    std::this_thread::sleep_for(std::chrono::microseconds(20 + 13 * p));
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    while (received.load() < cItems && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read before the shutdown, so that the check covers only what the pushes themselves brought
    // to the consumer.
    const int got = received.load();
    queue.DoShutDown(); // releases a consumer that slept through a push
    consumer.join();
    EXPECT_EQ(got, cItems) << "a push did not wake the sleeping consumer";
}

TEST_P(ThreadSafeQueue, WithAnIdlePollEveryItemAfterAnIdleSpellOfAnyLengthIsTakenWithinABound) {
    // Spells shorter than the watch, within the poll window, across its end (the consumer
    // goes to sleep as the item comes) and well past it (asleep: only the wake-up brings it).
    constexpr std::chrono::microseconds cWindow{2000};
    const std::vector<std::chrono::microseconds> spells{
        std::chrono::microseconds{0},    std::chrono::microseconds{3},
        std::chrono::microseconds{40},   std::chrono::microseconds{300},
        std::chrono::microseconds{1900}, std::chrono::microseconds{2000},
        std::chrono::microseconds{2100}, std::chrono::microseconds{2600},
        std::chrono::microseconds{6000}, std::chrono::microseconds{25000}};
    constexpr int cProducers = 4;
    constexpr int cRounds = 3;
    // 4 producers * 3 rounds * 10 spells make 120 items, well below the maximum of 1000, so the
    // TryEnqueue below has no full queue to deal with.
    const int items = cProducers * cRounds * static_cast<int>(spells.size());
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 1000, cForever);
    Queue& queue = *queueMade; // a lost wake-up would sleep for ever
    queue.SetIdlePoll(cWindow);
    using Clock = std::chrono::steady_clock;
    std::vector<std::atomic<Clock::rep>> pushedAt(static_cast<std::size_t>(items));
    // Plain values are enough here: only the consumer writes them, and the test reads them after
    // joining it. The push times are atomic because producers store them while the consumer reads.
    std::vector<Clock::rep> delay(static_cast<std::size_t>(items), -1);
    std::atomic<int> received{0};
    std::thread consumer([&] {
        while (received.load() < items) {
            std::unique_ptr<Tracked> item;
            if (queue.Dequeue(item) == wrAbandoned) {
                return;
            }
            // A time-out leaves the pointer empty, and the loop simply goes round again.
            if (item) {
                const auto index = static_cast<std::size_t>(item->Value);
                delay[index] = Clock::now().time_since_epoch().count() - pushedAt[index].load();
                received.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < cProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int r = 0; r < cRounds; ++r) {
                for (std::size_t s = 0; s < spells.size(); ++s) {
                    // Each producer goes through the spells in another order, so that the
                    // others' items fall into every phase of the consumer's idle time.
                    const std::size_t k = (s * static_cast<std::size_t>(p + 1) + r) % spells.size();
                    // For producer 2 in round 1 and step 4, the index is (4 * 3 + 1) % 10 = 3, a
                    // spell of 300 µs.
                    std::this_thread::sleep_for(spells[k]);
                    // Numbers every push uniquely from 0 to 119, so it can index both vectors:
                    // producer 2, round 1, step 4 gives (2 * 3 + 1) * 10 + 4 = 74.
                    const int value =
                        (p * cRounds + r) * static_cast<int>(spells.size()) + static_cast<int>(s);
                    // Has to be stored before the push, since the consumer may take the item and
                    // read this time at once.
                    pushedAt[static_cast<std::size_t>(value)].store(
                        Clock::now().time_since_epoch().count());
                    auto item = Make(value);
                    ASSERT_TRUE(queue.TryEnqueue(item));
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (received.load() < items && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int got = received.load();
    queue.DoShutDown(); // releases a consumer that slept through a push
    consumer.join();
    // Must stop the test here: an item that did not arrive keeps its delay of -1, which would pass
    // the bound below.
    ASSERT_EQ(got, items) << "a push did not wake the consumer";
    // Far above a poll's pause, far below anything a lost wake-up could look like here.
    const auto bound = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2)).count();
    for (int i = 0; i < items; ++i) {
        EXPECT_LT(delay[static_cast<std::size_t>(i)], bound) << "item " << i;
    }
}

TEST_P(ThreadSafeQueue, ACallerBehindWaitersLeavesThemTheLastSlotsAndIsWokenWithThem) {
    // 8 slots: the waiters are woken once 4 are free, and the last 4 are theirs meanwhile.
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 8, 10);
    Queue& queue = *queueMade;
    for (int i = 0; i < 8; ++i) {
        auto item = Make(i);
        ASSERT_TRUE(queue.TryEnqueue(item));
    }
    ASSERT_NE(queue.TryDequeue(), nullptr); // one slot free: too little to wake anyone
    std::atomic<bool> woken{false};
    // Waits in the background for the wake-up that needs 4 free slots. At this point only one is
    // free, so a return before the takings further down would be too early.
    std::thread waiter([&] {
        woken = queue.AwaitRoomUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                     /*aForWake=*/true);
    });
    // Until the waiter is counted, a push behind waiters still takes the free slot.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // There is no call to ask whether the waiter has begun to wait, so the refusal itself is the
    // sign: with one slot free, a push behind waiters fails only once a waiter is counted.
    for (;;) {
        auto item = Make(100);
        if (!queue.TryEnqueue(item, /*aBehindWaiters=*/true)) {
            break;
        }
        // Undoes the push that went through, which brings the queue back to 7 items and one free
        // slot for the next try.
        ASSERT_NE(queue.TryDequeue(), nullptr);
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the waiter never waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(queue.QueueSize(), 7u);
    EXPECT_FALSE(woken.load());
    auto item = Make(101);
    // The same slot that was just refused is given to an ordinary push, which fills the queue to
    // 8.
    ASSERT_TRUE(queue.TryEnqueue(item)) << "the slot is there for a push not behind waiters";
    // From 8 items down to 4: the fourth taking leaves 4 slots free, the number at which the
    // waiter is woken.
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(queue.TryDequeue(), nullptr);
    }
    waiter.join(); // woken by the taking that left 4 slots free
    EXPECT_TRUE(woken.load());
    auto last = Make(102);
    EXPECT_TRUE(queue.TryEnqueue(last, /*aBehindWaiters=*/true))
        << "nobody waits: the slots are anyone's";
}

TEST_P(ThreadSafeQueue, AProducerWaitingForRoomBesideAOneItemConsumerIsNeverLeftToItsTimeOut) {
    // The logger thread's wait for an appender's room against the one-row worker: every
    // answer must reach it, or it sleeps the whole time-out while its queue stands full.
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 16, 10);
    Queue& queue = *queueMade;
    constexpr int cItems = 20000;
    // Long on purpose: a single lost wake-up costs the full 20 s and stands out clearly from
    // ordinary waits.
    constexpr std::uint32_t cTimeOutMs = 20'000;
    std::thread consumer([&] {
        for (int received = 0; received < cItems;) {
            std::unique_ptr<Tracked> item;
            if (queue.Dequeue(item) == wrSignaled) {
                // With one producer and one consumer the values must arrive as 0, 1, 2 and so on,
                // so the running count doubles as the expected value.
                ASSERT_EQ(item->Value, received);
                ++received;
            }
        }
    });
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < cItems; ++i) {
        auto item = Make(i);
        while (!queue.TryEnqueue(item)) {
            const auto start = std::chrono::steady_clock::now();
            // Returns both when room was made and when the time is up, and the loop tries again in
            // either case. A lost wake-up therefore loses no item and shows only in the measured
            // time.
            queue.WaitForRoom(cTimeOutMs);
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
        }
    }
    consumer.join();
    // The longest single wait is compared with half the time-out, so one wait that ran to its end
    // fails the test even if all the others were short.
    EXPECT_LT(longest, std::chrono::milliseconds(cTimeOutMs / 2)) << "a wake-up slipped past";
}

TEST_P(ThreadSafeQueue, TwoConsumersTakeEveryItemExactlyOnce) {
    // The pop time-out of 10 ms matters for the end: when one consumer takes the last item, the
    // other may be waiting on an empty queue and has to come back to see the total.
    const std::unique_ptr<Queue> queueMade = MakeQueue(GetParam(), 64, 10);
    Queue& queue = *queueMade;
    constexpr int cItems = 20000;
    std::atomic<int> received{0};
    // One counter per value, as the total alone could not tell an item taken twice from one that
    // was lost.
    std::vector<std::atomic<int>> seen(cItems);
    auto consume = [&] {
        while (received.load() < cItems) {
            std::unique_ptr<Tracked> item;
            if (queue.Dequeue(item) == wrSignaled) {
                seen[static_cast<std::size_t>(item->Value)].fetch_add(1);
                received.fetch_add(1);
            }
        }
    };
    std::thread first(consume);
    std::thread second(consume);
    for (int i = 0; i < cItems; ++i) {
        auto item = Make(i);
        while (!queue.Enqueue(item)) {
        }
    }
    first.join();
    second.join();
    for (int i = 0; i < cItems; ++i) {
        // A 0 would be a lost item and a 2 one handed to both consumers. Both threads are joined
        // by now, so the counters no longer change.
        ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
    }
}

} // namespace
} // namespace quillon
