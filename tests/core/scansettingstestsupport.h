#pragma once

// A configuration store on the test cluster whose scan settings
// ("/admin/config/scan") a test writes straight into the parameter store,
// which has no validator for them.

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

} // namespace coretest
