#pragma once

#include "../dispatch/kernelblockfixture.h"
#include "../outputstores.h"
#include "transferwaittestaccess.h"

#include "common/extension/ekmwire.h"
#include "support/userfeatures.h"

#include <QtCore/QTemporaryDir>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace coretest {

// The options of the sanitized and the DLP block over the variables the
// suites set.
inline const QVariantMap SANITIZED_OPTIONS{{"file_id", "&sanitized_file.file_id"},
                                           {"dataId", "&data_id"},
                                           {"file_name", "&sanitized_file.filename_in"},
                                           {"converted_to", "&sanitized_file.converted_to"},
                                           {"output", "_sanitized_stored"}};
inline const QVariantMap DLP_OPTIONS{{"file_id", "&watermarked_file.file_id"},
                                     {"dataId", "&data_id"},
                                     {"dlp_result", "&dlp_result"},
                                     {"file_name", "&watermarked_file.filename_in"},
                                     {"converted_to", "&watermarked_file.converted_to"}};

// coretest::KernelBlockIT with the two output stores, a user store holding
// "CORP/jdoe" and "LOCAL/jsmith", and the pauses of the stored-output
// blocks' wait only recorded (onPause acts on the next one). A suite adds
// what the stores should find in the registry before SetUp() starts them.
class StoredOutputBlockIT : public KernelBlockIT
{
protected:
    void SetUp() override
    {
        KernelBlockIT::SetUp();
        testsupport::clearUserTables(setup);
        userStore = std::make_unique<tesk::rest::ConfigDb>();
        userStore->init(manager);
        users = testsupport::addUserFeatures(*userStore, services, userFolder.path());
        ASSERT_NE(users, nullptr);
        sql(QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled) VALUES ('CORP', 'LDAP', 1);"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id) "
                           "SELECT 'jdoe', 'J', directory_id FROM setup.shared_directory WHERE name = 'CORP';"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('jsmith', 'S', 1, '', '{}')"));
        jdoe = quint32(users->getUserIdByName("CORP/jdoe"));
        jsmith = quint32(users->getUserIdByName("LOCAL/jsmith"));
        ASSERT_NE(jdoe, 0u);
        ASSERT_NE(jsmith, 0u);
        ASSERT_EQ(stores.start(registry, services, setup), QString());
        previousSleeper = tesk::core::storedoutput::TransferWaitTestAccess::setSleeper([this](quint16 seconds) {
            std::function<void()> act;
            {
                std::lock_guard lock(pausesMutex);
                pauses.append(seconds);
                act = std::exchange(onPause, {});
            }
            if (act)
                act();
        });
    }

    void TearDown() override
    {
        tesk::core::storedoutput::TransferWaitTestAccess::setSleeper(previousSleeper);
        stores.stop();
        userStore.reset();
        KernelBlockIT::TearDown();
    }

    // Caches the request of the data id as intake leaves it, with the facts
    // an output's name takes, submitted by jdoe.
    void cacheRequest(const QString& dataId, quint64 requestId, qint64 receivedAt = 0)
    {
        db->addToCache(testsupport::scanRequest(dataId), false, false);
        tesk::core::ScanDbTestAccess::update(*db, dataId, [&](tesk::core::CachedScanRequest& entry) {
            entry.request->requestId = requestId;
            entry.request->instanceId = OWN;
            entry.request->receiveDataTimestamp = receivedAt;
            entry.request->source = QStringLiteral("10.1.2.3");
            entry.request->userId = jdoe;
        });
    }

    // Runs the block on a thread of its own, as an executor does.
    static bool runOn(tesk::workflow::BaseWorkflowBlock& block, const QVariantMap& options)
    {
        coretest::BlockThread thread([&] { return block.start(options); });
        bool result = false;
        EXPECT_TRUE(thread.finish(result)) << "the block did not end";
        return result;
    }

    // The chunks asked of the kernel since the last look.
    int chunkRequests() const
    {
        int count = 0;
        for (const QVariant& message : scripted->messages())
            count += message.toMap().value(QStringLiteral("mid")).toInt() == tesk::ekm::mid::GetResourceChunk ? 1 : 0;
        return count;
    }

    QStringList workerCalls(const QString& prefix) const
    {
        QStringList found;
        for (const QString& call : worker->calls()) {
            if (call.startsWith(prefix))
                found << call;
        }
        return found;
    }

    QList<quint16> recordedPauses()
    {
        std::lock_guard lock(pausesMutex);
        return pauses;
    }

    QString dlpDetails(const QString& dataId) const
    {
        const std::unique_ptr<tesk::core::ScanRequest> request = db->queryScanRequest(dataId);
        return request ? request->dlpDetails : QString();
    }

    QTemporaryDir userFolder;
    std::unique_ptr<tesk::rest::ConfigDb> userStore;
    tesk::rest::UserFeature* users = nullptr;
    quint32 jdoe = 0;
    quint32 jsmith = 0;
    coretest::OutputStores stores;
    std::function<void(quint16)> previousSleeper;
    std::mutex pausesMutex;
    QList<quint16> pauses;
    // Runs on the next pause, on the block's thread.
    std::function<void()> onPause;
};

} // namespace coretest
