// One calling thread's ring on its own: records of every size come out whole and in order
// lap after lap, and a full ring refuses until the reader makes room.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "quillon/core/ThreadRing.h"

namespace quillon {
namespace {

using detail::TRingRecord;

/// The size of record n: from a bare header to an eighth of the ring, so that records meet
/// the end of a lap at every offset.
std::uint32_t SizeOf(std::uint32_t aN, std::uint32_t aMax) {
    return detail::RingRound(sizeof(TRingRecord) + (aN * 37U) % (aMax - sizeof(TRingRecord)));
}

TEST(ThreadRing, RecordsOfEverySizeComeOutWholeAndInOrderLapAfterLap) {
    constexpr std::size_t cBytes = 4096;
    constexpr std::uint32_t cRecords = 200000;
    TThreadRing ring(cBytes, 1, false);
    const std::uint32_t max = ring.MaxRecord() / 2;
    std::thread writer([&] {
        for (std::uint32_t n = 0; n < cRecords; ++n) {
            const std::uint32_t size = SizeOf(n, max);
            std::uint64_t end = 0;
            std::byte* room = nullptr;
            while ((room = ring.TryReserve(size, end)) == nullptr) {
                std::this_thread::yield();
            }
            auto* record = ::new (static_cast<void*>(room)) TRingRecord{};
            record->Size = size;
            record->Stamp = n;
            // Every payload byte tells the record it belongs to.
            std::memset(room + sizeof(TRingRecord), static_cast<int>(n & 0xFF),
                        size - sizeof(TRingRecord));
            ring.Commit(end);
        }
    });
    for (std::uint32_t n = 0; n < cRecords; ++n) {
        const TRingRecord* record = nullptr;
        while ((record = ring.Front()) == nullptr) {
            std::this_thread::yield();
        }
        ASSERT_EQ(record->Stamp, n);
        ASSERT_EQ(record->Size, SizeOf(n, max));
        const auto* payload = reinterpret_cast<const unsigned char*>(record + 1);
        for (std::size_t i = 0; i < record->Size - sizeof(TRingRecord); ++i) {
            ASSERT_EQ(payload[i], n & 0xFF) << "record " << n << " byte " << i;
        }
        ring.Pop(*record);
        ring.NotifyRoom();
    }
    writer.join();
    EXPECT_EQ(ring.Front(), nullptr);
}

TEST(ThreadRing, AFullRingRefusesAndAWaiterGoesOnOnceTheReaderMakesRoom) {
    TThreadRing ring(4096, 1, false);
    const std::uint32_t size = detail::RingRound(sizeof(TRingRecord) + 200);
    int fitted = 0;
    std::uint64_t end = 0;
    while (std::byte* room = ring.TryReserve(size, end)) {
        auto* record = ::new (static_cast<void*>(room)) TRingRecord{};
        record->Size = size;
        ring.Commit(end);
        ++fitted;
    }
    EXPECT_EQ(fitted, static_cast<int>(4096 / size));
    // Nobody reads: the wait ends at its deadline, without room.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ring.AwaitRoom(size, start + std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // A reader that frees one record lets a waiter with a long deadline go at once.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ring.Pop(*ring.Front());
        ring.NotifyRoom();
    });
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_TRUE(ring.AwaitRoom(size, waited + std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(10));
    reader.join();
    // A closed ring ends every wait at once.
    ring.Close();
    EXPECT_FALSE(ring.AwaitRoom(size, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

} // namespace
} // namespace quillon
