#pragma once

// A configuration store on the test cluster whose scan settings
// ("/admin/config/scan") a test writes straight into the parameter store,
// which has no validator for them, and the same for a store of others.

#include "common/extension/extensionmanager.h"
#include "core/status/statusconstants.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

namespace coretest {

class ScanSettings
{
public:
    // The database module stays the caller's and must outlive the store.
    explicit ScanSettings(tesk::Extension::ExtensionManager* manager) { store.init(manager); }

    // Replaces the stored scan settings; {} leaves "max_queue_per_agent" absent.
    void set(const QVariantMap& scan)
    {
        const QString text =
            QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(scan)).toJson(QJsonDocument::Compact));
        ASSERT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(store)->insert(tesk::core::SCAN_CONFIGURATION_KEY, text));
        ASSERT_EQ(store.getConfiguration(tesk::core::SCAN_CONFIGURATION_KEY), scan);
    }

    void setCapacity(int capacity) { set({{tesk::core::MAX_QUEUE_PER_AGENT, capacity}}); }

    tesk::rest::ConfigDb store;
};

// The scan settings of another store replaced while alive, then put back as
// they were stored.
class ScopedScanSettings
{
public:
    ScopedScanSettings(tesk::rest::ConfigDb& store, const QVariantMap& scan)
        : m_store(store)
        , m_before(tesk::rest::ConfigDbTestAccess::baseConfig(store)->fetch(tesk::core::SCAN_CONFIGURATION_KEY))
    {
        write(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(scan)).toJson(QJsonDocument::Compact)));
        EXPECT_EQ(m_store.getConfiguration(tesk::core::SCAN_CONFIGURATION_KEY), scan);
    }
    ~ScopedScanSettings() { write(m_before); }
    ScopedScanSettings(const ScopedScanSettings&) = delete;
    ScopedScanSettings& operator=(const ScopedScanSettings&) = delete;

private:
    void write(const QString& text)
    {
        EXPECT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(m_store)->insert(tesk::core::SCAN_CONFIGURATION_KEY, text));
    }

    tesk::rest::ConfigDb& m_store;
    const QString m_before;
};

} // namespace coretest
