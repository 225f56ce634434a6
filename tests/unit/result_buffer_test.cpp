// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
#include <gtest/gtest.h>
#include "tavoInt.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <random>
#include <vector>

namespace {

// Values count up from first and wrap modulo 256, so Bytes(100) followed by Bytes(600, 100) equals
// Bytes(700). A lost or repeated byte shows in the comparison, though a shift by a multiple of 256
// within one pattern would not.
std::vector<unsigned char> Bytes(int n, unsigned char first = 0) {
    std::vector<unsigned char> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) {
        v[static_cast<std::size_t>(i)] = static_cast<unsigned char>(first + i);
    }
    return v;
}

class ResultBufferTest : public ::testing::Test {
protected:
    void SetUp() override { ResultBufferInit(&r_); }
    // Also runs after tests that have cleared the buffer themselves, so it relies on a clear
    // without storage being allowed.
    void TearDown() override { ResultBufferClear(&r_); }

    // The assertion returns from this helper only: a failed append is reported, but the calling
    // test goes on.
    void Append(const std::vector<unsigned char> &v) {
        ASSERT_TRUE(ResultBufferAppend(&r_, v.data(), static_cast<int>(v.size())));
    }
    // The result is cut to the count the buffer reports, so comparing it with an expected vector
    // checks the number of bytes as well as their values.
    std::vector<unsigned char> Take(int n) {
        std::vector<unsigned char> out(static_cast<std::size_t>(n));
        int got = ResultBufferTake(&r_, out.data(), n);
        out.resize(static_cast<std::size_t>(got));
        return out;
    }

    ResultBuffer r_;
};

TEST_F(ResultBufferTest, NewBufferIsEmptyWithoutStorage) {
    EXPECT_EQ(r_.buf, nullptr);
    EXPECT_EQ(r_.allocated, 0);
    EXPECT_EQ(ResultBufferLength(&r_), 0);
}

TEST_F(ResultBufferTest, GrowsToWaitingBytesPlusAppendedLengthPlusIncrement) {
    Append(Bytes(100));
    EXPECT_EQ(r_.allocated, 612);
    EXPECT_EQ(ResultBufferLength(&r_), 100);
    // 700 bytes do not fit in the 612 held, so the storage grows. The new size counts the 100
    // waiting bytes, not the 612 allocated: 100 + 600 + 512 = 1212.
    Append(Bytes(600, 100));
    EXPECT_EQ(r_.allocated, 100 + 600 + 512);
    EXPECT_EQ(ResultBufferLength(&r_), 700);
    std::vector<unsigned char> all = Take(700);
    EXPECT_EQ(all, Bytes(700));
}

// What a large result held before does not count once it has been taken:
// sizing by the storage held would ask for the old result and the new one
// together, which near the host's limit fails although the new one fits.
TEST_F(ResultBufferTest, GrowthAfterALargeTakeIsSizedByWhatStillWaits) {
    // waiting: bytes of the first result left when the second arrives.
    for (int waiting : {0, 1, 300}) {
        constexpr int kFirst = 100000;
        constexpr int kSecond = 150000;
        Append(Bytes(kFirst));
        Take(kFirst - waiting);
        Append(Bytes(kSecond, 9));
        EXPECT_EQ(r_.allocated, waiting + kSecond + 512) << "waiting " << waiting;
        // The bytes left over are the tail of the first pattern. With 300 waiting they start at
        // 99700, which wraps to 116.
        std::vector<unsigned char> expected = Bytes(waiting, static_cast<unsigned char>(kFirst - waiting));
        std::vector<unsigned char> second = Bytes(kSecond, 9);
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(Take(waiting + kSecond), expected) << "waiting " << waiting;
    }
}

// Small storage stays for the next result; large storage goes back once
// everything was handed out, by a take or a discard.
TEST_F(ResultBufferTest, DrainedBufferKeepsSmallStorageAndReleasesLarge) {
    // Storage for n bytes is n + 512, so this length allocates exactly RESULT_BUFFER_KEEP; one
    // byte more is the smallest case that must be released.
    constexpr int kLargestKept = RESULT_BUFFER_KEEP - 512;
    struct Case {
        int appended;
        bool byDiscard;
        bool kept;
    };
    for (Case c : {Case{100, false, true}, Case{kLargestKept, false, true},
                   Case{kLargestKept + 1, false, false}, Case{kLargestKept + 1, true, false},
                   Case{1 << 20, false, false}, Case{1 << 20, true, false}}) {
        Append(Bytes(c.appended));
        // Partly taken, the storage stays whatever its size.
        Take(c.appended - 1);
        EXPECT_NE(r_.buf, nullptr) << c.appended;
        if (c.byDiscard) {
            ResultBufferDiscard(&r_, 1);
        } else {
            // The last byte's value is its index modulo 256, here appended - 1.
            EXPECT_EQ(Take(1), Bytes(1, static_cast<unsigned char>(c.appended - 1)));
        }
        EXPECT_EQ(ResultBufferLength(&r_), 0);
        EXPECT_EQ(r_.buf != nullptr, c.kept) << c.appended;
        EXPECT_EQ(r_.allocated, c.kept ? c.appended + 512 : 0) << c.appended;
        Append(Bytes(10, 3));
        EXPECT_EQ(Take(10), Bytes(10, 3));
        // Each case must start without storage. Otherwise the RESULT_BUFFER_KEEP bytes kept by the
        // second case would hold the third case's append without growing, and its release would
        // not be tested.
        ResultBufferClear(&r_);
    }
}

TEST_F(ResultBufferTest, AppendThatFitsKeepsTheStorage) {
    Append(Bytes(100));
    unsigned char *storage = r_.buf;
    // 100 + 512 fills the 612 bytes to the last one, the largest append that still fits.
    Append(Bytes(512, 100));
    EXPECT_EQ(r_.buf, storage);
    EXPECT_EQ(r_.allocated, 612);
    EXPECT_EQ(ResultBufferLength(&r_), 612);
}

TEST_F(ResultBufferTest, AppendOfNothingAllocatesNothing) {
    ASSERT_TRUE(ResultBufferAppend(&r_, nullptr, 0));
    EXPECT_EQ(r_.buf, nullptr);
    EXPECT_EQ(r_.allocated, 0);
    EXPECT_EQ(ResultBufferLength(&r_), 0);
}

TEST_F(ResultBufferTest, TakeFromEmptyReturnsZeroAndLeavesDestination) {
    unsigned char dst[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ResultBufferTake(&r_, dst, 4), 0);
    // The first take met a buffer that never had storage; this one leaves a drained buffer that
    // still holds some.
    Append(Bytes(3));
    Take(3);
    EXPECT_EQ(ResultBufferTake(&r_, dst, 4), 0);
    for (unsigned char c : dst) {
        EXPECT_EQ(c, 0xAA);
    }
}

TEST_F(ResultBufferTest, PartialTakeContinuesWithTheNextByte) {
    Append(Bytes(10));
    EXPECT_EQ(Take(4), Bytes(4));
    EXPECT_EQ(ResultBufferLength(&r_), 6);
    EXPECT_EQ(Take(4), Bytes(4, 4));
    // Only bytes 8 and 9 are left, so a request for four yields two.
    EXPECT_EQ(Take(4), Bytes(2, 8));
}

TEST_F(ResultBufferTest, TakeOfAllOrMoreEmptiesButKeepsStorage) {
    for (int extra : {0, 1, 1000}) {
        Append(Bytes(50));
        std::vector<unsigned char> got = Take(50 + extra);
        EXPECT_EQ(got, Bytes(50)) << "extra " << extra;
        EXPECT_EQ(ResultBufferLength(&r_), 0);
        EXPECT_NE(r_.buf, nullptr);
        // The first round allocates 50 + 512; later rounds reuse that storage, so the size stays
        // the same.
        EXPECT_EQ(r_.allocated, 562);
    }
}

TEST_F(ResultBufferTest, ClearWithoutStorageOnlyEmpties) {
    ResultBufferClear(&r_);
    EXPECT_EQ(r_.buf, nullptr);
    EXPECT_EQ(r_.allocated, 0);
    EXPECT_EQ(ResultBufferLength(&r_), 0);
}

TEST_F(ResultBufferTest, ClearFreesStorageAndAppendsStartAfresh) {
    Append(Bytes(700));
    // Leaves the waiting bytes starting past the front of the storage, so the clear has a read
    // position to reset too.
    Take(10);
    ResultBufferClear(&r_);
    EXPECT_EQ(r_.buf, nullptr);
    EXPECT_EQ(r_.allocated, 0);
    EXPECT_EQ(ResultBufferLength(&r_), 0);
    Append(Bytes(100, 7));
    EXPECT_EQ(r_.allocated, 612);
    EXPECT_EQ(Take(100), Bytes(100, 7));
}

TEST_F(ResultBufferTest, SmallTakesFromALargeBufferComeInOrder) {
    constexpr int kSize = 100000;
    std::vector<unsigned char> data(kSize);
    for (int i = 0; i < kSize; i++) {
        // The i / 256 term keeps the pattern from repeating every 256 bytes: index 0 gives 0,
        // index 256 gives 1793, which wraps to 1.
        data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + i / 256);
    }
    Append(data);
    std::vector<unsigned char> out;
    while (ResultBufferLength(&r_) > 0) {
        std::vector<unsigned char> piece = Take(13);
        // Without this stop, a take that returned nothing while bytes were still reported would
        // loop forever. The last piece is short: 100000 is 7692 * 13 + 4.
        ASSERT_FALSE(piece.empty());
        out.insert(out.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(out, data);
}

// Appends, takes and discards of random sizes, checked against a plain
// queue: the order of the bytes survives every move of the storage.
TEST_F(ResultBufferTest, MatchesAQueueUnderRandomAppendsAndTakes) {
    // The fixed seed repeats the same sequence on each run with a given standard library, so a
    // reported step can be reached again.
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> size(0, 1500);
    std::uniform_int_distribution<int> action(0, 2);
    std::deque<unsigned char> model;
    unsigned char next = 0;
    for (int step = 0; step < 3000; step++) {
        int n = size(rng);
        switch (action(rng)) {
        case 0: {
            std::vector<unsigned char> v(static_cast<std::size_t>(n));
            for (unsigned char &c : v) {
                // The counter runs on across appends, so bytes from neighbouring appends follow
                // each other in value and a swap shows.
                c = next++;
            }
            Append(v);
            model.insert(model.end(), v.begin(), v.end());
            break;
        }
        case 1: {
            std::vector<unsigned char> got = Take(n > 0 ? n : 1);
            std::size_t expected = std::min(model.size(), static_cast<std::size_t>(n > 0 ? n : 1));
            // Must come before the comparison below, which would read past the end of the model if
            // too many bytes came back.
            ASSERT_EQ(got.size(), expected) << "step " << step;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin())) << "step " << step;
            model.erase(model.begin(), model.begin() + static_cast<long>(expected));
            break;
        }
        case 2: {
            // n may exceed what waits; the buffer must then drop just what it has, as the model
            // does.
            ResultBufferDiscard(&r_, n);
            std::size_t dropped = std::min(model.size(), static_cast<std::size_t>(n));
            model.erase(model.begin(), model.begin() + static_cast<long>(dropped));
            break;
        }
        }
        ASSERT_EQ(ResultBufferLength(&r_), static_cast<int>(model.size())) << "step " << step;
        // The waiting bytes, from head on, must lie wholly inside the storage after every
        // operation.
        ASSERT_LE(r_.head + r_.used, r_.allocated);
        if (!model.empty()) {
            ASSERT_EQ(*ResultBufferData(&r_), model.front()) << "step " << step;
        }
    }
}

// The limit is checked before any storage is touched, so a buffer that only
// claims to be that large is enough to see it.
TEST(ResultBufferLimit, AppendPastTheHostBlockLimitFailsAndChangesNothing) {
    unsigned char storage[1];
    // Claims 100 bytes less than the limit, all in use, so 1000 more overshoot it by 900. The
    // storage is a one-byte local array, which is why this test does without the fixture: its
    // teardown would pass the buffer to ResultBufferClear.
    ResultBuffer r{storage, TAVO_MAX_BLOCK - 100, TAVO_MAX_BLOCK - 100, 0};
    unsigned char more[1000] = {};
    EXPECT_FALSE(ResultBufferAppend(&r, more, 1000));
    EXPECT_EQ(r.buf, storage);
    EXPECT_EQ(r.allocated, TAVO_MAX_BLOCK - 100);
    EXPECT_EQ(r.used, TAVO_MAX_BLOCK - 100);
    EXPECT_EQ(r.head, 0);
}

}  // namespace
