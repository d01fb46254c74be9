/*
 * Drives the engine kernel module end to end with files, child processes and threads, and compares
 * the answers with results worked out independently. Most data takes one path: bytes are uploaded
 * or a local file is registered, hashing turns the resource into a stored file with its own id,
 * and that id is then used for chunks, paths, scans and program runs until it is destroyed. Engine
 * and program answers arrive later through callbacks, so tests that count them shut the module
 * down first, which joins its threads and makes the count final. Several tests also inspect the
 * resource folder, because where an upload lies is part of the behaviour.
 */
#include "support/ekmtestsupport.h"
#include "processgone.h"

#include "common/foundation/exception.h"
#include "modules/ekm/ekmmodule.h"
#include "modules/ekm/resourcestore.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>

#include <cerrno>
#include <csignal>
#include <functional>
#include <limits>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using ekmtest::Answer;
using ekmtest::parseObject;
using ekmtest::randomBytes;
using ekmtest::Received;
using tesk::core::EngineResultContainer;
using tesk::core::Hashes;

namespace {

using Container = std::shared_ptr<EngineResultContainer>;

// 1 << 20 is 1048576 bytes. Besides scaling test sizes it serves as the chunk size of many reads,
// so 5 * mebibyte splits into exactly five chunks.
constexpr quint32 mebibyte = 1 << 20;

// What the system's own tool prints for the file.
QString digestOf(const char* tool, const QString& file)
{
    QProcess process;
    process.start(QString::fromLatin1(tool), {file});
    EXPECT_TRUE(process.waitForFinished(30000));
    // The tools print the digest, then spaces, then the file name, so the part before the first
    // space is the digest alone. If the tool could not run, the output is empty and so is the
    // result, which then fails the comparison in the caller as well.
    return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

using ekmtest::processGone;

// Adds shell scripts that act as external programs. Each script leaves its traces in files named
// after its own path ($0 plus a suffix), so a test can read what the program saw after the run has
// ended. A test must therefore not reuse a script name for two purposes.
class EkmModuleIT : public ekmtest::EkmFixture
{
protected:
    // Asking for a path is not a passive read: an upload still held in memory is written into the
    // resource folder by it. Checks that an upload has no file yet must come before this call. A
    // failed lookup is recorded as a test failure but does not stop the test; the caller then gets
    // an empty string.
    QString resourcePath(const QString& fileId)
    {
        QVariantMap output;
        QString error;
        EXPECT_TRUE(kernel.getResourcePath(fileId, output, error)) << error.toStdString();
        return output.value(QStringLiteral("resource_path")).toString();
    }

    // A scanner that records its arguments and its input beside itself and
    // prints an answer of an external scanner.
    QString recordingScanner()
    {
        // The loop prints one argument per line, so word boundaries stay visible: the single word
        // "a b" gives one line, two words give two. cat reads until end of input, so the script
        // finishes only when its input is closed. The last printf writes no newline, which is why
        // the expected output ends at the brace.
        return writeFile(QStringLiteral("scanner.sh"),
                         "#!/bin/sh\n"
                         "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"$0.args\"\n"
                         "cat > \"$0.stdin\"\n"
                         "printf '{\"def_time\": 1700000000000, \"threat_found\": \"\", \"scan_result_i\": 0}'\n",
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A scanner that writes its process id and then sleeps far beyond any time-out.
    QString sleepingScanner()
    {
        // The process id is appended with >>, so several runs of the same script each leave a
        // line. It is written before "sleeping" is printed, so a run whose output has been seen
        // has its id in the file already.
        return writeFile(QStringLiteral("sleeper.sh"), "#!/bin/sh\necho $$ >> \"$0.pids\"\necho sleeping\nsleep 300\n",
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Gives an empty list while the file does not exist, so a test can poll it before any program
    // has started.
    QList<qint64> sleeperPids()
    {
        QFile file(path(QStringLiteral("sleeper.sh.pids")));
        QList<qint64> pids;
        if (!file.open(QIODevice::ReadOnly))
            return pids;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Each id ends with a newline, so splitting "12\n34\n" gives "12", "34" and an empty
            // piece; without this check the empty piece would be read as process 0.
            if (!line.isEmpty())
                pids << line.toLongLong();
        }
        return pids;
    }
};

TEST_F(EkmModuleIT, UploadInChunksIsHashedAndReadBack)
{
    // The copy on disk gets the same bytes as the upload, so the system tools and the module
    // digest the same content by separate routes.
    const QByteArray bytes = randomBytes(5 * mebibyte, 55);
    const QString copy = writeFile(QStringLiteral("upload.bin"), bytes);
    Hashes hashes;
    const QString fileId = upload(bytes, hashes);
    ASSERT_FALSE(fileId.isEmpty());
    EXPECT_EQ(hashes.md5, digestOf("md5sum", copy));
    EXPECT_EQ(hashes.sha1, digestOf("sha1sum", copy));
    EXPECT_EQ(hashes.sha256, digestOf("sha256sum", copy));

    QVariantMap info;
    QString error;
    ASSERT_TRUE(kernel.getResourceInfo(fileId, info, error, mebibyte)) << error.toStdString();
    EXPECT_EQ(info.value("file_size").toULongLong(), quint64(bytes.size()));
    // 5242880 bytes in chunks of 1048576 give exactly five with no shorter one at the end. The
    // valid indexes are 0 to 4, which makes index 5 the first one past the end.
    ASSERT_EQ(info.value("chunk_number").toULongLong(), 5u);
    QByteArray readBack;
    for (quint64 index = 0; index < 5; ++index) {
        QVariantMap chunk;
        ASSERT_TRUE(kernel.getResourceChunk(fileId, mebibyte, index, chunk, error)) << error.toStdString();
        readBack += chunk.value("data").toByteArray();
    }
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both buffers, megabytes of
    // them, on a mismatch.
    EXPECT_TRUE(readBack == bytes);
    QVariantMap beyond;
    EXPECT_FALSE(kernel.getResourceChunk(fileId, mebibyte, 5, beyond, error));
    // A refused chunk reports itself twice: the call returns false and the output map carries a
    // negative error_rc.
    EXPECT_LT(beyond.value("error_rc").toInt(), 0);

    // The stored file lies under the resource folder with a name of the module's own.
    const QString stored = resourcePath(fileId);
    EXPECT_EQ(QFileInfo(stored).absolutePath(), resourceRoot);
    // 32 lower-case hexadecimal digits is also the pattern by which set-up recognises files left
    // by an earlier run, as SetUpRemovesOnlyAnEarlierRunsFiles shows. A change to the naming has
    // to be made in both places.
    EXPECT_TRUE(QFileInfo(stored).fileName().contains(QRegularExpression("^[0-9a-f]{32}$")));
    ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(stored));
}

// An upload is held in memory up to a size and written into the resource
// folder beyond it, or once a reader asks for its path; either way its
// digests, chunks and file are its bytes, and it goes with its last id.
TEST_F(EkmModuleIT, UploadsUpToTheMemoryLimitAreWrittenOutOnlyWhenTheirPathIsAskedFor)
{
    const qint64 limit = tesk::ekm::ResourceStore::memoryResourceBytes;
    const struct
    {
        const char* name;
        qint64 size;
        // Bytes per append. mid() clips the last piece, so limit + 1 bytes in pieces of limit
        // arrive as limit bytes and then one. That row crosses the limit while the upload is
        // already held in memory, whereas the row with one big chunk is over it from its first
        // append.
        qint64 chunk;
        // Whether a file is expected in the folder before anyone has asked for the path; once the
        // path has been asked for, every row has one.
        bool inFolder;
    } rows[] = {
        {"empty", 0, 1, false},
        {"one byte", 1, 1, false},
        {"the limit in one chunk", limit, limit, false},
        {"the limit in chunks of 64 KiB", limit, 64 << 10, false},
        {"one byte over in one chunk", limit + 1, limit + 1, true},
        {"one byte over in its last chunk", limit + 1, limit, true},
        {"five times the limit in chunks of 64 KiB", 5 * limit, 64 << 10, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray bytes = randomBytes(row.size + 3, quint32(row.size)).left(row.size);
        QString resourceId;
        QString error;
        ASSERT_TRUE(kernel.createResource(quint64(row.size), false, resourceId, error)) << error.toStdString();
        // With a size of 0 the loop body never runs, so the empty upload is closed without a
        // single append and must still hash and read back as empty.
        for (qint64 offset = 0; offset < row.size; offset += row.chunk)
            ASSERT_TRUE(kernel.appendResource(resourceId, bytes.mid(offset, row.chunk), error)) << error.toStdString();
        ASSERT_TRUE(kernel.closeResource(resourceId, error)) << error.toStdString();
        // An upload is listed here even when the folder holds no file for it. That is how the test
        // learns the name of one held in memory, which must later turn out to be its file name.
        const QStringList held = ekmtest::heldResources(resourceRoot);
        ASSERT_EQ(held.size(), 1);
        const QString name = held.first();
        EXPECT_EQ(QFile::exists(QDir(resourceRoot).filePath(name)), row.inFolder);

        Hashes hashes;
        QString fileId;
        ASSERT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
        EXPECT_EQ(hashes.sha256, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        QVariantMap info;
        ASSERT_TRUE(kernel.getResourceInfo(fileId, info, error, mebibyte)) << error.toStdString();
        EXPECT_EQ(info.value("file_size").toLongLong(), row.size);
        QByteArray readBack;
        // Bounded by the count the module reports, not by one computed here: too small a count
        // shows up as missing bytes in the comparison below.
        for (quint64 index = 0; index < info.value("chunk_number").toULongLong(); ++index) {
            QVariantMap chunk;
            ASSERT_TRUE(kernel.getResourceChunk(fileId, mebibyte, index, chunk, error)) << error.toStdString();
            readBack += chunk.value("data").toByteArray();
        }
        EXPECT_TRUE(readBack == bytes);
        // Same check as before hashing: neither digesting nor reading chunks may write an upload
        // out. Only the request for its path, which comes next, does that.
        EXPECT_EQ(QFile::exists(QDir(resourceRoot).filePath(name)), row.inFolder);

        // Asked for, the path names a file of its bytes, under the name it was held by.
        const QString stored = resourcePath(fileId);
        EXPECT_EQ(stored, QDir(resourceRoot).filePath(name));
        QFile file(stored);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == bytes);
        // Asking a second time must give the same file again and not write out another copy.
        EXPECT_EQ(resourcePath(fileId), stored);
        // The size is asked for again because the bytes have moved from memory to a file for the
        // smaller rows; the answer must not depend on where they lie.
        ASSERT_TRUE(kernel.getResourceInfo(fileId, info, error, mebibyte)) << error.toStdString();
        EXPECT_EQ(info.value("file_size").toLongLong(), row.size);

        ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
        EXPECT_FALSE(QFile::exists(stored));
        EXPECT_TRUE(ekmtest::heldResources(resourceRoot).isEmpty())
            << ekmtest::heldResources(resourceRoot).join(' ').toStdString();
    }
}

// What all uploads hold in memory is bounded: once the budget is taken, the
// next byte goes to a file, and what a destroyed upload held is free again.
TEST_F(EkmModuleIT, UploadsBeyondTheMemoryBudgetGoToTheFolder)
{
    const qint64 limit = tesk::ekm::ResourceStore::memoryResourceBytes;
    // The number of full uploads that use up the budget. The test relies on the limit dividing the
    // budget without remainder; otherwise the one-byte upload below would still fit into what is
    // left and no file would appear.
    const qint64 count = tesk::ekm::ResourceStore::memoryBudgetBytes / limit;
    const QByteArray full(limit, 'm');
    QString error;
    // Creates, fills and closes an upload but does not hash it, so the returned id is a resource
    // id. It keeps its share of the budget until destroyResource is called on it.
    const auto open = [&](const QByteArray& bytes) {
        QString resourceId;
        EXPECT_TRUE(kernel.createResource(quint64(bytes.size()), false, resourceId, error)) << error.toStdString();
        EXPECT_TRUE(kernel.appendResource(resourceId, QByteArray(bytes), error)) << error.toStdString();
        EXPECT_TRUE(kernel.closeResource(resourceId, error)) << error.toStdString();
        return resourceId;
    };
    // Hidden and system entries are counted too, so a temporary or unusual file the module might
    // leave in the folder would not go unnoticed.
    const auto inFolder = [&] { return QDir(resourceRoot).entryList(QDir::Files | QDir::Hidden | QDir::System).size(); };
    QStringList ids;
    for (qint64 i = 0; i < count; ++i)
        ids << open(full);
    // Exactly reaching the budget still counts as fitting: the last full upload stays in memory,
    // and only the single byte after it needs a file.
    EXPECT_EQ(inFolder(), 0);
    EXPECT_EQ(ekmtest::heldResources(resourceRoot).size(), count);
    ids << open("x");
    EXPECT_EQ(inFolder(), 1);
    // The bytes are whole in the folder too.
    Hashes hashes;
    QString fileId;
    // takeLast drops the id from the list because hashing turns the resource into a stored file
    // under another id. That file is ended with destroyFile, while the ids left in the list are
    // still resources for destroyResource.
    ASSERT_TRUE(kernel.hashFile(ids.takeLast(), 60000, hashes, fileId, error)) << error.toStdString();
    EXPECT_EQ(hashes.sha256, QString::fromLatin1(QCryptographicHash::hash("x", QCryptographicHash::Sha256).toHex()));
    ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
    // Frees exactly one full upload's share. The next full upload stays in memory only if all of
    // that share came back and the one-byte file did not keep any of the budget.
    ASSERT_TRUE(kernel.destroyResource(ids.takeFirst(), error)) << error.toStdString();
    ids << open(full);
    EXPECT_EQ(inFolder(), 0);
    for (const QString& id : ids)
        ASSERT_TRUE(kernel.destroyResource(id, error)) << error.toStdString();
    EXPECT_TRUE(ekmtest::heldResources(resourceRoot).isEmpty());
}

// Uploads made, written out, hashed and destroyed on many threads at once
// each keep their own bytes, and give back all the memory they took.
TEST_F(EkmModuleIT, UploadsOnManyThreadsAtOnceKeepTheirBytesAndGiveBackTheirMemory)
{
    const qint64 limit = tesk::ekm::ResourceStore::memoryResourceBytes;
    constexpr int threads = 8;
    constexpr int perThread = 12;
    std::vector<std::thread> workers;
    // The workers count failures here and leave the judging to the main thread. An ASSERT inside
    // the lambda would return from the lambda only and not end the test.
    std::atomic<int> wrong{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Around the limit, some asked for their path.
                const qint64 size = limit - 2 + (t * perThread + i) % 5;
                // The number appended to the content adds one or two bytes, so the totals run from
                // limit - 1 to limit + 4. Thread 0 with i = 0 gives limit - 2 + 1 = limit - 1, and
                // thread 2 with i = 10 gives limit + 2 + 2 = limit + 4. Letter and number together
                // make all 96 contents different, so bytes mixed up between uploads would change a
                // digest.
                const QByteArray bytes = QByteArray(size, char('a' + t)) + QByteArray::number(i);
                QString resourceId;
                QString fileId;
                QString error;
                Hashes hashes;
                // From here on ok carries the state of the chain: after the first failure the
                // remaining steps are skipped and the round is counted once as wrong.
                bool ok = kernel.createResource(quint64(bytes.size()), false, resourceId, error);
                for (qint64 offset = 0; ok && offset < bytes.size(); offset += 256 << 10)
                    ok = kernel.appendResource(resourceId, bytes.mid(offset, 256 << 10), error);
                ok = ok && kernel.closeResource(resourceId, error);
                QVariantMap output;
                // Every second round has its upload written out before it is hashed, so memory and
                // file paths run against each other on different threads.
                if (ok && i % 2 == 0)
                    ok = kernel.getResourcePath(resourceId, output, error);
                ok = ok && kernel.hashFile(resourceId, 60000, hashes, fileId, error);
                ok = ok && hashes.sha256 == QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                ok = ok && kernel.destroyFile(fileId, error);
                if (!ok)
                    ++wrong;
            }
        });
    }
    // All workers must be joined before the counter is read and before the locals they capture by
    // reference go out of scope.
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(ekmtest::heldResources(resourceRoot).isEmpty());
    // The whole budget is free again.
    QStringList ids;
    QString error;
    // Fills the budget exactly once more. If any round above had kept even a byte of its share,
    // one of these uploads would no longer fit and a file would appear in the folder.
    for (qint64 i = 0; i < tesk::ekm::ResourceStore::memoryBudgetBytes / limit; ++i) {
        QString resourceId;
        ASSERT_TRUE(kernel.createResource(quint64(limit), false, resourceId, error)) << error.toStdString();
        ASSERT_TRUE(kernel.appendResource(resourceId, QByteArray(limit, 'f'), error)) << error.toStdString();
        // These uploads are never closed. Destroying one that is still open must work and release
        // it just the same.
        ids << resourceId;
    }
    EXPECT_TRUE(QDir(resourceRoot).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    for (const QString& id : ids)
        ASSERT_TRUE(kernel.destroyResource(id, error)) << error.toStdString();
}

TEST_F(EkmModuleIT, DigestsAreRightForEverySizeAroundTheReadBlock)
{
    // Qt's own implementation, computed over the whole array in one call, as a second opinion for
    // contents without a published digest.
    const auto reference = [](const QByteArray& bytes, QCryptographicHash::Algorithm algorithm) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
    };
    // The sizes lie on and next to the borders where reading changes: 262144 bytes and one less,
    // 1048576 bytes with one less and one more, and 3 * 1048576 + 524288 = 3670016 for a last
    // block that is only half full.
    const struct
    {
        const char* name;
        QByteArray bytes;
        // Published vectors; empty: the digest of an independent implementation.
        const char* md5;
        const char* sha1;
        const char* sha256;
    } cases[] = {
        {"an empty file", "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a million times a", QByteArray(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"just below where the digests run side by side", randomBytes(256 * 1024 - 1, 15), "", "", ""},
        {"where they start to", randomBytes(256 * 1024, 16), "", "", ""},
        {"one block less a byte", randomBytes(mebibyte - 1, 11), "", "", ""},
        {"exactly one block", randomBytes(mebibyte, 12), "", "", ""},
        {"one block and a byte", randomBytes(mebibyte + 1, 13), "", "", ""},
        {"three blocks and a half", randomBytes(3 * mebibyte + mebibyte / 2, 14), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefers the published digest of the row and falls back to the computed one, so rows
        // without vectors still compare against something other than the module itself.
        const auto expected = [&](const char* published, QCryptographicHash::Algorithm algorithm) {
            return *published ? QString::fromLatin1(published) : reference(c.bytes, algorithm);
        };
        // Uploaded, and registered where it lies.
        Hashes uploaded;
        upload(c.bytes, uploaded);
        Hashes local;
        QString resourceId;
        QString fileId;
        QString error;
        ASSERT_TRUE(kernel.addLocalResource(writeFile(QStringLiteral("local.bin"), c.bytes), false, resourceId, error));
        ASSERT_TRUE(kernel.hashFile(resourceId, 60000, local, fileId, error)) << error.toStdString();
        // Both routes must give the same three digests: the uploaded bytes arrive through appends,
        // the local file is read from where it lies.
        for (const Hashes& hashes : {uploaded, local}) {
            EXPECT_EQ(hashes.md5, expected(c.md5, QCryptographicHash::Md5));
            EXPECT_EQ(hashes.sha1, expected(c.sha1, QCryptographicHash::Sha1));
            EXPECT_EQ(hashes.sha256, expected(c.sha256, QCryptographicHash::Sha256));
        }
    }
}

TEST_F(EkmModuleIT, ChunkCountRoundsUp)
{
    Hashes hashes;
    const QString fileId = upload(randomBytes(1000, 3), hashes);
    struct Case
    {
        quint32 chunkSize;
        quint64 chunks;
    };
    // For 1000 bytes, chunks of 999 give two, the second with a single byte; chunks of 1 give
    // 1000; chunks of 4096 give one, because a file smaller than a chunk still has one.
    for (const Case& c : {Case{1000, 1}, Case{999, 2}, Case{1, 1000}, Case{4096, 1}}) {
        SCOPED_TRACE(c.chunkSize);
        QVariantMap info;
        QString error;
        ASSERT_TRUE(kernel.getResourceInfo(fileId, info, error, c.chunkSize)) << error.toStdString();
        EXPECT_EQ(info.value("chunk_number").toULongLong(), c.chunks);
        QVariantMap last;
        ASSERT_TRUE(kernel.getResourceChunk(fileId, c.chunkSize, c.chunks - 1, last, error));
        // The last chunk holds what the full ones before it leave over. With 999 that is 1000 - 1
        // * 999 = 1 byte, and with 4096 it is 1000 - 0 = 1000, not the 4096 that were asked for.
        EXPECT_EQ(last.value("data").toByteArray().size(), qsizetype(1000 - (c.chunks - 1) * c.chunkSize));
    }
}

TEST_F(EkmModuleIT, HashingFailuresReportTheirText)
{
    Hashes hashes;
    QString fileId;
    QString error;
    // The id has the right form but names nothing, so the refusal comes from the lookup. The id is
    // repeated in the text within quotes.
    EXPECT_FALSE(kernel.hashFile("0123456789abcdef0123456789abcdef", 60000, hashes, fileId, error));
    EXPECT_EQ(error, "Cannot find resource or file \"0123456789abcdef0123456789abcdef\"");

    // A resource whose hashing ran out of time stays and can be hashed again.
    QString resourceId;
    ASSERT_TRUE(kernel.addLocalResource(writeFile("local.bin", "abc"), false, resourceId, error));
    // A time-out of 0 is used up from the start, which makes the failure certain without needing a
    // file big enough to be slow.
    EXPECT_FALSE(kernel.hashFile(resourceId, 0, hashes, fileId, error));
    EXPECT_TRUE(error.endsWith("timed out")) << error.toStdString();
    ASSERT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
    // The right digest after an aborted attempt shows that nothing of the first run was carried
    // into the second.
    EXPECT_EQ(hashes.md5, "900150983cd24fb0d6963f7d28e17f72");
    // The same string held the time-out text a moment ago, so a successful call must clear it and
    // not merely leave it alone.
    EXPECT_TRUE(error.isEmpty());
    // The resource became the stored file.
    QVariantMap info;
    // After hashing, the resource id no longer names anything, and a caller has to go on with the
    // file id.
    EXPECT_FALSE(kernel.getResourceInfo(resourceId, info, error));
}

TEST_F(EkmModuleIT, StoredFileGoesWithItsLastReference)
{
    Hashes hashes;
    const QString fileId = upload("payload", hashes);
    // The path is asked for first so that there is a file in the folder whose disappearance can be
    // observed; so small an upload would otherwise stay in memory.
    const QString stored = resourcePath(fileId);
    QString error;
    // Counts a second reference. Uploading gave the first, so the count goes 1, 2, then 1 and 0
    // with the two destroys. The file goes at 0, and a third destroy finds no such id and fails
    // with a text.
    ASSERT_TRUE(kernel.markResourceUsage(fileId, error)) << error.toStdString();
    ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
    EXPECT_TRUE(QFile::exists(stored));
    ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(stored));
    EXPECT_FALSE(kernel.destroyFile(fileId, error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(EkmModuleIT, LocalFileIsReferredToAndLeftAlone)
{
    // The two ways to register differ in who owns the file. A server-local file stays its owner's
    // and survives destroyFile; a downloaded one is handed over to the module, which deletes it
    // with the last reference.
    struct Case
    {
        const char* name;
        bool download;
        bool remains;
    };
    for (const Case& c : {Case{"server-local file", false, true}, Case{"downloaded file", true, false}}) {
        SCOPED_TRACE(c.name);
        const QByteArray content = "local content";
        const QString local = writeFile(QStringLiteral("local.txt"), content);
        QString resourceId;
        QString fileId;
        QString error;
        Hashes hashes;
        const bool added = c.download ? kernel.addLocalResourceDownload(local, false, resourceId, error)
                                      : kernel.addLocalResource(local, false, resourceId, error);
        ASSERT_TRUE(added) << error.toStdString();
        ASSERT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
        // The path is the original one: the module refers to a registered file where it lies and
        // makes no copy in its resource folder.
        EXPECT_EQ(resourcePath(fileId), local);
        ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
        ASSERT_EQ(QFile::exists(local), c.remains);
        if (c.remains) {
            QFile file(local);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), content);
        }
    }
}

TEST_F(EkmModuleIT, OnlyRegularFilesAreAdded)
{
    const QString fifo = path(QStringLiteral("fifo"));
    // Nobody ever opens this FIFO for writing. A plain blocking open for reading would wait for a
    // writer without end, so code that opens first and checks the kind of file afterwards could
    // hang this test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case
    {
        const char* name;
        QString path;
        const char* reason;
    };
    const QList<Case> cases{
        {"a FIFO", fifo, "not a regular file"},
        {"a folder", path(QString()), "not a regular file"},
        {"a device", QStringLiteral("/dev/null"), "not a regular file"},
        {"a missing file", path(QStringLiteral("missing")), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString resourceId;
        QString error;
        EXPECT_FALSE(kernel.addLocalResource(c.path, false, resourceId, error));
        // The reason is either the module's own text for a wrong kind of file or the system's text
        // for the failed open, placed after the path in the same sentence.
        EXPECT_EQ(error, QStringLiteral("Could not add local file \"%1\": %2").arg(c.path, c.reason));
    }
}

TEST_F(EkmModuleIT, FileTypeIsDetectedThroughTheTable)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* typeId;
        const char* type;
        const char* group;
        const char* extensions;
        const char* descriptionStart; // libmagic's own text
    };
    // The PNG row gives its length, 33, because the literal contains zero bytes, and a QByteArray
    // made without a length would stop at the first of them.
    const QList<Case> cases{
        {"a PDF", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n", "pdf", "application/pdf", "D", "pdf",
         "PDF document"},
        {"a zip", QByteArray("PK\x05\x06") + QByteArray(18, '\0'), "zip", "application/zip", "A", "zip",
         "Zip archive"},
        {"a PNG", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33),
         "png", "image/png", "I", "png", "PNG image data"},
        {"random bytes", randomBytes(4096, 7), "Not available", "Not available", "Not available", "",
         "Not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), c.bytes));
        const Answer answer = ask([&](const Container& container, QString& error) {
            return kernel.detectFileType(container, fileId, "filetype_1_linux", 70000, QString(), "{}", error);
        });
        ASSERT_EQ(answer.count, 1);
        // Content of no known type is still an answer and not a failure: the last row expects "Not
        // available" in the fields while failed stays false.
        ASSERT_FALSE(answer.failed) << answer.error.toStdString();
        EXPECT_TRUE(answer.result.contains("duration"));
        // The description in the result is a JSON document kept as a string. Parsed, it has a
        // field that is also called description, and that inner one holds libmagic's text.
        const QVariantMap detected = parseObject(answer.result.value("description").toString());
        EXPECT_EQ(detected.value("typeID").toString(), c.typeId);
        EXPECT_EQ(detected.value("type").toString(), c.type);
        EXPECT_TRUE(detected.value("description").toString().startsWith(c.descriptionStart))
            << detected.value("description").toString().toStdString();
        EXPECT_EQ(detected.value("groupID").toString(), c.group);
        EXPECT_EQ(detected.value("extensions").toString(), c.extensions);
        EXPECT_EQ(detected.value("encrypted"), false);
    }
}

// The descriptor the store opens for a booking may take the number of a
// socket another thread just closed, as the REST backend's connections do;
// the engine must still see the stored file. The socket and the booking
// thread come after a child process, as the server's do after nginx starts.
TEST_F(EkmModuleIT, DetectionSeesTheStoredFileOnADescriptorNumberASocketJustFreed)
{
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n"));
    QProcess child;
    child.start(QStringLiteral("true"), {});
    ASSERT_TRUE(child.waitForFinished(30000));
    // A new descriptor gets the lowest free number in the process. Closing this socket frees its
    // number, so a file opened soon afterwards is likely to get exactly that one.
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socketFd, 0);
    Answer answer;
    // The socket is closed and the booking made on the same new thread, one right after the other,
    // so little can come between them and take the freed number.
    std::thread booker([&] {
        ::close(socketFd);
        answer = ask([&](const Container& container, QString& error) {
            return kernel.detectFileType(container, fileId, "filetype_1_linux", 70000, QString(), "{}", error);
        });
    });
    // The thread writes into answer by reference; it may be read only after the join.
    booker.join();
    ASSERT_EQ(answer.count, 1);
    ASSERT_FALSE(answer.failed) << answer.error.toStdString();
    EXPECT_EQ(parseObject(answer.result.value("description").toString()).value("typeID").toString(), "pdf");
}

TEST_F(EkmModuleIT, EngineStatusAndEventsDescribeTheFileTypeEngine)
{
    Received events;
    QString error;
    ASSERT_TRUE(kernel.bookEventEngineStatusChanged(Received::callback, &events, error)) << error.toStdString();
    ASSERT_TRUE(events.waitFor(1));

    // One status-change event per built-in engine.
    const QStringList engines{"archive_1_linux", "compress_1_linux", "filetype_1_linux", "sigav_1_linux",
                              "yara_5_linux"};
    ASSERT_TRUE(events.waitFor(engines.size()));

    QVariantMap all;
    ASSERT_TRUE(kernel.fetchEngineStatus(QString(), all));
    EXPECT_EQ(all.keys(), engines);
    QVariantMap one;
    ASSERT_TRUE(kernel.fetchEngineStatus("filetype_1_linux", one));
    // Asking for one engine gives a map of the same shape as asking for all, with the engine id as
    // its single key.
    EXPECT_EQ(one, (QVariantMap{{"filetype_1_linux", all.value("filetype_1_linux")}}));
    QVariantMap none;
    // Only the exact id counts: yara_5_linux is loaded, yara_1_linux is not, and the request fails
    // instead of falling back to the engine that resembles it.
    EXPECT_FALSE(kernel.fetchEngineStatus("yara_1_linux", none));

    const QVariantMap status = all.value("filetype_1_linux").toMap();
    EXPECT_EQ(status.value("engine_type").toInt(), 2);
    EXPECT_EQ(status.value("active"), true);
    for (const char* name : {"engine_name", "engine_version", "database_version", "definition_time",
                             "engine_interface_version"})
        EXPECT_TRUE(status.contains(name)) << name;
    // The group document names the archive types in group "A" and the documents in "D".
    const QVariantMap groups = parseObject(status.value("engine_features").toString());
    QStringList archiveIds;
    for (const QVariant& type : groups.value("A").toMap().value("types").toList())
        archiveIds << type.toMap().value("id").toString();
    EXPECT_TRUE(archiveIds.contains("zip"));
    EXPECT_FALSE(groups.value("D").toMap().value("description").toString().isEmpty());

    // Shut down before counting, so that an event delivered late or twice would already be in the
    // list when its size is checked.
    manager->deinit();
    const QList<QVariantMap> delivered = events.maps();
    ASSERT_EQ(delivered.size(), engines.size());
    QStringList reported;
    for (const QVariantMap& event : delivered) {
        EXPECT_EQ(event.value("event").toInt(), 1221);
        const QVariantMap payload = event.value("payload").toMap();
        EXPECT_EQ(payload.value("operation").toString(), "update");
        const QString engineId = payload.value("engine_id").toString();
        // The payload stores the status under the engine's own id as key, and it has to equal what
        // fetchEngineStatus gave for that engine earlier.
        EXPECT_EQ(payload.value(engineId).toMap(), all.value(engineId).toMap()) << engineId.toStdString();
        reported << engineId;
    }
    // The order in which engines report is not part of what is tested, so the ids are sorted
    // before the comparison.
    reported.sort();
    EXPECT_EQ(reported, engines);
}

TEST_F(EkmModuleIT, ModuleLinesReachTheCoreLog)
{
    // Set-up and loading happened before the kernel booked the log channel:
    // one set-up line, one line per engine.
    struct Case
    {
        quint64 id;
        qsizetype count;
    };
    // The count for 7102 equals the number of built-in engines listed in
    // EngineStatusAndEventsDescribeTheFileTypeEngine; adding an engine changes both tests.
    for (const Case& c : {Case{7101, 1}, Case{7102, 5}}) {
        SCOPED_TRACE(c.id);
        const QList<QString> lines = waitForLines(c.id, c.count);
        ASSERT_EQ(lines.size(), c.count);
        for (const QString& line : lines)
            EXPECT_TRUE(line.contains("(ekm.kernel)")) << line.toStdString();
    }
    EXPECT_EQ(log.linesWithId(7102).filter("Engine loaded, engine_id='filetype_1_linux'").size(), 1);
}

TEST_F(EkmModuleIT, RefusedBookingsGetNoAnswer)
{
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    struct Case
    {
        const char* name;
        int event;
        QVariantMap input;
        const char* error;
    };
    // Each row has a single fault, such as an unknown engine with an existing file or the reverse,
    // so the expected text does not depend on which check runs first.
    const QList<Case> cases{
        {"an unknown engine", 2011, {{"file_id", fileId}, {"engine_id", "nope_1_linux"}, {"timeout", 1000}},
         "Cannot find engine \"nope_1_linux\""},
        {"an unknown file", 2011,
         {{"file_id", "00000000000000000000000000000000"}, {"engine_id", "filetype_1_linux"}, {"timeout", 1000}},
         "Cannot find resource or file \"00000000000000000000000000000000\""},
        {"a scan with no engine", 2021, {{"file_id", fileId}, {"engine_id", "av_1_linux"}}, "Cannot find engine \"av_1_linux\""},
        {"sanitization", 2031, {{"file_id", fileId}}, "Request 2031 is not supported by this engine kernel: it has no such engine"},
        {"data-loss prevention", 2041, {{"file_id", fileId}}, "Request 2041 is not supported by this engine kernel: it has no such engine"},
        {"YARA for another engine", 2051, {{"file_id", fileId}, {"engine_id", "yara_1_linux"}},
         "Cannot find engine \"yara_1_linux\""},
        {"YARA on an unknown file", 2051, {{"file_id", "00000000000000000000000000000000"}, {"engine_id", "yara_5_linux"}},
         "Cannot find resource or file \"00000000000000000000000000000000\""},
        {"cloud without a loaded cloud engine", 2061, {{"file_id", fileId}, {"engine_id", "cloud_1_linux"}, {"task_type", 0}},
         "Cannot find engine \"cloud_1_linux\""},
        {"vulnerability", 2071, {{"file_id", fileId}}, "Request 2071 is not supported by this engine kernel: it has no such engine"},
        {"an open quote", 2211, {{"file_id", fileId}, {"name", "s"}, {"command", "scan 'open"}},
         "Cannot run \"s\": its command line is empty or has an open quote"},
    };
    // One receiver serves all the refused bookings, so a single look at the end shows whether any
    // of them was answered after all.
    Received received;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_LT(bookRaw(c.event, c.input, received, &error), 0);
        EXPECT_EQ(error, c.error);
    }
    // Through the client the refusal is a false with the module's text.
    QString error;
    auto container = EngineResultContainer::createContainer([](const QVariantMap&) {}, {}, 1);
    EXPECT_FALSE(kernel.detectFileType(container, fileId, "nope_1_linux", 1000, QString(), "{}", error));
    EXPECT_EQ(error, "Cannot find engine \"nope_1_linux\"");
    // Each refusal writes one line, the ten raw bookings and the one made through the client,
    // which makes eleven.
    EXPECT_EQ(waitForLines(7103, cases.size() + 1).size(), cases.size() + 1);
    // Teardown joins every thread of the module: nothing can come later.
    manager->deinit();
    EXPECT_TRUE(received.maps().isEmpty());
}

TEST_F(EkmModuleIT, ExternalScannerGetsTheFileAndItsInput)
{
    const QString scanner = recordingScanner();
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    const QString injected = path(QStringLiteral("injected"));
    struct Case
    {
        const char* name;
        QString command;
        QStringList arguments;
    };
    const QList<Case> cases{
        {"plain", scanner, {}},
        {"quoted words", scanner + " 'a b' \"c \\\"d\\\"\" e\\ f", {"a b", "c \"d\"", "e f"}},
        {"shell syntax", scanner + " ; touch " + injected + " $(touch " + injected + ")",
         {";", "touch", injected, "$(touch", injected + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = ask([&](const Container& container, QString& error) {
            return kernel.doExternalScan(container, fileId, 30000, "recorder", c.command, "{\"data_id\":\"1\"}", error);
        });
        ASSERT_EQ(answer.count, 1);
        ASSERT_FALSE(answer.failed) << answer.error.toStdString();
        EXPECT_EQ(answer.result.value("name").toString(), "recorder");
        EXPECT_EQ(answer.result.value("return_value").toInt(), 0);
        EXPECT_EQ(answer.result.value("output").toString(),
                  "{\"def_time\": 1700000000000, \"threat_found\": \"\", \"scan_result_i\": 0}");
        EXPECT_EQ(answer.result.value("error").toString(), "");
        EXPECT_TRUE(answer.result.contains("duration"));
        QFile args(scanner + ".args");
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        // The stored file's path is added after the command's own words. With no words the file of
        // arguments has just that one line; with three quoted words it has four.
        EXPECT_EQ(QString::fromUtf8(args.readAll()), (c.arguments + QStringList{resourcePath(fileId)}).join('\n') + '\n');
        QFile input(scanner + ".stdin");
        ASSERT_TRUE(input.open(QIODevice::ReadOnly));
        // The input arrives on standard input byte for byte, with no newline added.
        EXPECT_EQ(input.readAll(), "{\"data_id\":\"1\"}");
        // A shell would have run the touch commands and created this file, so its absence shows
        // that the command line was not interpreted.
        EXPECT_FALSE(QFile::exists(injected));
    }
}

TEST_F(EkmModuleIT, ExternalActionReportsExitStatusAndErrorOutput)
{
    const QString action = writeFile(QStringLiteral("action.sh"), "#!/bin/sh\necho refused >&2\nexit 3\n",
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    const Answer answer = ask([&](const Container& container, QString& error) {
        return kernel.doExternalAction(container, fileId, 30000, "notify", action, QString(), error);
    });
    ASSERT_EQ(answer.count, 1);
    // A program that exits with 3 has still run, so the status is reported in the result, next to
    // what it wrote to its error output.
    EXPECT_EQ(answer.result.value("return_value").toInt(), 3);
    EXPECT_EQ(answer.result.value("error").toString(), "refused\n");

    // A program that cannot be started is not a refused booking either: an answer comes, with
    // return value 127, the number shells use for a command not found, and the reason in the error
    // text.
    const Answer missing = ask([&](const Container& container, QString& error) {
        return kernel.doExternalAction(container, fileId, 30000, "notify", path("no-such-program"), QString(), error);
    });
    ASSERT_EQ(missing.count, 1);
    EXPECT_EQ(missing.result.value("return_value").toInt(), 127);
    EXPECT_TRUE(missing.result.value("error").toString().startsWith("Could not start program"));
}

TEST_F(EkmModuleIT, SleepingScannerIsKilledAtItsTimeOutAndAnsweredOnce)
{
    // The script would sleep for 300 seconds against a time-out of 4, so it can only end by being
    // killed.
    const QString sleeper = sleepingScanner();
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    Received received;
    // Long enough for the program to start even on a loaded machine.
    ASSERT_EQ(bookRaw(2211, {{"file_id", fileId}, {"timeout", 4000}, {"name", "sleeper"}, {"command", sleeper}},
                      received),
              0);
    ASSERT_TRUE(received.waitFor(1));
    // Teardown joins the worker, which has reaped the program by then.
    manager->deinit();
    const QList<QVariantMap> answers = received.maps();
    ASSERT_EQ(answers.size(), 1);
    // The program is killed a little before the booking's own watch gives
    // up, so the run answers, with what the program wrote so far.
    const QVariantMap& answer = answers[0];
    EXPECT_EQ(answer.value("rc").toInt(), 0) << answer.value("error").toString().toStdString();
    // The booking itself succeeds with rc 0, and the time-out is told inside the result: return
    // value -1, since there is no exit status, and "timed out" as the error text.
    EXPECT_EQ(answer.value("result").toMap().value("return_value").toInt(), -1);
    EXPECT_EQ(answer.value("result").toMap().value("error").toString(), "timed out");
    EXPECT_EQ(answer.value("result").toMap().value("output").toString(), "sleeping\n");
    const QList<qint64> pids = sleeperPids();
    // One line in the file means the program was started once and not tried again after the
    // time-out.
    ASSERT_EQ(pids.size(), 1);
    EXPECT_TRUE(processGone(pids[0]));
}

TEST_F(EkmModuleIT, AProgramGetsTheConfiguredVariablesAndNoneOfTheServersOthers)
{
    // Puts the variable into the environment of this test process, which plays the server, before
    // the module is set up with a variable of its own. It is taken out right after set-up so that
    // later tests in the process do not inherit it.
    ASSERT_EQ(::setenv("QUILLON_TEST_SERVER_SECRET", "hidden", 1), 0);
    setUpModule({{"program_environment", QVariantMap{{"SCANNER_HOME", "/opt/scanner"}}}});
    ::unsetenv("QUILLON_TEST_SERVER_SECRET");
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    // The stored file's path comes last on the command line: awk that only
    // prints its environment leaves it unread (a shell script would add
    // variables of its own).
    const Answer answer = ask([&](const Container& container, QString& error) {
        return kernel.doExternalScan(container, fileId, 30000, "env",
                                     "awk 'BEGIN { for (name in ENVIRON) print name \"=\" ENVIRON[name] }'", QString(),
                                     error);
    });
    ASSERT_EQ(answer.count, 1);
    ASSERT_FALSE(answer.failed) << answer.error.toStdString();
    const QString output = answer.result.value("output").toString();
    EXPECT_TRUE(output.contains("SCANNER_HOME=/opt/scanner\n")) << output.toStdString();
    EXPECT_FALSE(output.contains("QUILLON_TEST_SERVER_SECRET")) << output.toStdString();
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        const QString name = line.section('=', 0, 0);
        // The check works the other way round from the one for SCANNER_HOME: each printed name
        // must be one of these four, but the other three may be missing. From
        // "SCANNER_HOME=/opt/scanner" the part before the first equals sign is the name.
        EXPECT_TRUE(QStringList({"PATH", "LANG", "TMPDIR", "SCANNER_HOME"}).contains(name)) << line.toStdString();
    }
}

TEST_F(EkmModuleIT, AVariableThatCannotBePassedOnFailsTheSetUp)
{
    manager->deinit();
    try {
        // Programs receive variables as NAME=value strings. The name "A=B" with the value 1 would
        // become "A=B=1", which reads as variable A with the value "B=1", so the name is refused.
        setUpModule({{"program_environment", QVariantMap{{"A=B", "1"}}}});
        // Reached only if set-up did not throw; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "set up";
    } catch (const tesk::Exception& e) {
        EXPECT_TRUE(e.message().contains("Cannot pass variable \"A=B\" to programs")) << e.what();
    }
}

TEST_F(EkmModuleIT, AProgramStartingASessionOfItsOwnLeavesNoProcessAfterItsRun)
{
    // The outer $0 is the script's path. It is passed with .pid added as the inner shell's $0, so
    // that shell writes its id into the .pid file, and exec keeps the id for the sleep. setsid
    // puts it in a session of its own, out of reach of a signal to the script's process group. The
    // loop keeps the script from ending before the id is written.
    const QString starter =
        writeFile(QStringLiteral("starter.sh"),
                  "#!/bin/sh\n"
                  "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0.pid\" &\n"
                  "while [ ! -s \"$0.pid\" ]; do sleep 0.01; done\n"
                  "echo started\n",
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    const Answer answer = ask([&](const Container& container, QString& error) {
        return kernel.doExternalAction(container, fileId, 30000, "starter", starter, QString(), error);
    });
    ASSERT_EQ(answer.count, 1);
    ASSERT_FALSE(answer.failed) << answer.error.toStdString();
    EXPECT_EQ(answer.result.value("return_value").toInt(), 0);
    EXPECT_EQ(answer.result.value("output").toString(), "started\n");
    QFile pid(starter + ".pid");
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    // Nothing in the test ends the sleep, which would otherwise go on for 300 seconds, so it can
    // only be gone because the module cleaned up after the run.
    EXPECT_TRUE(processGone(pid.readAll().trimmed().toLongLong()));
}

TEST_F(EkmModuleIT, TeardownAnswersEveryPendingRequestOnce)
{
    const QString sleeper = sleepingScanner();
    const QString fileId = storeLocal(writeFile(QStringLiteral("sample"), "text"));
    // More requests than workers: some are still queued at teardown.
    constexpr int requests = 6;
    // Sized once at the start and never grown: the bookings hold on to references to the elements,
    // which moving them would break.
    std::vector<Received> received(requests);
    for (Received& r : received)
        ASSERT_EQ(bookRaw(2211, {{"file_id", fileId}, {"timeout", 600000}, {"name", "sleeper"}, {"command", sleeper}}, r),
                  0);
    // Every worker holds a running program before the module goes.
    const QDeadlineTimer started(10000);
    // Four started programs are taken to mean that the workers are all busy, leaving two of the
    // six requests queued. The deadline of ten seconds keeps the loop from running forever if
    // programs fail to start.
    while (sleeperPids().size() < 4 && !started.hasExpired())
        QThread::msleep(10);
    manager->deinit();
    for (const Received& r : received) {
        const QList<QVariantMap> answers = r.maps();
        // Exactly one answer for each request, whether its program was running or it was still
        // waiting in the queue; both kinds get the same code and text.
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].value("rc").toInt(), -1);
        EXPECT_EQ(answers[0].value("error").toString(), "The engine kernel was shut down");
    }
    // Read only after the shutdown, so the list also includes a program that started between the
    // polling and the teardown.
    for (qint64 pid : sleeperPids())
        EXPECT_TRUE(processGone(pid)) << pid;
}

TEST_F(EkmModuleIT, PackageCommandsAnswerForEnginesWithoutPackages)
{
    QVariantMap result;
    QString error;
    struct Case
    {
        const char* name;
        std::function<bool()> call;
        bool done;
        QString error;
    };
    // Long enough that a loaded machine answers before it: the answers are what is tested.
    constexpr int minute = 60000;
    const QString unknown = QStringLiteral("Cannot find engine \"e_1_linux\"");
    // The calls capture error and result by reference and run in the loop below, not here, so each
    // one works on the value the loop has just set.
    const QList<Case> cases{
        {"installCustom", [&] { return kernel.installCustom("sigav_1_linux", "1", minute, error); }, false,
         "custom engines are not supported by this kernel"},
        {"updateEngine", [&] { return kernel.updateEngine("sigav_1_linux", "1", error); }, false,
         "no cloud-lookup engine"},
        {"checkEngineDependency", [&] { return kernel.checkEngineDependency("archive_1_linux", "1", minute, error); },
         true, QString()},
        {"checkEngineDependency of another kernel's engine",
         [&] { return kernel.checkEngineDependency("e_1_linux", "1", minute, error); }, false, unknown},
        {"testEngine of another kernel's engine",
         [&] { return kernel.testEngine("e_1_linux", "1", minute, result, error); }, false, unknown},
        {"removeEngine of another kernel's engine",
         [&] { return kernel.removeEngine("e_1_linux", "1", minute, "production", error); }, false, unknown},
        {"installEngine without a descriptor", [&] { return kernel.installEngine("/d", "/a", minute, result, error); },
         false, "Could not read package descriptor \"/d\": No such file or directory"},
        {"installDatabase without a descriptor",
         [&] { return kernel.installDatabase("1", "/d", "/a", minute, result, error); }, false, "database is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that each call has to replace the text or clear it: the row that
        // succeeds expects an empty error, which a call that leaves the string untouched would not
        // give.
        error = QStringLiteral("left over");
        EXPECT_EQ(c.call(), c.done);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(kernel.handleEngineAssets("sigav_1_linux", "1"));
    EXPECT_FALSE(kernel.handleEngineAssets("e_1_linux", "1"));
    EXPECT_FALSE(kernel.loadEngine("e_1_linux", "1", 10, result));
    EXPECT_FALSE(kernel.reloadEngine("e_1_linux", "1", false, 10, result));

    // Our engines have no scan preferences: the input comes back unchanged.
    const QString preferences = QStringLiteral("{\"item-1\":\"{\\\"a\\\":1}\"}");
    ASSERT_TRUE(kernel.scanReference("sigav_1_linux", preferences, "1.2", 120000, result, error));
    EXPECT_EQ(result.value(tesk::ekm::key::result()).toInt(), tesk::ekm::prefresult::Unchanged);
    // The preferences must come back character for character, including the escaped inner
    // document; parsing and writing them anew could change the spacing or the order of keys.
    EXPECT_EQ(result.value(tesk::ekm::key::prefOut()).toString(), preferences);

    // 1203 and 1210 answer that this kernel does not carry them out.
    for (const int mid : {1203, 1210}) {
        QVariantMap answer;
        // Sent as a raw request map through the manager instead of a client call. The engine named
        // is one this module has, so the answer concerns the request number and not the engine.
        manager->invoke({{tesk::ekm::key::module(), tesk::ekm::moduleName()},
                         {tesk::ekm::key::mid(), mid},
                         {tesk::ekm::key::input(), QVariantMap{{tesk::ekm::key::engineId(), "sigav_1_linux"}}}},
                        answer);
        EXPECT_EQ(answer.value(tesk::ekm::key::rc()).toInt(), tesk::ekm::rc::Unsupported) << mid;
    }
}

TEST_F(EkmModuleIT, SetUpRemovesOnlyAnEarlierRunsFiles)
{
    const QString name = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString outside = writeFile(QStringLiteral("outside"), "keep me");
    QDir root(resourceRoot);
    const auto make = [&](const QString& entry) {
        QFile file(root.filePath(entry));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    };
    // The three plain files differ only in name: 32 lower-case hexadecimal digits is the module's
    // own form, while notes.txt and the upper-case spelling do not match it and have to stay.
    make(name);
    make(QStringLiteral("notes.txt"));
    make(name.toUpper());
    const QString link = QStringLiteral("fedcba9876543210fedcba9876543210");
    // A link with a matching name is removed itself, but not followed: the file it points to lies
    // outside the folder and must keep existing.
    ASSERT_TRUE(QFile::link(outside, root.filePath(link)));
    const QString folder = QStringLiteral("00000000000000000000000000000000");
    // The folder's name matches too, but the module stores plain files only, so a folder is not
    // one of its leftovers and is kept.
    ASSERT_TRUE(root.mkdir(folder));

    setUpModule();
    EXPECT_FALSE(QFileInfo::exists(root.filePath(name)));
    EXPECT_FALSE(QFileInfo(root.filePath(link)).isSymLink());
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(QFile::exists(root.filePath("notes.txt")));
    EXPECT_TRUE(QFile::exists(root.filePath(name.toUpper())));
    EXPECT_TRUE(QFileInfo(root.filePath(folder)).isDir());
}

// Sets the module up in this process from the map; the refusal text, or
// an empty one once it was set up (and shut down again).
QString setUpError(const QVariantMap& setup)
{
    QVariantMap answer;
    const std::shared_ptr<tesk::ekm::EkmModule> module = tesk::ekm::EkmModule::create(setup, &answer);
    // The pointer is empty when set-up was refused. Otherwise the module is shut down here,
    // because the caller sets up another one on the same folder straight afterwards.
    if (module)
        module->shutdown();
    return answer.value("error").toString();
}

TEST_F(EkmModuleIT, ResourceRootOthersCouldSwapIsRefusedAtSetUp)
{
    const QString parent = path("parent");
    const QString root = parent + "/root";
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        QString refusal;
    };
    const QString prefix = QStringLiteral("Cannot use resource folder \"%1\": ").arg(root);
    // In a folder that others can write to, they may rename or replace entries, and this holds for
    // the parent as much as for the root. The sticky bit limits that to an entry's owner, which is
    // why 01777 is accepted where 0777 is refused. The refusal names the folder at fault, which
    // may be the parent.
    const QList<Case> cases{
        {"a new root", [] {}, QString()},
        {"a root writable by others", [&] { ::chmod(QFile::encodeName(root).constData(), 0777); },
         prefix + QStringLiteral("\"%1\" is writable by others without the sticky bit").arg(root)},
        {"a root writable by others with the sticky bit",
         [&] { ::chmod(QFile::encodeName(root).constData(), 01777); }, QString()},
        {"a parent writable by others", [&] { ::chmod(QFile::encodeName(parent).constData(), 0777); },
         prefix + QStringLiteral("\"%1\" is writable by others without the sticky bit").arg(parent)},
        {"a root owned by another account",
         [&] { ASSERT_EQ(::chown(QFile::encodeName(root).constData(), 65534, 65534), 0); },
         prefix + QStringLiteral("\"%1\" is owned by another account").arg(root)},
        {"a parent owned by another account",
         [&] { ASSERT_EQ(::chown(QFile::encodeName(parent).constData(), 65534, 65534), 0); },
         prefix + QStringLiteral("\"%1\" is owned by another account").arg(parent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (::geteuid() != 0 && c.refusal.contains("owned by"))
            continue; // only the superuser can give a folder away
        // Each row starts without the folders, so the mode or owner set by the row before cannot
        // leak into it. The first set-up then creates parent and root anew, and prepare changes
        // them for the second.
        QDir(parent).removeRecursively();
        ASSERT_EQ(setUpError({{"resource_root_path", root}}), "");
        // Made for the module alone.
        EXPECT_EQ(QFileInfo(root).permissions().toInt() & 0x0077, 0);
        c.prepare();
        EXPECT_EQ(setUpError({{"resource_root_path", root}}), c.refusal);
    }
}

TEST_F(EkmModuleIT, ReplacingAStoredFilesPathChangesNeitherItsHashNorItsVerdict)
{
    const QByteArray clean = "Nothing to see here.\n";
    // The EICAR test pattern, which scanners agree to report, joined from pieces. Any code that
    // followed the replaced path would read this content and give a different verdict, digest and
    // size.
    const QString infected = writeFile(QStringLiteral("infected"),
                                       QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" +
                                           "ANTIVIRUS-TEST-FILE!$H+H*");
    struct Case
    {
        const char* name;
        std::function<QString(Hashes&)> store;
    };
    const QList<Case> cases{
        {"an uploaded file", [&](Hashes& hashes) { return upload(clean, hashes); }},
        {"a local file",
         [&](Hashes& hashes) {
             QString resourceId;
             QString fileId;
             QString error;
             EXPECT_TRUE(kernel.addLocalResource(writeFile(QStringLiteral("local"), clean), false, resourceId, error));
             EXPECT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
             return fileId;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hashes hashes;
        const QString fileId = c.store(hashes);
        const QString where = resourcePath(fileId);
        // The stored file's name is removed and a link to the infected file put in its place. On
        // this platform an open descriptor goes on reading the file it was opened on even when the
        // name is gone, so reads through the store's descriptor still see the clean bytes.
        ASSERT_TRUE(QFile::remove(where));
        ASSERT_TRUE(QFile::link(infected, where));

        const Answer scanned = ask([&](const Container& container, QString& error) {
            return kernel.scanFile(container, fileId, QStringLiteral("sigav_1_linux"), 60000, QString(), error);
        });
        ASSERT_EQ(scanned.count, 1);
        EXPECT_EQ(scanned.result.value("scan_result").toInt(), 0);
        Hashes again;
        QString newFileId;
        QString error;
        // hashFile takes the id of a stored file as well as that of a resource, so a file can be
        // digested again at any time.
        ASSERT_TRUE(kernel.hashFile(fileId, 60000, again, newFileId, error)) << error.toStdString();
        EXPECT_EQ(again.sha256, hashes.sha256);
        QVariantMap chunk;
        ASSERT_TRUE(kernel.getResourceChunk(fileId, 1024, 0, chunk, error)) << error.toStdString();
        EXPECT_EQ(chunk.value("data").toByteArray(), clean);
        QVariantMap info;
        ASSERT_TRUE(kernel.getResourceInfo(fileId, info, error)) << error.toStdString();
        EXPECT_EQ(info.value("file_size").toULongLong(), quint64(clean.size()));
        // Takes away the planted link, so that the next row finds nothing under that name.
        QFile::remove(where);
    }
}

// A scan of an upload reads it at the offsets it names through the store's
// own descriptor: wherever the upload lies by then (memory, written out past
// the limit, written out because its path was asked for), the verdict is
// the bytes', and the store's own reads of the file are left as they were.
TEST_F(EkmModuleIT, AScanOfAnUploadWhereverItLiesAnswersItsBytesAndLeavesTheStoresReads)
{
    const qint64 limit = tesk::ekm::ResourceStore::memoryResourceBytes;
    const QByteArray eicar = QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const struct
    {
        const char* name;
        qint64 size;
        bool askPath;
    } rows[] = {
        {"in memory", 1024, false},
        {"written out past the memory limit", limit + 4096, false},
        {"written out because its path was asked for", 1024, true},
    };
    for (const auto& row : rows) {
        for (const bool infected : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (infected ? ", infected" : ", clean"));
            // The second argument differs between the clean and the infected round, so the two
            // uploads of a row differ beyond the pattern at the start.
            QByteArray bytes = randomBytes(row.size, quint32(row.size) + (infected ? 1 : 0));
            // The pattern replaces as many bytes as it has itself, so the upload keeps its size
            // and stays on the side of the memory limit that the row is about.
            if (infected)
                bytes.replace(0, eicar.size(), eicar);
            Hashes hashes;
            const QString fileId = upload(bytes, hashes);
            // For the third row this is what moves the small upload from memory into the folder;
            // it has to happen before the scan.
            if (row.askPath) {
                ASSERT_FALSE(resourcePath(fileId).isEmpty());
            }
            const Answer scanned = ask([&](const Container& container, QString& error) {
                return kernel.scanFile(container, fileId, QStringLiteral("sigav_1_linux"), 60000, QString(), error);
            });
            ASSERT_EQ(scanned.count, 1);
            EXPECT_EQ(scanned.result.value("scan_result").toInt(), infected ? 1 : 0)
                << scanned.result.value("description").toString().toStdString();
            QString error;
            QVariantMap chunk;
            ASSERT_TRUE(kernel.getResourceChunk(fileId, 4096, 0, chunk, error)) << error.toStdString();
            // left(4096) covers both sizes: 1024 bytes come back whole, and from the larger upload
            // only the first chunk is compared.
            EXPECT_TRUE(chunk.value("data").toByteArray() == bytes.left(4096));
            Hashes again;
            QString newFileId;
            ASSERT_TRUE(kernel.hashFile(fileId, 60000, again, newFileId, error)) << error.toStdString();
            // Hashing reads the whole content from its start. If the scan had moved a read
            // position shared with the store, part of the bytes would be skipped and the digest
            // would change.
            EXPECT_EQ(again.sha256, hashes.sha256);
            ASSERT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
            // Hashing again may have returned another id. That one is destroyed as well, so that
            // the check at the end finds nothing held.
            if (newFileId != fileId)
                kernel.destroyFile(newFileId, error);
        }
    }
    EXPECT_TRUE(ekmtest::heldResources(resourceRoot).isEmpty())
        << ekmtest::heldResources(resourceRoot).join(' ').toStdString();
}

TEST_F(EkmModuleIT, ChunkOfTheLargestSizeHoldsOnlyWhatRemains)
{
    Hashes hashes;
    const QString fileId = upload("a few bytes", hashes);
    QVariantMap chunk;
    QString error;
    // 0xffffffff is 4294967295, the largest chunk size a quint32 can carry, for a file of 11
    // bytes. The answer must be sized by what remains of the file; reserving what was asked for
    // would take 4 GiB.
    ASSERT_TRUE(kernel.getResourceChunk(fileId, 0xffffffffu, 0, chunk, error)) << error.toStdString();
    EXPECT_EQ(chunk.value("data").toByteArray(), "a few bytes");
}

TEST_F(EkmModuleIT, TheLongestTimeOutDoesNotOverflow)
{
    QString resourceId;
    QString fileId;
    QString error;
    Hashes hashes;
    ASSERT_TRUE(kernel.addLocalResource(writeFile(QStringLiteral("sample"), "text"), false, resourceId, error));
    // Adding the largest quint64 to the current time would wrap around, and read as a signed
    // number it is -1. Either way the deadline would lie in the past and the call would time out
    // at once, so success shows that the value is limited first.
    EXPECT_TRUE(kernel.hashFile(resourceId, std::numeric_limits<quint64>::max(), hashes, fileId, error))
        << error.toStdString();
    const Answer detected = ask([&](const Container& container, QString& error) {
        return kernel.detectFileType(container, fileId, QStringLiteral("filetype_1_linux"),
                                     std::numeric_limits<quint64>::max(), QString(), QString(), error);
    });
    ASSERT_EQ(detected.count, 1);
    EXPECT_FALSE(detected.failed) << detected.error.toStdString();
    // The same value goes through the separate path of external programs, where a deadline in the
    // past would kill the program and give -1 and "timed out" instead of 0 and no text.
    const Answer ran = ask([&](const Container& container, QString& error) {
        return kernel.doExternalAction(container, fileId, std::numeric_limits<quint64>::max(), "notify",
                                       QStringLiteral("/bin/true"), QString(), error);
    });
    ASSERT_EQ(ran.count, 1);
    EXPECT_EQ(ran.result.value("return_value").toInt(), 0);
    EXPECT_EQ(ran.result.value("error").toString(), "");
}

TEST_F(EkmModuleIT, ErrorTextsAndLogLinesCutIdsTo128Characters)
{
    // All characters are the same, so the first 128 equal any other 128 and the texts can be
    // checked by length alone: 128 sevens must appear, and 129 in a row must not.
    const QString longId = QString(1000, QLatin1Char('7'));
    const QString shown = longId.left(128);
    QString error;
    QVariantMap output;
    EXPECT_FALSE(kernel.getResourcePath(longId, output, error));
    EXPECT_EQ(error, QStringLiteral("Cannot find resource or file \"%1\"").arg(shown));

    Received received;
    EXPECT_LT(bookRaw(2011, {{"file_id", longId}, {"engine_id", "filetype_1_linux"}, {"timeout", 1000}}, received, &error),
              0);
    EXPECT_EQ(error, QStringLiteral("Cannot find resource or file \"%1\"").arg(shown));
    // For this request it is the archive's name that is looked up, and it is cut to the same
    // length as a file id.
    EXPECT_LT(bookRaw(2081,
                      {{"file_id", longId}, {"engine_id", "archive_1_linux"}, {"timeout", 1000}, {"type", "next"},
                       {"name", longId}},
                      received, &error),
              0);
    EXPECT_EQ(error, QStringLiteral("Cannot find open archive \"%1\"").arg(shown));
    // Both ids are unknown here and the error names the engine, so a scan request looks up its
    // engine before its file.
    EXPECT_LT(bookRaw(2021, {{"file_id", longId}, {"engine_id", longId}, {"timeout", 1000}}, received, &error), 0);
    EXPECT_EQ(error, QStringLiteral("Cannot find engine \"%1\"").arg(shown));
    // The refusals' log lines show no more of the ids.
    const QList<QString> lines = waitForLines(7103, 3);
    // Three lines for the three refused bookings; the failed getResourcePath call at the start is
    // not a booking and adds none.
    ASSERT_EQ(lines.size(), 3);
    for (const QString& line : lines) {
        EXPECT_TRUE(line.contains(shown)) << line.toStdString();
        EXPECT_FALSE(line.contains(shown + QLatin1Char('7'))) << line.toStdString();
    }
}

} // namespace
