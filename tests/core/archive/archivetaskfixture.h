#pragma once

// The engine-task archive blocks against the test build of our
// engine-kernel module: its real archive engine ("archive_1_linux") for what
// it answers, a scripted archive engine for the answers it never gives, and
// the file's request cached by a real scan database.

#include "../coreblockrun.h"
#include "../ekm/scriptedekm.h"
#include "../ownscandb.h"
#include "support/ekmtestsupport.h"

#include "common/foundation/serviceregistry.h"
#include "core/archive/archivetask.h"
#include "core/status/statusconstants.h"
#include "support/qtprinters.h"
#include "support/samplefiles.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace archivetest {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;

inline const QString ARCHIVE_ID = QStringLiteral("archive-data-id");
inline const QString REAL_ENGINE = QStringLiteral("archive_1_linux");
inline const QString SCRIPTED_ENGINE = QStringLiteral("archive_9_scripted");

// A zip of two small files.
inline const QList<testsupport::ArchiveEntry> TWO_FILES{{"a.txt", "first\n", {}}, {"dir/b.txt", "second entry\n", {}}};

// How the tests open an archive in the real engine before the later steps.
inline const QVariantMap OPEN_OPTIONS{{"data_id", "&data_id"},   {"file_id", "&file_id"},
                                      {"timeout", 1},            {"max_files", 100},
                                      {"max_size", 100},         {"file_type", "&file_type"},
                                      {"output", "open_result"}, {"output_description", "open_description"},
                                      {"output_error_open", "open_failed"}};

// A suite derives and names its database in SetUpTestSuite().
class ArchiveTaskIT : public testsupport::OwnScanDbIT
{
protected:
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        scripted = std::make_unique<ScriptedEkm>(setup);
        kernel = std::make_unique<tesk::core::CoreEngineKernel>(QVariantMap());
        kernel->init(scripted->manager.get());
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::core::CoreStatusManager>(&status);
        services.add<tesk::core::CoreEngineKernel>(kernel.get());
        context.m_services = &services;
        db->addToCache(testsupport::scanRequest(ARCHIVE_ID), false, false);
    }

    void TearDown() override
    {
        kernel.reset();
        scripted.reset();
    }

    void useRealEngine()
    {
        ScriptedEkm::registerEngines(status, {{REAL_ENGINE, scripted->moduleEngines(*kernel).value(REAL_ENGINE)}});
    }

    void useScriptedEngine()
    {
        ScriptedEkm::registerEngines(
            status, {{SCRIPTED_ENGINE, ScriptedEkm::engineStatus(tesk::core::ARCHIVE_ENGINE, "Scripted archives")}});
    }

    // The scripted engine's answer to every archive task.
    void answerWith(const QVariantMap& answer)
    {
        scripted->scriptBooking(int(tesk::ekm::event::Archive), {{"rc", 0}}, {EkmScripts::answerOf(answer)},
                                {{"engine_id", SCRIPTED_ENGINE}});
    }
    void answerWithResult(const QVariantMap& result) { answerWith({{"rc", 0}, {"result", result}}); }

    // The archive as libarchive writes it.
    QByteArray archiveBytes(const QList<testsupport::ArchiveEntry>& entries, const char* password = nullptr)
    {
        return testsupport::writtenArchive(m_dir.filePath(QStringLiteral("fixture-%1.zip").arg(++m_archives)),
                                           entries, password);
    }
    // The archive stored as the kernel's file; its file id.
    QString storeArchive(const QList<testsupport::ArchiveEntry>& entries, const char* password = nullptr)
    {
        return ScriptedEkm::storeFile(*kernel, archiveBytes(entries, password));
    }

    // Stores the archive and opens it in the real engine with "OpenExtract";
    // the variables then are the context after it, with the time before the
    // next step at 100 and the open task forgotten.
    void openRealArchive(const QList<testsupport::ArchiveEntry>& entries, const char* password = nullptr)
    {
        useRealEngine();
        variables.insert("file_id", storeArchive(entries, password));
        for (const char* counter : {"all_levels_archive_number", "all_levels_archive_size"})
            variables.insert(counter, tesk::core::archiveTreeCounterValue(
                                          QSharedPointer<tesk::core::ArchiveTreeCounter>::create(0)));
        ASSERT_TRUE(start(QStringLiteral("OpenExtract"), OPEN_OPTIONS));
        ASSERT_EQ(variable("open_result"), QVariant(0));
        variables = context.m_variables;
        variables.insert("extraction_time", qint64(100));
        archiveTasks(QStringLiteral("open"));
    }

    // Marks the archive's request cancelled in the scan database's cache.
    void cancelArchive()
    {
        ASSERT_TRUE(tesk::core::ScanDbTestAccess::update(*db, ARCHIVE_ID, [](tesk::core::CachedScanRequest& entry) {
            entry.request->verdict = tesk::Verdict::Cancelled;
        }));
    }

    // The inputs of the archive tasks of the type the module received since
    // the last call (every message is read and forgotten).
    QList<QVariantMap> archiveTasks(const QString& type)
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : scripted->messages()) {
            const QVariantMap input = message.toMap().value("input").toMap();
            if (message.toMap().value("event").toInt() == int(tesk::ekm::event::Archive)
                && input.value("type").toString() == type)
                inputs.append(input);
        }
        return inputs;
    }

    bool start(const QString& block, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::startBlock(block, options, context);
    }

    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    tesk::core::CoreStatusManager status;
    std::unique_ptr<ScriptedEkm> scripted;
    std::unique_ptr<tesk::core::CoreEngineKernel> kernel;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    QVariantMap variables;

private:
    QTemporaryDir m_dir;
    int m_archives = 0;
};

} // namespace archivetest
