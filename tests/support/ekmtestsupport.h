#pragma once

#include "common/extension/ekmwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/engineresultcontainer.h"
#include "support/ekmsetup.h"
#include "support/heldresources.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ekmtest {

// Pseudo-random bytes from the seed; size is a multiple of four.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// The JSON object text as a map; empty when it is none.
inline QVariantMap parseObject(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object().toVariantMap();
}

// Maps handed to a callback, copied as they come (the module's maps live
// only during the call).
class Received
{
public:
    static void callback(QVariantMap* map, void* context)
    {
        auto* self = static_cast<Received*>(context);
        std::lock_guard lock(self->m_mutex);
        self->m_maps.append(*map);
        self->m_arrived.notify_all();
    }

    // Waits until count maps came, for at most the time given.
    bool waitFor(qsizetype count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, limit, [&] { return m_maps.size() >= count; });
    }

    QList<QVariantMap> maps() const
    {
        std::lock_guard lock(m_mutex);
        return m_maps;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    QList<QVariantMap> m_maps;
};

// One answer of a booked request as the result container hands it on: the
// "result" map, or the error text of a failed answer.
struct Answer
{
    bool failed = false;
    QVariantMap result;
    QString error;
    int count = 0;
};

// The built module behind a real extension manager and the engine-kernel
// client, with its resource folder in a temporary folder. The module's log
// lines are captured from the start.
class EkmFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        resourceRoot = m_dir.filePath(QStringLiteral("resources"));
        manager = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{tesk::ekm::moduleName()},
                                                                      QStringLiteral(QUILLON_MODULE_DIR));
        setUpModule();
    }

    void TearDown() override { manager->deinit(); }

    // The setup map of the fixture's module, with the extra settings.
    QVariantMap setupMap(const QVariantMap& extra = {}) const
    {
        QVariantMap map = testsupport::ekmSetupMap(m_dir.path());
        map.insert(extra);
        return map;
    }

    // Sets the module up (again, replacing the running set-up), its log
    // lines going to the core's log.
    void setUpModule(const QVariantMap& extra = {})
    {
        manager->init({{tesk::ekm::moduleName(), setupMap(extra)}});
        kernel.init(manager.get());
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    QString writeFile(const QString& name, const QByteArray& bytes, QFile::Permissions permissions = {}) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (permissions.toInt() != 0)
            file.setPermissions(permissions);
        return file.fileName();
    }

    // The stored file id of the local file, hashed.
    QString storeLocal(const QString& filePath)
    {
        QString resourceId;
        QString fileId;
        QString error;
        tesk::core::Hashes hashes;
        EXPECT_TRUE(kernel.addLocalResource(filePath, false, resourceId, error)) << error.toStdString();
        EXPECT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
        return fileId;
    }

    // Uploads the bytes in chunks of a MiB as the body transfer does; the
    // stored file id.
    QString upload(const QByteArray& bytes, tesk::core::Hashes& hashes)
    {
        constexpr qsizetype chunk = 1 << 20;
        QString resourceId;
        QString fileId;
        QString error;
        EXPECT_TRUE(kernel.createResource(quint64(bytes.size()), false, resourceId, error)) << error.toStdString();
        for (qsizetype offset = 0; offset < bytes.size(); offset += chunk)
            EXPECT_TRUE(kernel.appendResource(resourceId, bytes.mid(offset, chunk), error)) << error.toStdString();
        EXPECT_TRUE(kernel.closeResource(resourceId, error)) << error.toStdString();
        EXPECT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
        return fileId;
    }

    QString upload(const QByteArray& bytes)
    {
        tesk::core::Hashes ignored;
        return upload(bytes, ignored);
    }

    // Books through the call and waits for its one answer.
    template<typename Book>
    Answer ask(Book&& book, int waitMs = 30000)
    {
        Answer answer;
        auto container = tesk::core::EngineResultContainer::createContainer(
            [&](const QVariantMap& result) {
                answer.result = result;
                ++answer.count;
            },
            [&](const QString&, const QString& error) {
                answer.failed = true;
                answer.error = error;
                ++answer.count;
            },
            1);
        QString error;
        if (!book(container, error)) {
            ADD_FAILURE() << "refused: " << error.toStdString();
            return answer;
        }
        container->wait(waitMs);
        return answer;
    }

    // Books the message directly, with a callback that copies what comes.
    int bookRaw(int event, const QVariantMap& input, Received& received, QString* error = nullptr)
    {
        QVariantMap reply;
        manager->book({{tesk::ekm::key::module(), tesk::ekm::moduleName()},
                       {tesk::ekm::key::event(), event},
                       {tesk::ekm::key::input(), input}},
                      Received::callback, &received, reply);
        if (error)
            *error = reply.value(tesk::ekm::key::error()).toString();
        return reply.value(tesk::ekm::key::rc()).toInt();
    }

    // The captured lines with the id once there are at least count of them
    // (the module delivers its lines on a thread of its own), or what came
    // within ten seconds.
    QList<QString> waitForLines(quint64 id, qsizetype count)
    {
        QList<QString> lines;
        const QDeadlineTimer deadline(10000);
        while ((lines = log.linesWithId(id)).size() < count && !deadline.hasExpired())
            QThread::msleep(10);
        return lines;
    }

    testsupport::LogCapture log;
    QString resourceRoot;
    std::unique_ptr<tesk::Extension::ExtensionManager> manager;
    tesk::core::CoreEngineKernel kernel{QVariantMap()};

private:
    QTemporaryDir m_dir;
};

} // namespace ekmtest
