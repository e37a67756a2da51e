// The statistics store as the hand-over between a producer and a reader thread.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <thread>

#include "device_stats.h"
#include "vector.h"

namespace {

void freePair(void *e)
{
    auto *p = static_cast<MetricPair *>(e);
    free(p->name);
    free(p->unit);
}

// Two GPUs (0 and 3) and the given metric names; no metric instances ("x" names have no class).
struct Store {
    vector_t *devices = vector_init(0, sizeof(uint32_t), nullptr);
    vector_t *metrics = vector_init(0, sizeof(MetricPair), freePair);
    DeviceStats *s = nullptr;
    explicit Store(std::initializer_list<const char *> names)
    {
        for (uint32_t gpu : {0u, 3u})
            vector_push_back(devices, &gpu);
        for (const char *n : names) {
            MetricPair p{strdup(n), strdup("u")};
            vector_push_back(metrics, &p);
        }
        s = deviceStatsInit(devices, metrics, 1, 0);
    }
    ~Store()
    {
        deviceStatsDestroy(s);
        vector_destroy(devices);
        vector_destroy(metrics);
    }
};

TEST(Store, ReaderBlocksUntilTheSampleAndEndsOnDone)
{
    Store st({"xa", "xb"});
    ASSERT_NE(st.s, nullptr);
    EXPECT_EQ(st.s->metricInstances->count, 0u);
    constexpr int kSamples = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kSamples; ++i) {
            const DeviceStatsSample s{(uint64_t)(i / 2 + 1) * 10, (double)i, 0}; // equal stamps in pairs
            EXPECT_EQ(deviceStatsAddSample(st.s, 3, "xa", &s), 0);
        }
        deviceStatsSetDone(st.s);
        deviceStatsWake(st.s);
    });
    int got = 0;
    uint64_t lastStamp = 0;
    DeviceStatsSample s;
    while (deviceStatsGetFirstEntry(st.s, 3, "xa", 0, &s) == 0) {
        EXPECT_EQ(s.value, (double)got);
        if (got > 0) {
            EXPECT_GE(s.timestamp, lastStamp); // equal only when the first was taken before the second came
        }
        lastStamp = s.timestamp;
        ++got;
    }
    producer.join();
    EXPECT_EQ(got, kSamples);
    EXPECT_EQ(deviceStatsGetFirstEntry(st.s, 3, "xb", 0, &s), -5); // done and empty: at once
    EXPECT_EQ(deviceStatsGetFirstEntry(st.s, 1, "xa", 0, &s), -1); // no such GPU
    EXPECT_EQ(deviceStatsAddSample(st.s, 3, "nope", &s), -6);
}

TEST(Store, DrainStopsAtTheClosingSampleAndHonoursDone)
{
    Store st({"sm"});
    const DeviceStatsSample samples[] = {{1, 5, 11}, {1, 6, 21}, {1, DBL_MAX, DBL_MAX}, {2, 7, 11}};
    for (const auto &s : samples)
        deviceStatsAddSample(st.s, 0, "sm", &s);
    vector_t *out = vector_init(0, sizeof(DeviceStatsSample), nullptr);
    ASSERT_EQ(deviceStatsDrainEntries(st.s, 0, "sm", 0, out), 0);
    EXPECT_EQ(out->count, 2u);
    out->count = 0;
    // The next cycle has started but its closing sample never comes.
    std::thread stopper([&] {
        deviceStatsSetDone(st.s);
        deviceStatsWake(st.s);
    });
    EXPECT_EQ(deviceStatsDrainEntries(st.s, 0, "sm", 0, out), -5);
    stopper.join();
    EXPECT_EQ(out->count, 1u);
    vector_destroy(out);
}

} // namespace
