// "ProcessLocalFile" and "ProcessFileFromNAS" through our engine-kernel
// module (files registered in place, hashed by the module), and through the
// scripted stand-in for what the module never does on demand (a failed
// hash) and to see the time-out it is sent. The scan database is a real,
// unstarted one holding the pending request.

#include "core/intake/processlocalfileblock.h"

#include "../coreblockrun.h"
#include "../ekm/fakeekm.h"
#include "../scandbtestaccess.h"
#include "support/ekmtestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/engines/coreenginekernel.h"
#include "core/scandb/scandb.h"
#include "support/qtprinters.h"
#include "workflow/exchangetestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <optional>

namespace processlocalfileblock_it {

namespace {

using tesk::core::ScanDbTestAccess;

const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcdef");

// The digest a system tool prints for the file.
QString toolDigest(const char* tool, const QString& path)
{
    QProcess process;
    process.start(QString::fromLatin1(tool), {path});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

class ProcessLocalFileIT : public ekmtest::EkmFixture
{
protected:
    void SetUp() override
    {
        EkmFixture::SetUp();
        ScanDbTestAccess::setWorker(db, std::make_unique<testsupport::RecordingWorker>());
        tesk::core::ScanRequest request;
        request.dataId = DATA_ID;
        ASSERT_TRUE(db.addPendingDataId(DATA_ID, request));
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::ScanDb>(&db);
        context.m_services = &services;
        context.insert(QStringLiteral("data_id"), DATA_ID);
    }

    // Runs the block on the file, its path percent-encoded as the options take it.
    bool process(const QString& type, const QString& file, const QVariantMap& more = {})
    {
        context.insert(QStringLiteral("test.file"), QString::fromLatin1(QUrl::toPercentEncoding(file)));
        QVariantMap options{{"file", "&test.file"}, {"file_id", "file_id"}, {"data_id", "&data_id"}};
        options.insert(more);
        return coretest::startBlock(type, options, context);
    }

    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }
    bool has(const char* name) const { return context.m_variables.contains(QString::fromLatin1(name)); }

    std::optional<tesk::core::ScanRequest> pending()
    {
        std::optional<tesk::core::ScanRequest> cached;
        ScanDbTestAccess::update(db, DATA_ID, [&](tesk::core::CachedScanRequest& entry) { cached = *entry.request; });
        return cached;
    }

    QStringList heldFiles() const { return QDir(resourceRoot).entryList(QDir::Files | QDir::Hidden | QDir::System); }

    testsupport::LogCapture log;
    tesk::core::ScanDb db{nullptr};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ProcessLocalFileIT, ALocalFileIsRegisteredInPlaceHashedAsTheSystemToolsHashItAndLeftWhereItIs)
{
    const QString file = writeFile(QStringLiteral("local name.bin"), ekmtest::randomBytes(10240000, 7));
    const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
    ASSERT_TRUE(process(QStringLiteral("ProcessLocalFile"), file));

    EXPECT_EQ(variable("file_info.md5"), QVariant(toolDigest("md5sum", file)));
    EXPECT_EQ(variable("file_info.sha1"), QVariant(toolDigest("sha1sum", file)));
    EXPECT_EQ(variable("file_info.sha256"), QVariant(toolDigest("sha256sum", file)));
    EXPECT_EQ(variable("file_info.sha256").toString().size(), 64);
    EXPECT_EQ(variable("file_info.file_size"), QVariant(quint64(10240000)));
    const quint64 uploaded = variable("file_info.upload_timestamp").toULongLong();
    EXPECT_GE(uploaded, before);
    EXPECT_GE(variable("file_info.start_time").toULongLong(), uploaded);
    EXPECT_EQ(variable("file_info.hash_time").typeId(), QMetaType::LongLong);
    EXPECT_FALSE(has("_transfer_not_completed"));
    const QString fileId = variable("file_id").toString();
    ASSERT_FALSE(fileId.isEmpty());
    EXPECT_EQ(log.linesWithId(1063).size(), 1);

    const std::optional<tesk::core::ScanRequest> request = pending();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, quint64(10240000));
    EXPECT_EQ(request->uploadTimestamp, uploaded);

    // Registered in place: the kernel copied nothing, and releasing the
    // stored file leaves the server's file alone.
    EXPECT_TRUE(heldFiles().isEmpty()) << heldFiles().join(QLatin1Char(' ')).toStdString();
    QString error;
    EXPECT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(heldFiles().isEmpty());
}

TEST_F(ProcessLocalFileIT, SkipHashWritesNeitherHashTimeNorDigestsButTheStartTimeAndTheFileId)
{
    const QString file = writeFile(QStringLiteral("skip.bin"), "abc");
    context.insert(QStringLiteral("test.skip"), true);
    ASSERT_TRUE(process(QStringLiteral("ProcessLocalFile"), file, {{"skip_hash", "&test.skip"}}));
    for (const char* name : {"file_info.hash_time", "file_info.md5", "file_info.sha1", "file_info.sha256"})
        EXPECT_FALSE(has(name)) << name;
    EXPECT_TRUE(has("file_info.start_time"));
    EXPECT_FALSE(variable("file_id").toString().isEmpty());
}

TEST_F(ProcessLocalFileIT, ADownloadTakesNoSizeFromDiskAndLeavesTheScanDatabaseAlone)
{
    const QString file = writeFile(QStringLiteral("downloaded.bin"), "downloaded bytes");
    ASSERT_TRUE(process(QStringLiteral("ProcessLocalFile"), file, {{"is_downloaded_file", true}}));
    EXPECT_FALSE(has("file_info.file_size"));
    EXPECT_TRUE(has("file_info.upload_timestamp"));
    const std::optional<tesk::core::ScanRequest> request = pending();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, quint64(0));
    EXPECT_EQ(request->uploadTimestamp, tesk::core::ScanRequest().uploadTimestamp);

    // A download is the kernel's: it goes with its last id.
    QString error;
    EXPECT_TRUE(kernel.destroyFile(variable("file_id").toString(), error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(ProcessLocalFileIT, AFileTheKernelRefusesKeepsTheMarkerAndGetsNoFileId)
{
    struct Row
    {
        const char* name;
        QString type;
        QVariantMap more;
        int logId;
        const char* block;
    };
    const Row rows[] = {
        {"a local file", QStringLiteral("ProcessLocalFile"), {}, 1741, "ProcessLocalFileBlock"},
        {"a download", QStringLiteral("ProcessLocalFile"), {{"is_downloaded_file", true}}, 4825,
         "ProcessLocalFileBlock"},
        {"a network-storage copy", QStringLiteral("ProcessFileFromNAS"), {}, 4915, "ProcessFileFromNASBlock"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables.clear();
        context.insert(QStringLiteral("data_id"), DATA_ID);
        EXPECT_FALSE(process(row.type, path(QStringLiteral("missing.bin")), row.more));
        EXPECT_EQ(variable("_transfer_not_completed"), QVariant(true));
        EXPECT_FALSE(has("file_id"));
        EXPECT_FALSE(has("file_info.start_time"));
        // Only a local file that is no download is measured, as 0 when missing.
        const bool measured = row.more.isEmpty() && row.type == QLatin1String("ProcessLocalFile");
        EXPECT_EQ(variable("file_info.file_size"), measured ? QVariant(quint64(0)) : QVariant());
        const QList<QString> warned = log.linesWithId(quint64(row.logId));
        ASSERT_EQ(warned.size(), 1);
        EXPECT_TRUE(warned.first().contains(QLatin1String(row.block)));
    }
}

TEST_F(ProcessLocalFileIT, TheNetworkStorageTwinRegistersADownloadWithoutAnUploadTime)
{
    const QString copy = writeFile(QStringLiteral("nas copy.bin"), "stored elsewhere");
    context.insert(QStringLiteral("file_info.file_size"), quint64(16));
    ASSERT_TRUE(process(QStringLiteral("ProcessFileFromNAS"), copy));
    EXPECT_FALSE(has("file_info.upload_timestamp"));
    EXPECT_EQ(variable("file_info.file_size"), QVariant(quint64(16)));
    EXPECT_EQ(variable("file_info.sha1").toString().size(), 40);
    EXPECT_FALSE(has("_transfer_not_completed"));
    const QList<QString> processed = log.linesWithId(4917);
    ASSERT_EQ(processed.size(), 1);
    EXPECT_TRUE(processed.first().contains(QStringLiteral("The downloaded file from NAS has been processed")));
    EXPECT_EQ(log.linesWithId(1063).size(), 0);
    // The pending request is not the twin's.
    EXPECT_EQ(pending()->size, quint64(0));
}

// The scripted stand-in: registrations answered at once, hashing as scripted.
class ProcessLocalFileScriptedIT : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        kernel.init(fake.manager.get());
        fake.scriptCommand(1005, {{"rc", 0}, {"output", QVariantMap{{"resource_id", "r-1"}}}});
        fake.scriptCommand(1101, {{"rc", 0},
                                  {"output", QVariantMap{{"md5", "m"}, {"sha1", "s1"}, {"sha256", "s256"},
                                                         {"file_id", "f-1"}}}});
        fake.messages();
        ScanDbTestAccess::setWorker(db, std::make_unique<testsupport::RecordingWorker>());
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::ScanDb>(&db);
        context.m_services = &services;
    }

    bool process(const QString& type, const QString& file, const QVariantMap& more = {})
    {
        context.insert(QStringLiteral("data_id"), DATA_ID);
        context.insert(QStringLiteral("test.file"), file);
        QVariantMap options{{"file", "&test.file"}, {"file_id", "file_id"}, {"data_id", "&data_id"}};
        options.insert(more);
        return coretest::startBlock(type, options, context);
    }

    // The inputs of the commands of the id the module received since the last look.
    QList<QVariantMap> inputsOf(int mid) const
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : fake.messages()) {
            if (message.toMap().value(QStringLiteral("mid")).toInt() == mid)
                inputs.append(message.toMap().value(QStringLiteral("input")).toMap());
        }
        return inputs;
    }

    QString writeFile(const QString& name, qint64 size)
    {
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return file.fileName();
    }

    bool has(const char* name) const { return context.m_variables.contains(QString::fromLatin1(name)); }

    testsupport::LogCapture log;
    ekmtest::FakeEkm fake;
    tesk::core::CoreEngineKernel kernel{QVariantMap()};
    tesk::core::ScanDb db{nullptr};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;

private:
    QTemporaryDir m_dir;
};

TEST_F(ProcessLocalFileScriptedIT, TheHashTimeOutGrowsWithTheSizeFromOneDayToTheCap)
{
    struct Row
    {
        const char* name;
        // A local file of this size; none: a download of "file_info.file_size".
        std::optional<qint64> onDisk;
        QVariant size;
        int frontendTimeout;
        quint64 timeout;
    };
    const Row rows[] = {
        {"10,240,000 bytes on disk", qint64(10240000), {}, 60000, 86400000},
        {"a download of no known size", std::nullopt, {}, 60000, 86400000},
        {"the last size below the cap", std::nullopt, quint64(65469383176) * 1024 + 1023, 60000, 2147483646},
        {"the size where the time-out reaches the cap", std::nullopt, quint64(65469383177) * 1024, 60000, 2147483647},
        {"the floor follows the front-end time-out", qint64(10240000), {}, 10, 87878 + 328},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const exchangetest::ScopedFrontendTimeout frontend(row.frontendTimeout);
        context.m_variables.clear();
        if (row.size.isValid())
            context.insert(QStringLiteral("file_info.file_size"), row.size);
        const QString file = writeFile(QStringLiteral("sized.bin"), row.onDisk.value_or(1));
        const QVariantMap more = row.onDisk ? QVariantMap() : QVariantMap{{"is_downloaded_file", true}};
        ASSERT_TRUE(process(QStringLiteral("ProcessLocalFile"), file, more));
        const QList<QVariantMap> hashes = inputsOf(1101);
        ASSERT_EQ(hashes.size(), 1);
        EXPECT_EQ(hashes.first().value(QStringLiteral("timeout")), QVariant(row.timeout));
        EXPECT_EQ(hashes.first().value(QStringLiteral("resource_id")), QVariant(QStringLiteral("r-1")));
    }
}

TEST_F(ProcessLocalFileScriptedIT, AFailedHashStillWritesTheStartTimeAndReleasesTheResource)
{
    fake.scriptCommand(1101, {{"rc", -1}, {"output", QVariantMap{{"error", "hash refused"}}}});
    struct Row
    {
        const char* name;
        QString type;
        int logId;
        const char* block;
    };
    const Row rows[] = {
        {"a local file", QStringLiteral("ProcessLocalFile"), 4592, "ProcessLocalFileBlock"},
        {"a network-storage copy", QStringLiteral("ProcessFileFromNAS"), 4916, "ProcessFileFromNASBlock"},
    };
    const QString file = writeFile(QStringLiteral("unhashed.bin"), 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables.clear();
        EXPECT_FALSE(process(row.type, file));
        EXPECT_TRUE(has("file_info.start_time"));
        EXPECT_TRUE(has("file_info.hash_time"));
        EXPECT_FALSE(has("file_id"));
        EXPECT_EQ(context.m_variables.value(QStringLiteral("_transfer_not_completed")), QVariant(true));
        const QList<QVariantMap> destroyed = inputsOf(1004);
        ASSERT_EQ(destroyed.size(), 1);
        EXPECT_EQ(destroyed.first().value(QStringLiteral("resource_id")), QVariant(QStringLiteral("r-1")));
        const QList<QString> warned = log.linesWithId(quint64(row.logId));
        ASSERT_EQ(warned.size(), 1);
        EXPECT_TRUE(warned.first().contains(QLatin1String(row.block)));
        EXPECT_TRUE(warned.first().contains(QLatin1String("hash refused")));
    }
}

} // namespace

} // namespace processlocalfileblock_it
