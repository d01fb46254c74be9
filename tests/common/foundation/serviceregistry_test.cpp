#include "common/foundation/serviceregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class Store : public QObject
{
    Q_OBJECT
};

class SharedStore : public Store
{
    Q_OBJECT
};

class Other : public QObject
{
    Q_OBJECT
};

} // namespace

using tesk::ServiceRegistry;

TEST(ServiceRegistryTest, EmptyRegistryFindsNothing)
{
    const ServiceRegistry registry;
    EXPECT_EQ(registry.get<Store>(), nullptr);
    EXPECT_EQ(registry.get<Other>(), nullptr);
}

TEST(ServiceRegistryTest, LookupIsByTheExactRegisteredType)
{
    ServiceRegistry registry;
    SharedStore shared;
    Other other;
    // Registered under its base, as the core does for variant services.
    registry.add<Store>(&shared);
    registry.add(&other);

    EXPECT_EQ(registry.get<Store>(), &shared);
    EXPECT_EQ(registry.get<SharedStore>(), nullptr);
    EXPECT_EQ(registry.get<Other>(), &other);
    EXPECT_EQ(registry.get<QObject>(), nullptr);
}

TEST(ServiceRegistryTest, OneObjectUnderTwoKeysAndReplacement)
{
    ServiceRegistry registry;
    SharedStore first;
    SharedStore second;
    registry.add<SharedStore>(&first);
    registry.add<Store>(&first);
    EXPECT_EQ(registry.get<SharedStore>(), registry.get<Store>());

    registry.add<Store>(&second);
    EXPECT_EQ(registry.get<Store>(), &second);
    EXPECT_EQ(registry.get<SharedStore>(), &first);
}

TEST(ServiceRegistryTest, MistypedEntryCastsToNull)
{
    ServiceRegistry registry;
    Other other;
    registry.add<QObject>(&other);
    EXPECT_EQ(registry.get<QObject>(), &other);
    EXPECT_EQ(registry.get<Other>(), nullptr);
}

TEST(ServiceRegistryTest, ReplaceChangesOnlyAnExistingEntry)
{
    ServiceRegistry registry;
    SharedStore first;
    SharedStore second;
    registry.add<Store>(&first);
    registry.add<SharedStore>(&first);

    EXPECT_TRUE(registry.replace<Store>(&second));
    EXPECT_EQ(registry.get<Store>(), &second);
    // The other key of the same object keeps it.
    EXPECT_EQ(registry.get<SharedStore>(), &first);

    Other other;
    EXPECT_FALSE(registry.replace(&other));
    EXPECT_EQ(registry.get<Other>(), nullptr);
}

// Look-ups on other threads see the old or the new object, never anything
// else (the ThreadSanitizer build checks that the two do not race).
TEST(ServiceRegistryTest, LookupsOnOtherThreadsWhileAnEntryIsReplaced)
{
    ServiceRegistry registry;
    Store first;
    Store second;
    Other other;
    registry.add(&first);
    registry.add(&other);

    std::atomic<bool> done{false};
    std::atomic<int> strays{0};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!done.load()) {
                const Store* found = registry.get<Store>();
                if (found != &first && found != &second)
                    ++strays;
                if (registry.get<Other>() != &other)
                    ++strays;
                ++lookups;
            }
        });
    // Replacing goes on until the readers have looked up often enough,
    // bounded for a machine that gives them little time.
    bool replaced = true;
    for (int i = 0; replaced && (i < 2000 || lookups.load() < 20000) && i < 50'000'000; ++i)
        replaced = registry.replace(i % 2 ? &first : &second);
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(strays.load(), 0);
}

#include "serviceregistry_test.moc"
