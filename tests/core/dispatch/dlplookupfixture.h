#pragma once

// The runs of the DLP lookup blocks against the test build of our
// engine-kernel module: a scripted DLP engine beside the module's real
// resources and stored files, the record of what the module received,
// requests cached by a real scan database and users in a real user store.
// A suite names its database (startModule()) and the block it starts.

#include "kernelblockfixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/status/statusconstants.h"
#include "support/userfeatures.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dlptest {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::jsonToMap;
using tesk::mapToJson;

inline const QString& DATA_ID = coretest::KERNEL_BLOCK_DATA_ID;
inline const QString PARENT_ID = QStringLiteral("archive-1");
inline const QString FIRST_ENGINE = QStringLiteral("wardexa_7_scripted");
inline const QString SECOND_ENGINE = QStringLiteral("wardexb_7_scripted");
inline const QString FAILED = QStringLiteral("prevent_data_leak_failed");
inline const QString REASON = QStringLiteral("prevent_data_leak_fail_reason");
inline const QString PDF_ONLY = QStringLiteral(R"({"ccn": ["PDF"]})");

inline const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"file_groups", "&file_info.group_ids"},
                          {"file_types", "&file_info.type_ids"},
                          {"file_extensions", "&file_info.extensions"},
                          {"file_type", "&file_info.type"},
                          {"enabled", "&dlp_enabled"},
                          {"option_prefix", "dlp."},
                          {"timeout", "&dlp_timeout"},
                          {"retry", 2},
                          {"output", "watermarked_file"},
                          {"prevent_data_leak_failed_output", FAILED},
                          {"result", "dlp_result"},
                          {"engine_metadata_key", "wardex"},
                          {"skip_dlp_lookup", "skip_dlp"}};

inline QVariantMap withOption(const QString& name, const QVariant& value)
{
    QVariantMap options = OPTIONS;
    options.insert(name, value);
    return options;
}

// An engine answer: the result map under rc 0.
inline QVariantMap answerOf(const QVariantMap& result)
{
    return {{"rc", 0}, {"result", result}};
}

class DLPLookupIT : public coretest::KernelBlockIT
{
protected:
    void SetUp() override
    {
        KernelBlockIT::SetUp();
        testsupport::clearUserTables(setup);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        users = testsupport::addUserFeatures(*store, services, userFolder.path());
        ASSERT_NE(users, nullptr);
        sql(QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled) VALUES ('CORP', 'LDAP', 1);"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id) "
                           "SELECT 'jdoe', 'J', directory_id FROM setup.shared_directory WHERE name = 'CORP'"));
        variables = {{"data_id", DATA_ID},
                     {"file_id", ScriptedEkm::storeFile(*kernel, "a stored file")},
                     {"file_info.group_ids", QVariantList{"document"}},
                     {"file_info.type_ids", QVariantList{"pdf", 7}},
                     {"file_info.extensions", QVariantList{"pdf"}},
                     {"file_info.type", "pdf"},
                     {"dlp_enabled", true},
                     {"dlp_timeout", 1},
                     {"dlp.ccn", true},
                     {"rest.header.filename", "reports%2Fq1%20sales.pdf"}};
    }

    void TearDown() override
    {
        store.reset();
        KernelBlockIT::TearDown();
    }

    // The DLP engines, each with its features (engine id -> features text).
    void useEngines(const QMap<QString, QString>& engines)
    {
        for (auto engine = engines.cbegin(); engine != engines.cend(); ++engine) {
            QVariantMap engineStatus = ScriptedEkm::engineStatus(tesk::core::DLP_ENGINE, "Wardex DLP");
            engineStatus.insert(tesk::ekm::status::engineFeatures(), engine.value());
            ScriptedEkm::registerEngines(status, {{engine.key(), engineStatus}});
        }
    }
    void useEngine(const QString& features = PDF_ONLY) { useEngines({{FIRST_ENGINE, features}}); }

    // The scripted engine accepts each request and answers with the map.
    void answerWith(const QVariantMap& answer, int delayMs = 0)
    {
        scripted->scriptBooking(2041, {{"rc", 0}}, {EkmScripts::answerOf(answer, delayMs)},
                                {{"engine_id", FIRST_ENGINE}});
    }

    // The DLP requests the module received since the last look.
    QList<QVariantMap> requests() const { return bookingInputs(2041); }

    static QVariantMap detailsOf(const QString& dataId, tesk::core::ScanDb& scanDb)
    {
        const std::unique_ptr<tesk::core::ScanRequest> request = scanDb.queryScanRequest(dataId);
        return request ? jsonToMap(request->dlpDetails) : QVariantMap();
    }
    QVariantMap details() { return detailsOf(DATA_ID, *db); }

    void changeRequest(const QString& dataId, const std::function<void(tesk::core::ScanRequest&)>& change)
    {
        tesk::core::ScanDbTestAccess::update(*db, dataId,
                                             [&](tesk::core::CachedScanRequest& entry) { change(*entry.request); });
    }

    // Caches the parent and makes it the request's parent.
    void cacheParent(const QString& parentDetails = QStringLiteral("{}"))
    {
        tesk::core::ScanRequest parent = testsupport::scanRequest(PARENT_ID);
        parent.dlpDetails = parentDetails;
        db->addToCache(parent, false, false);
        changeRequest(DATA_ID, [](tesk::core::ScanRequest& request) { request.parentDataId = PARENT_ID; });
    }

    // The preference map the only request carried.
    QVariantMap sentPreferences()
    {
        const QList<QVariantMap> sent = requests();
        EXPECT_EQ(sent.size(), 1);
        return sent.isEmpty() ? QVariantMap() : jsonToMap(sent.first().value("preference").toString());
    }

    QTemporaryDir userFolder;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    tesk::rest::UserFeature* users = nullptr;
};

} // namespace dlptest
