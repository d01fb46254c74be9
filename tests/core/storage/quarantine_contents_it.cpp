/*
 * Drives the quarantine service through its write and read calls and checks what reaches the disk,
 * the table and the log. A file goes in through addFile, addToFile and a finalizing call, all
 * under one owner's name, and comes back chunk by chunk through readFromFile, where the service
 * remembers a position for the reading owner until the last chunk. The tests mix owners, files and
 * failures around that state, then look at the open readers, the writer and the numbered log
 * messages. LogCapture objects are made after the preparing calls, so the counts cover just the
 * step under test.
 */
#include "core/storage/quarantine.h"

#include "quarantineservicefixture.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <QtCore/QRandomGenerator>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using tesk::core::Quarantine;
using tesk::core::QuarantinedFileBuilder;
using tesk::core::QuarantineTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;

// The largest piece one readFromFile call returns, 1 MiB. File sizes below are set around it to
// choose the number of reads: CHUNK + 5 bytes take two, 2 * CHUNK + 1 take three.
constexpr qsizetype CHUNK = 1048576;

const QString WRITER = QStringLiteral("writer");
const QString READER = QStringLiteral("reader");

// Bytes of every value, zero among them, from a fixed seed.
QByteArray plainBytes(qsizetype size, quint32 seed = 7)
{
    // The buffer may start uninitialized because the loop writes each index before anything reads
    // it.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    // One draw per byte, keeping the low eight bits. The same size and seed give the same bytes
    // again, while tests that need two distinguishable files pass different seeds.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(random.generate() & 0xff);
    return bytes;
}

class QuarantineContentsIT : public testsupport::QuarantineServiceIT
{
protected:
    static void SetUpTestSuite() { startSuite("quarantine_contents_it"); }

    void SetUp() override
    {
        // The base fixture has to be set up before start(), so a test body begins with a running,
        // initialised service.
        QuarantineServiceIT::SetUp();
        start();
    }

    // One read; the chunk, with last and the result.
    struct Read
    {
        bool ok = false;
        QByteArray data;
        bool last = false;
    };
    // Wraps the two output arguments of readFromFile, so that results of successive calls can be
    // kept and compared. The position lives in the service under the owner's name: calling this
    // twice with the same id and owner gives consecutive chunks.
    Read read(const QString& id, const QString& owner = READER, bool anyInstance = false)
    {
        Read r;
        r.ok = quarantine->readFromFile(id, owner, r.data, r.last, anyInstance);
        return r;
    }

    // Reads the file to its last chunk; the sizes of the chunks go to sizes.
    QByteArray readWhole(const QString& id, QList<qsizetype>* sizes = nullptr, const QString& owner = READER)
    {
        QByteArray whole;
        // The bound ends the loop should a last chunk not be reported. The longest file here needs
        // 65 reads, well below it.
        for (int calls = 0; calls < 1000; ++calls) {
            const Read r = read(id, owner);
            // ASSERT_TRUE works only in functions returning void, so a failed read is recorded
            // here and the loop is left by hand with what was read so far.
            EXPECT_TRUE(r.ok);
            if (!r.ok)
                break;
            whole += r.data;
            if (sizes)
                sizes->append(r.data.size());
            if (r.last)
                break;
        }
        return whole;
    }

    // These three look behind the public interface: whether the writer still holds an id open,
    // which owners have a read under way, and the salt in use.
    bool inProgress(const QString& id) { return QuarantineTestAccess::writer(*quarantine).isThereFileInProgress(id); }
    QList<QString> readers() { return QuarantineTestAccess::readers(*quarantine); }
    QByteArray salt() { return QuarantineTestAccess::salt(*quarantine); }

    // Cuts the value out of a field such as reason='No such file', giving No such file. The line
    // must contain the field, and the value ends at the first apostrophe after it.
    static QString reasonOf(const QString& line)
    {
        // 8 is the length of the searched text including its opening quote, so the position is
        // that of the value's first character.
        const qsizetype at = line.indexOf(QStringLiteral("reason='")) + 8;
        return line.mid(at, line.indexOf(QLatin1Char('\''), at) - at);
    }
};

TEST_F(QuarantineContentsIT, ChunksOfAnySizeReadBackByteForByteAndAreStoredScrambledWithTheRunningSalt)
{
    // The sizes make a salt restarted per chunk visible. The second chunk covers bytes 1 to 33 and
    // wraps round the 32-byte salt; the third begins at byte 34, which takes salt byte 34 % 32 =
    // 2, where a restart would use byte 0.
    const QList<qsizetype> chunks{1, 33, 67108864};
    const QByteArray plain = plainBytes(1 + 33 + 67108864);
    QString path;
    ASSERT_TRUE(quarantine->addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), WRITER, path));
    qsizetype offset = 0;
    for (const qsizetype size : chunks) {
        ASSERT_TRUE(quarantine->addToFile(fileIdOf(1), WRITER, plain.mid(offset, size)));
        offset += size;
    }
    ASSERT_TRUE(quarantine->finalizeFile(fileIdOf(1), WRITER));

    // Byte k with salt byte k mod L, whichever chunk brought it; a salt the
    // store made has no zero byte, so no byte is stored as it came.
    const QByteArray stored = contentOf(path);
    const QByteArray key = salt();
    ASSERT_EQ(key.size(), 32);
    ASSERT_EQ(stored.size(), plain.size());
    // Mismatches are counted and asserted once, as an assertion per byte would run over 67 million
    // times.
    qsizetype wrong = 0;
    qsizetype unchanged = 0;
    for (qsizetype k = 0; k < plain.size(); ++k) {
        // The XOR of two chars is an int, so it is narrowed back to char before the comparison;
        // otherwise sign extension could make equal bytes differ.
        wrong += char(plain[k] ^ key[k % key.size()]) != stored[k];
        unchanged += plain[k] == stored[k];
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unchanged, 0);

    QList<qsizetype> sizes;
    const QByteArray back = readWhole(fileIdOf(1), &sizes);
    // Compared inside EXPECT_TRUE so that a failure prints the size rather than both 64 MiB
    // arrays.
    EXPECT_TRUE(back == plain) << "read back " << back.size() << " bytes";
    // 67108898 bytes are 64 full chunks of 1048576, together 67108864, and a remainder of 34.
    ASSERT_EQ(sizes.size(), 65);
    EXPECT_EQ(sizes.constFirst(), CHUNK);
    EXPECT_EQ(sizes.constLast(), 34);
    // Delivering the last chunk ends the owner's read, with no abort needed.
    EXPECT_TRUE(readers().isEmpty());
}

TEST_F(QuarantineContentsIT, AnEmptyFileReadsAsOneEmptyLastChunk)
{
    // Without any bytes there is still one successful read, which carries the last flag. A caller
    // looping until last therefore needs no special case for empty files.
    const QString path = quarantineFile(fileIdOf(1), QByteArray());
    EXPECT_EQ(QFileInfo(path).size(), 0);
    const Read r = read(fileIdOf(1));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.data.isEmpty());
    EXPECT_TRUE(r.last);
    EXPECT_TRUE(readers().isEmpty());
}

TEST_F(QuarantineContentsIT, AFileOfTwoChunksGivesTwoReadsAndAThirdStartsAgain)
{
    // An exact multiple of the chunk size is the edge case: the second read is full and must
    // already be flagged last, not followed by an empty third one. As that ends the read, the
    // third call begins at byte 0 again.
    const QByteArray plain = plainBytes(2 * CHUNK);
    quarantineFile(fileIdOf(1), plain);
    const Read first = read(fileIdOf(1));
    const Read second = read(fileIdOf(1));
    const Read third = read(fileIdOf(1));
    EXPECT_TRUE(first.ok && second.ok && third.ok);
    EXPECT_FALSE(first.last);
    EXPECT_TRUE(second.last);
    EXPECT_TRUE(first.data + second.data == plain);
    EXPECT_FALSE(third.last);
    EXPECT_TRUE(third.data == first.data);
}

TEST_F(QuarantineContentsIT, AnOwnerAskingForAnotherFileLeavesTheFirstAndReadsTheOtherFromItsStart)
{
    const QByteArray a = plainBytes(CHUNK + 5, 1);
    const QByteArray b = plainBytes(CHUNK + 7, 2);
    quarantineFile(fileIdOf(1), a);
    quarantineFile(fileIdOf(2), b);
    // One of the two chunks of the first file is taken, so its read is still open when the same
    // owner turns to the other file.
    ASSERT_TRUE(read(fileIdOf(1)).ok);

    LogCapture log;
    EXPECT_TRUE(readWhole(fileIdOf(2)) == b);
    const QList<QString> lines = log.linesWithId(1184);
    // Reading the second file takes two calls, but only the switch itself warns.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("[WARNING]")));
    const QString line = lines.constFirst();
    // The capital F in oldFileId keeps the search for fileId=' from matching inside that field, so
    // both ids are checked separately.
    EXPECT_TRUE(line.contains(QStringLiteral("oldFileId='") + fileIdOf(1))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("fileId='") + fileIdOf(2))) << line.toStdString();
    // A is read again from its start.
    EXPECT_TRUE(readWhole(fileIdOf(1)) == a);
}

TEST_F(QuarantineContentsIT, TwoOwnersReadingOneFileEachGetItWhole)
{
    const QByteArray plain = plainBytes(3 * CHUNK + 11);
    quarantineFile(fileIdOf(1), plain);
    QByteArray first;
    QByteArray second;
    Read one;
    Read two;
    // The calls alternate, so a position shared between the owners would hand each of them only
    // every other chunk. The size condition stops the loop if neither read reports its end; if
    // just one does, the check after the loop fails.
    do {
        one = read(fileIdOf(1), QStringLiteral("one"));
        two = read(fileIdOf(1), QStringLiteral("two"));
        ASSERT_TRUE(one.ok && two.ok);
        first += one.data;
        second += two.data;
    } while (!one.last && !two.last && first.size() <= plain.size());
    EXPECT_TRUE(one.last && two.last);
    EXPECT_TRUE(first == plain);
    EXPECT_TRUE(second == plain);
}

TEST_F(QuarantineContentsIT, AbortingAnotherFileLeavesTheReadWhereItStoppedAndAbortingItsOwnEndsIt)
{
    const QByteArray plain = plainBytes(2 * CHUNK + 1);
    quarantineFile(fileIdOf(1), plain);
    const QByteArray start = read(fileIdOf(1)).data;

    // An abort takes effect only when both the owner and the file match the open read. Here the
    // owner is reading file 1, so its position stays after the first chunk and the rest follows
    // from there.
    quarantine->abortFileReading(fileIdOf(2), READER);
    EXPECT_EQ(readers(), QList<QString>{READER});
    EXPECT_TRUE(start + readWhole(fileIdOf(1)) == plain);

    ASSERT_TRUE(read(fileIdOf(1)).ok);
    quarantine->abortFileReading(fileIdOf(1), READER);
    EXPECT_TRUE(readers().isEmpty());
    // Had the abort left the position in place, this read would return the second chunk instead of
    // the first.
    EXPECT_TRUE(read(fileIdOf(1)).data == start);
}

TEST_F(QuarantineContentsIT, AReadOfARecordRemovedMeanwhileFailsAsNotFound)
{
    quarantineFile(fileIdOf(1), plainBytes(2 * CHUNK));
    ASSERT_TRUE(read(fileIdOf(1)).ok);
    // Deleting the row directly leaves the stored file and the owner's open read alone. The next
    // read fails all the same, so the record is looked up again even for a read already under way.
    sql(QStringLiteral("DELETE FROM quarantine.file"));

    LogCapture log;
    // Both outputs start with telling values: a failed read has to clear last but leave data as it
    // was.
    QByteArray data("untouched");
    bool last = true;
    EXPECT_FALSE(quarantine->readFromFile(fileIdOf(1), READER, data, last, true));
    EXPECT_FALSE(last);
    EXPECT_EQ(data, QByteArray("untouched"));
    const QList<QString> lines = log.linesWithId(1183);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("Can't find quarantined file")));
    EXPECT_EQ(readers(), QList<QString>{READER});
}

TEST_F(QuarantineContentsIT, AnotherInstancesFileIsNotReadButThisInstancesIsWhateverTheInstanceFlag)
{
    // Another instance's file under another salt, and a record of it here too.
    const QString elsewhere = folder.filePath(QStringLiteral("elsewhere"));
    QFile other(elsewhere);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("another instance's bytes");
    other.close();
    // File 1 has a record of the other instance only, file 2 one of each instance. Both foreign
    // records point at a file that exists and can be opened, so a failure cannot come from a
    // missing file.
    insertRecord(OTHER, fileIdOf(1), 1, elsewhere);
    insertRecord(OTHER, fileIdOf(2), 1, elsewhere);
    quarantineFile(fileIdOf(2), "this instance's bytes");

    LogCapture log;
    EXPECT_FALSE(read(fileIdOf(1), READER, true).ok);
    // The refusal is reported as a record not found, not as a file that could not be opened.
    EXPECT_EQ(log.countId(1183), 1);
    EXPECT_EQ(log.countId(1185), 0);
    const Read own = read(fileIdOf(2), READER, true);
    EXPECT_TRUE(own.ok && own.last);
    EXPECT_EQ(own.data, QByteArray("this instance's bytes"));
}

TEST_F(QuarantineContentsIT, AFileThatCannotBeOpenedOrReadFailsTheRead)
{
    insertRecord(OWN, fileIdOf(1), 1, folder.filePath(QStringLiteral("missing")));
    // Opens, but reading its first page fails.
    insertRecord(OWN, fileIdOf(2), 1, QStringLiteral("/proc/self/mem"));

    LogCapture log;
    EXPECT_FALSE(read(fileIdOf(1)).ok);
    EXPECT_EQ(log.countId(1185), 1);
    // The state keeps the file that did not open: no second message.
    EXPECT_FALSE(read(fileIdOf(1)).ok);
    EXPECT_EQ(log.countId(1185), 1);

    EXPECT_FALSE(read(fileIdOf(2)).ok);
    const QList<QString> lines = log.linesWithId(1194);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("Could not read quarantined file")));
}

TEST_F(QuarantineContentsIT, StartingAFileBeingWrittenFailsAndTheFirstWriterGoesOn)
{
    QString path;
    ASSERT_TRUE(quarantine->addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), WRITER, path));
    ASSERT_TRUE(quarantine->addToFile(fileIdOf(1), WRITER, "first "));

    LogCapture log;
    QString second;
    EXPECT_FALSE(quarantine->addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), QStringLiteral("intruder"),
                                     second));
    // Refused chunks of another owner do not shift the writer's salt.
    EXPECT_FALSE(quarantine->addToFile(fileIdOf(1), QStringLiteral("intruder"), "xyz"));
    // The refused addFile logs 1182 and the refused chunk 1186, so the two reasons can be checked
    // apart. A missing 1186 line gives an empty string from value(0), and the comparison fails
    // without a crash.
    const QList<QString> lines = log.linesWithId(1182);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(reasonOf(lines.constFirst()), QStringLiteral("File with same id already stored"));
    EXPECT_EQ(reasonOf(log.linesWithId(1186).value(0)), QStringLiteral("Error adding data to quarantined file"));

    ASSERT_TRUE(quarantine->addToFile(fileIdOf(1), WRITER, "writer"));
    ASSERT_TRUE(quarantine->finalizeFile(fileIdOf(1), WRITER));
    // "first " ends at salt position 6. If the three refused bytes had counted, "writer" would
    // have been scrambled from position 9 and come back garbled.
    EXPECT_EQ(readWhole(fileIdOf(1)), QByteArray("first writer"));
}

TEST_F(QuarantineContentsIT, AppendingWithoutAFileInProgressFails)
{
    quarantineFile(fileIdOf(1), "done");
    // A finalized file and an id that was not added at all are refused with the same reason:
    // appending depends on a file in progress, not on a record.
    for (const QString& id : {fileIdOf(1), fileIdOf(2)}) {
        SCOPED_TRACE(id.toStdString());
        LogCapture log;
        EXPECT_FALSE(quarantine->addToFile(id, WRITER, "more"));
        const QList<QString> lines = log.linesWithId(1186);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(reasonOf(lines.constFirst()), QStringLiteral("No such file with the given id in quarantine"));
    }
    EXPECT_EQ(readWhole(fileIdOf(1)), QByteArray("done"));
}

TEST_F(QuarantineContentsIT, FinalizingByAnotherOwnerFailsAndLeavesTheFileToItsWriter)
{
    QString path;
    ASSERT_TRUE(quarantine->addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), WRITER, path));
    ASSERT_TRUE(quarantine->addToFile(fileIdOf(1), WRITER, "body"));
    LogCapture log;
    EXPECT_FALSE(quarantine->finalizeFile(fileIdOf(1), QStringLiteral("intruder")));
    EXPECT_EQ(log.countId(1188), 1);
    EXPECT_TRUE(inProgress(fileIdOf(1)));
    EXPECT_TRUE(quarantine->finalizeFile(fileIdOf(1), WRITER));
    EXPECT_EQ(log.countId(1189), 1);
    // After the owner's own finalization the record names the path that addFile returned.
    EXPECT_EQ(sql(QStringLiteral("SELECT path FROM quarantine.file")), path);
}

TEST_F(QuarantineContentsIT, ARefusedRecordFinalizationFailsWithoutSuccessMessage)
{
    struct Case
    {
        const char* what;
        // Both finalizing calls share this signature, so one loop can run them through a member
        // pointer.
        bool (Quarantine::*finalize)(const QString&, const QString&);
        int success;
    };
    const Case cases[] = {
        {"finalizeFile", &Quarantine::finalizeFile, 1189},
        {"finalizeFileWithSalt", &Quarantine::finalizeFileWithSalt, 4541},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ids differ so that the second case does not depend on what the first left in the
        // table.
        const QString id = fileIdOf(++n);
        QString path;
        ASSERT_TRUE(quarantine->addFile(QuarantinedFileBuilder().setId(id).build(), WRITER, path));
        LogCapture log;
        {
            // The table is renamed away only for the inner block. addFile has to come before it,
            // and the queries after the block need the name back.
            const testsupport::ScopedSql broken(
                setup, QStringLiteral("ALTER TABLE quarantine.file RENAME TO file_away"),
                QStringLiteral("ALTER TABLE quarantine.file_away RENAME TO file"));
            // std::unique_ptr has no ->* operator, hence the raw pointer.
            EXPECT_FALSE((quarantine.get()->*c.finalize)(id, WRITER));
        }
        EXPECT_EQ(log.countId(c.success), 0);
        EXPECT_EQ(log.countId(1142), 1);
        EXPECT_FALSE(inProgress(id));
        EXPECT_EQ(sql(QStringLiteral("SELECT path FROM quarantine.file WHERE file_id = '%1'").arg(id)), QString());
        // No record names it: kept, it would be read by nobody.
        EXPECT_FALSE(QFile::exists(path));
    }
}

TEST_F(QuarantineContentsIT, ARecordThatCannotBeRegisteredTakesItsNewFileAlong)
{
    // The id has a record but no file in progress, so addFile gets as far as creating the file and
    // fails on registering it. That is a different refusal from the one for an id still being
    // written.
    insertRecord(OWN, fileIdOf(1), 1);
    LogCapture log;
    QString path;
    EXPECT_FALSE(quarantine->addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), WRITER, path));
    const QList<QString> lines = log.linesWithId(1182);
    ASSERT_EQ(lines.size(), 1);
    // Only the beginning is compared, since the database's own error text follows it.
    EXPECT_TRUE(reasonOf(lines.constFirst())
                    .startsWith(QStringLiteral("Error occurred registering file into quarantine: ")))
        << lines.constFirst().toStdString();
    EXPECT_FALSE(inProgress(fileIdOf(1)));
    // The path is handed out even though the call fails, which lets the test check that the file
    // is gone.
    EXPECT_FALSE(path.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(QuarantineContentsIT, AFileIdWrittenAgainIsScrambledFromTheSaltsStart)
{
    QString path;
    ASSERT_TRUE(quarantine->addFile(QuarantinedFileBuilder().setId(fileIdOf(1)).build(), WRITER, path));
    ASSERT_TRUE(quarantine->addToFile(fileIdOf(1), WRITER, "abandoned"));
    ASSERT_TRUE(quarantine->removeFile(fileIdOf(1)));

    // The abandoned attempt had advanced the salt by nine bytes. Reading descrambles from salt
    // byte 0, so "kept" comes back right only if removal dropped that position.
    quarantineFile(fileIdOf(1), "kept");
    EXPECT_EQ(readWhole(fileIdOf(1)), QByteArray("kept"));
}

// Under ThreadSanitizer: writers and readers of different files at once.
TEST_F(QuarantineContentsIT, WritersAndReadersOfDifferentFilesWorkAtOnce)
{
    constexpr int FILES = 6;
    const QByteArray shared = plainBytes(CHUNK + 100, 3);
    quarantineFile(fileIdOf(100), shared);

    std::vector<std::thread> threads;
    // Sized before the threads start, so no thread moves the storage and each writes its own
    // element. std::vector<bool> would not do, as neighbouring elements can share a byte.
    std::vector<int> failures(2 * FILES, 0);
    for (int i = 0; i < FILES; ++i) {
        // i is captured by value because the loop changes it while the thread runs. The captured
        // references stay valid because the threads are joined before this function ends.
        threads.emplace_back([this, i, &failures] {
            const QString id = fileIdOf(i + 1);
            const QString owner = QStringLiteral("writer-%1").arg(i);
            // 1572864 + i bytes: sixteen appends of at most 100000, the last one cut short by
            // mid(), and two reads. The size and the seed vary with i, so mixed-up files would not
            // compare equal.
            const QByteArray plain = plainBytes(3 * CHUNK / 2 + i, quint32(i));
            QString path;
            bool ok = quarantine->addFile(QuarantinedFileBuilder().setId(id).build(), owner, path);
            for (qsizetype at = 0; ok && at < plain.size(); at += 100000)
                ok = quarantine->addToFile(id, owner, plain.mid(at, 100000));
            ok = ok && quarantine->finalizeFile(id, owner);
            QByteArray back;
            QByteArray data;
            bool last = false;
            while (ok && !last) {
                ok = quarantine->readFromFile(id, owner, data, last, false);
                back += data;
            }
            failures[i] = !(ok && back == plain);
        });
        threads.emplace_back([this, i, &failures, &shared] {
            // All readers share one file but use different owner names, so each has a position of
            // its own.
            const QString owner = QStringLiteral("reader-%1").arg(i);
            QByteArray back;
            QByteArray data;
            bool last = false;
            bool ok = true;
            while (ok && !last) {
                ok = quarantine->readFromFile(fileIdOf(100), owner, data, last, true);
                back += data;
            }
            failures[FILES + i] = !(ok && back == shared);
        });
    }
    // Joining comes first: it makes the threads' results visible here and ensures that none still
    // uses the service during teardown.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(2 * FILES, 0));
    EXPECT_TRUE(readers().isEmpty());
}

} // namespace
