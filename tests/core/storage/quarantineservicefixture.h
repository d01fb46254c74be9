#pragma once

#include "core/storage/quarantine.h"

#include "../owninstance.h"

#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "core/storage/filestoragewriter.h"
#include "core/storage/quarantine_p.h"

#include "support/testeventloopthread.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace tesk::core {

class QuarantineTestAccess
{
public:
    static QuarantinePrivate& privatePart(Quarantine& q) { return *q.priv; }
    static FileStorageWriter& writer(Quarantine& q) { return *q.storageWriter; }
    static QString folder(const Quarantine& q) { return q.quarantineDir; }
    static QByteArray salt(const Quarantine& q) { return q.salt; }
    // Before the first range arrives.
    static void setReminderInterval(Quarantine& q, int ms) { q.reminderIntervalMs = ms; }
    // On the object's thread only.
    static const QTimer& timer(const Quarantine& q) { return q.cleanupTimer; }
    static QList<QString> readers(Quarantine& q)
    {
        std::lock_guard lock(q.readFilesMutex);
        return q.readFiles.keys();
    }
};

} // namespace tesk::core

namespace testsupport {

// The quarantine service of the core "east" (instance 300) on an event-loop
// thread of its own, over the real database module and a temporary folder;
// every test starts from empty quarantine tables.
class QuarantineServiceIT : public testing::Test
{
protected:
    static constexpr int OWN = 300;
    static constexpr int OTHER = 44;

    static void startSuite(const char* database)
    {
        startDbpgAsInstance(QString::fromLatin1(database), core(), OWN, setup, manager);
    }

    static void TearDownTestSuite() { stopDbpgModule(manager); }

    static QString core() { return QStringLiteral("east"); }

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(folder.isValid());
        sql(QStringLiteral("DELETE FROM quarantine.file"));
        thread.start();
    }

    void TearDown() override { stop(); }

    // Builds and initialises the service on its thread, with a core
    // configuration of the mode (and the quarantine path, when given).
    tesk::core::Quarantine& start(int mode = 1, const QString& quarantinePath = QString())
    {
        build(mode, quarantinePath);
        tesk::runOnOwnerThread(&thread, [this] { quarantine->init(); });
        return *quarantine;
    }

    // Builds the service on its thread, not initialised.
    tesk::core::Quarantine& build(int mode = 1, const QString& quarantinePath = QString())
    {
        stop();
        QByteArray ini = "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(mode)
            + "\ninstance_name=" + core().toUtf8() + "\n";
        if (!quarantinePath.isEmpty())
            ini += "quarantinepath=" + quarantinePath.toUtf8() + "\n";
        const QString path = files.writeNew(ini);
        config = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry = std::make_unique<tesk::ServiceRegistry>();
        registry->add(manager);
        registry->add(config.get());
        tesk::runOnOwnerThread(&thread, [this] {
            quarantine = std::make_unique<tesk::core::Quarantine>(registry.get(), storeFolder(), nullptr);
        });
        return *quarantine;
    }

    // Destroys the service on its thread.
    void stop()
    {
        tesk::runOnOwnerThread(&thread, [this] { quarantine.reset(); });
    }

    // The folder the core would give.
    QString storeFolder() const { return folder.filePath(QStringLiteral("q")); }
    QString saltFile() const
    {
        return storeFolder() + QLatin1Char('/') + QLatin1String(tesk::core::QUARANTINE_SALT_FILE);
    }

    static QString sql(const QString& statement) { return runSql(setup, statement); }

    QString records() const
    {
        return sql(QStringLiteral("SELECT string_agg(instance_id || ':' || file_id, ',' ORDER BY instance_id, file_id) "
                                  "FROM quarantine.file"));
    }

    // A record of the instance quarantined at the time, with the path given.
    static void insertRecord(int instance, const QString& id, qint64 quarantineTime, const QString& path = QString())
    {
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, path, quarantine_time) "
                           "VALUES (%1, '%2', '%3', %4)")
                .arg(instance)
                .arg(id, path)
                .arg(quarantineTime));
    }

    // A stored file of the whole bytes written by the owner; its path.
    QString quarantineFile(const QString& id, const QByteArray& bytes, const QString& owner = QStringLiteral("writer"))
    {
        QString path;
        EXPECT_TRUE(quarantine->addFile(tesk::core::QuarantinedFileBuilder().setId(id).setDataId(id).build(), owner,
                                        path));
        EXPECT_TRUE(quarantine->addToFile(id, owner, bytes));
        EXPECT_TRUE(quarantine->finalizeFile(id, owner));
        return path;
    }

    static QByteArray contentOf(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    QTemporaryDir folder;
    IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    std::unique_ptr<tesk::ServiceRegistry> registry;
    TestEventLoopThread thread;
    std::unique_ptr<tesk::core::Quarantine> quarantine;
};

// 64 lower-case hexadecimal characters, as the store names its files.
inline QString fileIdOf(int n)
{
    return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0'));
}

} // namespace testsupport
