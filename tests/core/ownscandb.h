#pragma once

#include "owninstance.h"
#include "scandbtestaccess.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/scandb/scandb.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// A started scan database of instance 300 (above a byte: cut to one it would
// be 44) on the real database module, in a database of the suite's own; its
// worker records what it is told. Every test starts from empty scan tables.
// A suite derives and names its database and core in SetUpTestSuite().
class OwnScanDbIT : public testing::Test
{
protected:
    static constexpr int OWN = 300;

    static void startModule(const QString& database, const QString& core)
    {
        coreName = core;
        startDbpgAsInstance(database, core, OWN, setup, manager);
    }

    static void TearDownTestSuite() { stopDbpgModule(manager); }

    void SetUp() override
    {
        for (const char* table : {"scan.file", "scan.batch", "scan.result", "scan.archive_link", "scan.batch_link"})
            sql(QStringLiteral("DELETE FROM ") + QLatin1String(table));
        config = coreConfigOf(files, coreName);
        registry.add(manager);
        registry.add(config.get());
        start();
    }

    // A new service in place of the current one, as after a restart.
    void start()
    {
        db.reset();
        db = std::make_unique<tesk::core::ScanDb>(&registry);
        db->init();
        auto owned = std::make_unique<RecordingWorker>();
        worker = owned.get();
        tesk::core::ScanDbTestAccess::setWorker(*db, std::move(owned));
    }

    tesk::core::ScanDbPrivate& d() { return tesk::core::ScanDbTestAccess::privatePart(*db); }

    // A copy of the cached request as it is; null when it is not cached.
    std::unique_ptr<tesk::core::ScanRequest> cachedRequest(const QString& dataId)
    {
        std::unique_ptr<tesk::core::ScanRequest> copy;
        tesk::core::ScanDbTestAccess::update(*db, dataId, [&](tesk::core::CachedScanRequest& entry) {
            copy = std::make_unique<tesk::core::ScanRequest>(*entry.request);
        });
        return copy;
    }

    static QString sql(const QString& statement) { return runSql(setup, statement); }

    // A row of scan.file or scan.batch with the given key, data id and further
    // columns (SQL names and values, each list joined by ", ").
    static void insertRow(const char* table, int instance, quint64 requestId, const QString& dataId,
                          const QString& columns = QString(), const QString& values = QString())
    {
        sql(QStringLiteral("INSERT INTO %1 (instance_id, request_id, data_id%2) VALUES (%3, %4, '%5'%6)")
                .arg(QLatin1String(table), columns.isEmpty() ? QString() : QStringLiteral(", ") + columns)
                .arg(instance)
                .arg(requestId)
                .arg(dataId, values.isEmpty() ? QString() : QStringLiteral(", ") + values));
    }
    static void insertFile(quint64 requestId, const QString& dataId, const QString& columns = QString(),
                           const QString& values = QString(), int instance = OWN)
    {
        insertRow("scan.file", instance, requestId, dataId, columns, values);
    }
    static void insertBatch(quint64 requestId, const QString& dataId, const QString& columns = QString(),
                            const QString& values = QString(), int instance = OWN)
    {
        insertRow("scan.batch", instance, requestId, dataId, columns, values);
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;
    static inline QString coreName;

    IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    std::unique_ptr<tesk::core::ScanDb> db;
    RecordingWorker* worker = nullptr;
};

} // namespace testsupport
