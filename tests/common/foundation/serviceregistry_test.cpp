#include "common/foundation/serviceregistry.h"

#include <gtest/gtest.h>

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

#include "serviceregistry_test.moc"
