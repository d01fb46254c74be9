#pragma once

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"
#include "support/pgcluster.h"
#include "support/testeventloopthread.h"

#include <QtCore/QTemporaryDir>

#include <memory>

namespace coretest {

// The sanitized-output and the DLP-output store, each over a folder of its
// own with its table emptied, made and destroyed on a thread with an event
// loop as the core's stores are, and services of the registry given.
// stop() (or destruction) comes once no run can reach them any more.
class OutputStores
{
public:
    OutputStores() = default;
    OutputStores(const OutputStores&) = delete;
    OutputStores& operator=(const OutputStores&) = delete;
    ~OutputStores() { stop(); }

    // The stores find their database and configuration in own and become
    // services of services; empty on success, otherwise what failed.
    QString start(tesk::ServiceRegistry& own, tesk::ServiceRegistry& services, const QVariantMap& setup)
    {
        if (!m_folder.isValid())
            return QStringLiteral("no temporary folder");
        m_thread.start();
        QString failed;
        tesk::runOnOwnerThread(&m_thread, [&] {
            try {
                sanitized = std::make_unique<tesk::core::SanitizedStorage>(&own, m_folder.filePath(QStringLiteral("san")));
                sanitized->init();
                dlp = std::make_unique<tesk::core::DLPStorage>(&own, m_folder.filePath(QStringLiteral("dlp")));
                dlp->init();
            } catch (const tesk::Exception& e) {
                failed = QStringLiteral("output stores: ") + e.message();
            }
        });
        if (!failed.isEmpty())
            return failed;
        services.add(sanitized.get());
        services.add(dlp.get());
        testsupport::runSql(setup, QStringLiteral("DELETE FROM sanitized.file"));
        testsupport::runSql(setup, QStringLiteral("DELETE FROM dlp.file"));
        return {};
    }

    void stop()
    {
        if (!sanitized && !dlp)
            return;
        tesk::runOnOwnerThread(&m_thread, [this] {
            sanitized.reset();
            dlp.reset();
        });
    }

    std::unique_ptr<tesk::core::SanitizedStorage> sanitized;
    std::unique_ptr<tesk::core::DLPStorage> dlp;

private:
    QTemporaryDir m_folder;
    testsupport::TestEventLoopThread m_thread;
};

} // namespace coretest
