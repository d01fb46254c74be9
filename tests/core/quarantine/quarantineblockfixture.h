#pragma once

#include "../dispatch/kernelblockfixture.h"
#include "../storage/quarantineservicefixture.h"

#include "core/quarantine/addtoquarantineblock.h"
#include "core/storage/quarantine.h"

#include "common/foundation/exception.h"
#include "support/eventloopwait.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <memory>

namespace tesk::core {

class AddToQuarantineTestAccess
{
public:
    // Replaces the sleeps of every run until restored; no run may be going.
    static std::function<void(quint16)> setSleeper(std::function<void(quint16)> sleeper)
    {
        return std::exchange(AddToQuarantineBlock::sleeper(), std::move(sleeper));
    }
    // Runs once, at the next run's moment between its look and its claim;
    // null disarms it.
    static void beforeNextClaim(std::function<void()> hook) { AddToQuarantineBlock::beforeClaim() = std::move(hook); }
    static bool claim(const QString& fileId) { return AddToQuarantineBlock::claimFileId(fileId); }
    static void release(const QString& fileId) { AddToQuarantineBlock::releaseFileId(fileId); }
    static bool isClaimed(const QString& fileId) { return AddToQuarantineBlock::isFileIdClaimed(fileId); }
};

} // namespace tesk::core

namespace coretest {

// testsupport::ScriptedEkmBlockIT with the quarantine of the scan
// database's instance (300) over a folder of the test's own, emptied of
// records, as a service of the run's context. Sleeps of quarantining runs
// only record their seconds (sleeps()) unless a test installs its own.
// A suite names its database and core in SetUpTestSuite() (startModule()).
class QuarantineBlockIT : public testsupport::ScriptedEkmBlockIT
{
protected:
    void SetUp() override
    {
        ScriptedEkmBlockIT::SetUp();
        sql(QStringLiteral("DELETE FROM quarantine.file"));
        ASSERT_TRUE(folder.isValid());
        startQuarantine(folder.filePath(QStringLiteral("q")));
        previousSleeper = tesk::core::AddToQuarantineTestAccess::setSleeper([this](quint16 seconds) {
            std::lock_guard lock(sleepsMutex);
            recordedSleeps.append(seconds);
        });
    }

    void TearDown() override
    {
        tesk::core::AddToQuarantineTestAccess::setSleeper(previousSleeper);
        tesk::core::AddToQuarantineTestAccess::beforeNextClaim(nullptr);
        quarantine.reset();
        ScriptedEkmBlockIT::TearDown();
    }

    // A quarantine over the folder in place of the current one.
    void startQuarantine(const QString& path)
    {
        quarantine.reset();
        quarantineFolder = path;
        quarantine = std::make_unique<tesk::core::Quarantine>(&registry, path, nullptr);
        try {
            quarantine->init();
        } catch (const tesk::Exception& e) {
            FAIL() << e.message().toStdString();
        }
        services.add<tesk::core::Quarantine>(quarantine.get());
    }

    // Runs the block of the type on the context, on a thread of its own as
    // an executor does; the transition it took (true: default).
    static bool runBlock(const QString& type, const QVariantMap& options, tesk::workflow::WorkflowContext& on)
    {
        BlockThread thread([&] { return coretest::startBlock(type, options, on); });
        bool result = false;
        EXPECT_TRUE(thread.finish(result)) << "the block did not end";
        return result;
    }

    // A context of the test's services with the variables.
    std::unique_ptr<tesk::workflow::WorkflowContext> contextWith(const QVariantMap& variables)
    {
        auto made = std::make_unique<tesk::workflow::WorkflowContext>();
        made->m_services = &services;
        made->m_variables = variables;
        return made;
    }

    // The whole plain content of the quarantined file, as the store reads it.
    QByteArray readBack(const QString& fileId)
    {
        QByteArray content;
        for (;;) {
            QByteArray chunk;
            bool last = false;
            if (!quarantine->readFromFile(fileId, QStringLiteral("test-reader"), chunk, last, false)) {
                ADD_FAILURE() << "cannot read " << fileId.toStdString();
                return content;
            }
            content += chunk;
            if (last)
                return content;
        }
    }

    // This instance's record of the id; an empty id when there is none.
    tesk::core::QuarantinedFile record(const QString& fileId)
    {
        tesk::core::QuarantinedFile found;
        if (!quarantine->getQuarantinedFile(fileId, &found, false))
            return {};
        return found;
    }

    // The files under the quarantine folder but its salt, relative to it.
    QStringList storedFiles() const
    {
        QStringList files;
        const QDir root(quarantineFolder);
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = root.relativeFilePath(it.next());
            if (path != QLatin1String(tesk::core::QUARANTINE_SALT_FILE))
                files << path;
        }
        return files;
    }

    // The inputs of the engine-kernel commands of the id since the last look.
    QList<QVariantMap> commandInputs(int mid) const
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : scripted->messages()) {
            if (message.toMap().value(QStringLiteral("mid")).toInt() == mid)
                inputs.append(message.toMap().value(QStringLiteral("input")).toMap());
        }
        return inputs;
    }

    QString storeInKernel(const QByteArray& bytes) { return ekmtest::ScriptedEkm::storeFile(*kernel, bytes); }

    // A record of this instance with the path and nothing else.
    static void insertRecord(const QString& fileId, const QString& path)
    {
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, path, quarantine_time) "
                           "VALUES (%1, '%2', '%3', 1)")
                .arg(OWN)
                .arg(fileId, path));
    }

    QList<quint16> sleeps()
    {
        std::lock_guard lock(sleepsMutex);
        return recordedSleeps;
    }

    QTemporaryDir folder;
    QString quarantineFolder;
    std::unique_ptr<tesk::core::Quarantine> quarantine;
    std::function<void(quint16)> previousSleeper;
    std::mutex sleepsMutex;
    QList<quint16> recordedSleeps;
};

} // namespace coretest
