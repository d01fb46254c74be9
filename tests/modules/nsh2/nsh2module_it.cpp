/*
 * Runs a real module on a temporary storage folder and checks the messages a client of it would
 * receive. A test opens a stream with book(), continues it with invoke(), and the answers come
 * back through a callback into a StreamLog. The stream id and connection index from the first
 * answer must go with each later call on that stream. Tests wait on the log's condition before
 * they read it, because an accepted call does not mean that its answers have already come. Longer
 * downloads move on only while the test takes pieces, which readAll() does until the end of the
 * stream.
 */
#include "nsh2module.h"
#include "route.h"

#include "common/extension/nsh2wire.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <sys/stat.h>

namespace nsh2module_it {

using tesk::nsh2::Nsh2Module;
namespace key = tesk::nsh2::key;
namespace mid = tesk::nsh2::mid;
namespace rc = tesk::nsh2::rc;
namespace header = tesk::nsh2::header;

using namespace std::chrono_literals;

// Everything one stream's callback got, in order; the end of the stream is
// recorded as {"end": true} so its place among the answers shows.
struct StreamLog
{
    // Guards entries: callbacks append to it while the test's thread reads or waits.
    std::mutex mutex;
    std::condition_variable changed;
    // Only ever appended to, so an index or a piece count taken from one snapshot still holds in a
    // later one.
    QList<QVariantMap> entries;

    // The predicate gets the live list while the mutex is held, so it must not call snapshot(),
    // ends() or another wait on the same log: the mutex is not recursive. It is checked once
    // before any waiting, so entries that came earlier count too. False means the bound passed
    // with the predicate still false.
    bool waitFor(const std::function<bool(const QList<QVariantMap>&)>& done, std::chrono::milliseconds bound = 20s)
    {
        std::unique_lock locker(mutex);
        return changed.wait_for(locker, bound, [&] { return done(entries); });
    }
    bool waitForCount(int count) { return waitFor([&](const QList<QVariantMap>& e) { return e.size() >= count; }); }
    // Looks at the last entry alone, so it relies on nothing following the end of a stream.
    bool waitForEnd()
    {
        return waitFor([](const QList<QVariantMap>& e) { return !e.isEmpty() && e.last().contains("end"); });
    }
    // Copies the list under the lock, so a test can index and loop over the result while callbacks
    // go on appending.
    QList<QVariantMap> snapshot()
    {
        std::lock_guard locker(mutex);
        return entries;
    }
    // Counts what has come so far; a duplicate end shows only if the count is taken after it has
    // arrived.
    int ends()
    {
        int count = 0;
        for (const QVariantMap& entry : snapshot())
            count += entry.contains("end") ? 1 : 0;
        return count;
    }
    void add(QVariantMap&& entry)
    {
        std::lock_guard locker(mutex);
        entries.append(std::move(entry));
        // Notified with the mutex still held: a waiter cannot return, and its test cannot destroy
        // the log on its stack, before this call is done.
        changed.notify_all();
    }
};

// The context is the StreamLog given when the stream was booked, so that log must live until the
// stream has ended. The answer is copied, which leaves the caller's map untouched.
void answerCome(QVariantMap* answer, void* context)
{
    static_cast<StreamLog*>(context)->add(QVariantMap(*answer));
}

// Booked once in start() with a null context, yet the ends land in the log of their stream: the
// context that comes here is the one given with that stream's open request. The event is nested,
// so its stream id is read through "event" and not from the entry itself.
void endCome(QVariantMap* event, void* context)
{
    if (context)
        static_cast<StreamLog*>(context)->add({{"end", true}, {"event", *event}});
}

// An answer without an output gives an empty map, so a missing value reads as 0 or empty and shows
// up in the test's comparison.
QVariantMap output(const QVariantMap& answer)
{
    return answer.value(key::output()).toMap();
}

class Nsh2ModuleIT : public testing::Test
{
protected:
    // Runs when the test body's locals, its StreamLogs among them, are already gone. Shutdown
    // reports the end of open streams to their logs, so a test has to end its streams, or shut
    // down itself, before it returns. After a test that did shut down, this is a second call.
    void TearDown() override
    {
        if (module)
            module->shutdown();
    }

    // The idle time is how long a stream may stay without a message before it is ended as failed.
    // Tests of that limit pass a short one; the others keep the default so that it does not
    // interfere.
    void start(std::chrono::milliseconds idle = Nsh2Module::DefaultIdleTime)
    {
        QVariantMap result;
        module = Nsh2Module::create({{"host", root.path()}, {"worker_count", 2}}, result, idle);
        ASSERT_TRUE(module) << result.value(key::error()).toString().toStdString();
        // Has to be booked before a stream opens: the end entries that waitForEnd() looks for come
        // through this booking.
        ASSERT_EQ(module->book({{key::mid(), mid::EndOfStream}}, endCome, nullptr).value(key::rc()).toInt(), 0);
    }

    // Opens a stream and waits for its acknowledgement; false when either fails.
    bool open(StreamLog& log, const QString& url, const QString& method, const QVariantMap& headers, int& id,
              quint64& connection)
    {
        const QVariantMap answer = module->book(
            {{key::mid(), mid::OpenRequest},
             {key::input(), QVariantMap{{key::url(), url}, {key::method(), method}, {key::headers(), headers}}}},
            answerCome, &log);
        // The booking's own result is checked first, since a refused booking never calls back and
        // waiting for it would use up the whole bound.
        if (answer.value(key::rc()).toInt() != 0 || !log.waitForCount(1))
            return false;
        // The acknowledgement is entry 0 of each log, which is why the tests look for the first
        // real answer at index 1.
        const QVariantMap ack = log.snapshot().first();
        id = output(ack).value(key::streamId()).toInt();
        connection = output(ack).value(key::connectionIndex()).toULongLong();
        return ack.value(key::mid()).toInt() == mid::OpenRequest && ack.value(key::rc()).toInt() == 0;
    }

    // A stream is named by its id and connection index together. Both are inserted after the copy
    // of extra, so they replace equal keys in it.
    QVariantMap call(int method, int id, quint64 connection, const QVariantMap& extra)
    {
        QVariantMap input = extra;
        input.insert(key::streamId(), id);
        input.insert(key::connectionIndex(), connection);
        return module->invoke({{key::mid(), method}, {key::input(), input}});
    }

    // Takes every response piece as it comes, as a reader does, until the
    // stream ends; false when it did not end in time.
    bool readAll(StreamLog& log, int id, quint64 connection)
    {
        // Counts the pieces already taken. A round waits for a piece beyond that count or for the
        // end, then takes all the new ones: with 1 taken and 3 seen, it makes two calls. The calls
        // work from a snapshot, outside the predicate, so the log is not locked while the module
        // runs.
        for (int taken = 0;;) {
            const bool more = log.waitFor([&](const QList<QVariantMap>& e) {
                return pieceCount(e) > taken || (!e.isEmpty() && e.last().contains("end"));
            });
            if (!more)
                return false;
            const QList<QVariantMap> seen = log.snapshot();
            if (!seen.isEmpty() && seen.last().contains("end"))
                return true;
            // The result is left unchecked, because the stream may end between the snapshot and
            // the call, and a take is then refused as naming an unknown stream.
            for (; taken < pieceCount(seen); ++taken)
                call(mid::TakeResponsePiece, id, connection, {});
        }
    }
    // Goes by the message id alone, so the empty closing piece of an answer without a body counts
    // as well. It takes no lock and can therefore be used inside a waitFor() predicate.
    static int pieceCount(const QList<QVariantMap>& entries)
    {
        int count = 0;
        for (const QVariantMap& entry : entries)
            count += entry.value(key::mid()).toInt() == mid::ResponsePiece ? 1 : 0;
        return count;
    }
    // A stored file of the size whose bytes need not be read into memory
    // (a hole); its id.
    QString storedHole(qint64 size)
    {
        const QString id = tesk::nsh2::newFileId();
        // Placed directly in the folder the module serves, which exists only after start().
        QFile file(root.path() + "/files/" + id);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return id;
    }

    // Hidden entries are included, so a leftover with a dotted name is noticed too. A folder that
    // does not exist gives the same empty list as an empty one.
    QStringList entries(const QString& area) const
    {
        return QDir(root.path() + "/" + area).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Declared before the module and so destroyed after it: the folder is removed only when the
    // fixture has let go of the module.
    QTemporaryDir root;
    std::shared_ptr<Nsh2Module> module;
};

TEST_F(Nsh2ModuleIT, SetUpCreatesItsThreeFoldersForTheOwnerOnly)
{
    start();
    for (const char* area : {"files", "quarantine", "tmp"}) {
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(root.path() + "/" + area).constData(), &info), 0) << area;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << area;
        // The mask keeps the nine permission bits: 0700 gives the owner read, write and search,
        // and group and others nothing.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << area;
    }
}

TEST_F(Nsh2ModuleIT, SetUpRefusesARootThatIsNotAnAbsoluteWritableFolderOrABadWorkerCount)
{
    QFile plain(root.path() + "/plain");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const struct
    {
        QVariantMap setup;
        // Only a fragment of the message, since the full text can hold the temporary folder's
        // path, which differs from run to run.
        const char* error;
    } cases[] = {
        {{}, "is not an absolute path"},
        {{{"host", "relative/root"}}, "\"relative/root\" is not an absolute path"},
        {{{"host", 7}}, "is not an absolute path"},
        {{{"host", QString(root.path() + "/missing")}}, "is not a writable folder: No such file or directory"},
        {{{"host", QString(root.path() + "/plain")}}, "is not a writable folder: Not a directory"},
        {{{"host", root.path()}, {"worker_count", 0}}, "\"worker_count\" must be a whole number"},
        {{{"host", root.path()}, {"worker_count", "many"}}, "\"worker_count\" must be a whole number"},
    };
    for (const auto& c : cases) {
        QVariantMap result;
        EXPECT_FALSE(Nsh2Module::create(c.setup, result));
        EXPECT_EQ(result.value(key::rc()).toInt(), rc::InvalidSetting);
        EXPECT_TRUE(result.value(key::error()).toString().contains(QString::fromUtf8(c.error)))
            << result.value(key::error()).toString().toStdString();
    }
    EXPECT_TRUE(entries("").contains("plain"));
    // The last two cases name a usable root and fail on worker_count alone, so this shows that the
    // settings are checked before any folder is created.
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/tmp"));
}

TEST_F(Nsh2ModuleIT, TheEndOfAStreamComesOnceAndAfterItsLastAnswer)
{
    start();
    StreamLog log;
    int id = 0;
    quint64 connection = 0;
    // A fresh id names no stored file, which leads to the 404 below.
    ASSERT_TRUE(open(log, "/file/" + tesk::nsh2::newFileId(), "HEAD", {}, id, connection));
    // Cancel false closes the request body normally; cancel true gives the whole stream up.
    ASSERT_EQ(call(mid::EndRequest, id, connection, {{key::cancel(), false}}).value(key::rc()).toInt(), 0);
    ASSERT_TRUE(log.waitForEnd());
    const QList<QVariantMap> seen = log.snapshot();
    // Acknowledgement, response head, closing piece and end, in that order.
    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[1].value(key::mid()).toInt(), mid::ResponseHead);
    EXPECT_EQ(output(seen[1]).value(key::httpCode()).toInt(), 404);
    // An answer without a body still ends with its empty last piece.
    EXPECT_EQ(seen[2].value(key::mid()).toInt(), mid::ResponsePiece);
    EXPECT_EQ(seen[2].value(key::rc()).toInt(), rc::Ok);
    EXPECT_TRUE(output(seen[2]).value(key::chunk()).toByteArray().isEmpty());
    EXPECT_EQ(seen[3].value("event").toMap().value(key::streamId()).toInt(), id);
    // A stream once ended is no stream any more.
    EXPECT_EQ(call(mid::EndRequest, id, connection, {{key::cancel(), true}}).value(key::rc()).toInt(),
              rc::UnknownStream);
    // Shut down before counting, so that a second end reported for the finished stream at this
    // point would be counted too.
    module->shutdown();
    EXPECT_EQ(log.ends(), 1);
}

TEST_F(Nsh2ModuleIT, TheBodyComesInPiecesOfAtMostOneMebibyteTheLastWithRcZero)
{
    start();
    const qint64 MiB = 1024 * 1024;
    const struct
    {
        qint64 size;
        // Expected sizes in order. 5 * MiB / 2 is 2.5 MiB and gives two full pieces and a half
        // one; exactly one MiB must not be followed by an empty piece, while an empty file still
        // gives one piece of 0 bytes.
        QList<qint64> pieces;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {MiB, {MiB}},
        {MiB + 1, {MiB, 1}},
        {5 * MiB / 2, {MiB, MiB, MiB / 2}},
    };
    for (const auto& c : cases) {
        const QString id = tesk::nsh2::newFileId();
        QByteArray content(int(c.size), Qt::Uninitialized);
        // 7 is odd, so i * 7 passes through all 256 byte values before it repeats; zero bytes and
        // high bytes are thus part of the longer contents.
        for (qint64 i = 0; i < c.size; ++i)
            content[int(i)] = char(i * 7 + c.size);
        QFile file(root.path() + "/files/" + id);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), c.size);
        file.close();

        StreamLog log;
        int stream = 0;
        quint64 connection = 0;
        ASSERT_TRUE(open(log, "/file/" + id, "GET", {{header::fileProcessType(), "PROCESS"}}, stream, connection));
        ASSERT_EQ(call(mid::EndRequest, stream, connection, {{key::cancel(), false}}).value(key::rc()).toInt(), 0);
        ASSERT_TRUE(readAll(log, stream, connection)) << c.size;
        QList<QVariantMap> seen = log.snapshot();
        // The three others are the acknowledgement, the head and the end. For 2.5 MiB that makes 6
        // entries, with the pieces at indexes 2 to 4.
        ASSERT_EQ(seen.size(), 3 + c.pieces.size()) << c.size;
        const QVariantMap head = output(seen[1]);
        EXPECT_EQ(head.value(key::httpCode()).toInt(), 200);
        EXPECT_EQ(head.value(key::headers()).toMap().value(header::contentLength()).toLongLong(), c.size);
        QByteArray received;
        for (int i = 0; i < c.pieces.size(); ++i) {
            const QVariantMap& piece = seen[2 + i];
            EXPECT_EQ(piece.value(key::mid()).toInt(), mid::ResponsePiece);
            // MorePieces announces that another piece follows. For MiB + 1 bytes, i = 0 gives 1 ==
            // 2, so MorePieces is expected; i = 1 gives 2 == 2, so Ok.
            EXPECT_EQ(piece.value(key::rc()).toInt(), i + 1 == c.pieces.size() ? rc::Ok : rc::MorePieces);
            const QByteArray bytes = output(piece).value(key::chunk()).toByteArray();
            EXPECT_EQ(bytes.size(), c.pieces[i]) << c.size << " piece " << i;
            received += bytes;
        }
        EXPECT_EQ(received, content) << c.size;
    }
}

TEST_F(Nsh2ModuleIT, ALinkUnderAStoredIdIsNoStoredFile)
{
    start();
    QFile outside(root.path() + "/outside");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("not to be handed out");
    outside.close();
    const QString id = tesk::nsh2::newFileId();
    // The name is a valid id and the target can be read, so a module that followed links would
    // answer 200 and hand out a file from outside its folder.
    ASSERT_TRUE(QFile::link(outside.fileName(), root.path() + "/files/" + id));
    for (const char* method : {"GET", "HEAD"}) {
        StreamLog log;
        int stream = 0;
        quint64 connection = 0;
        ASSERT_TRUE(open(log, "/file/" + id, method, {}, stream, connection));
        ASSERT_EQ(call(mid::EndRequest, stream, connection, {{key::cancel(), false}}).value(key::rc()).toInt(), 0);
        ASSERT_TRUE(log.waitForEnd());
        const QList<QVariantMap> seen = log.snapshot();
        ASSERT_EQ(seen.size(), 4) << method;
        EXPECT_EQ(output(seen[1]).value(key::httpCode()).toInt(), 404) << method;
    }
}

TEST_F(Nsh2ModuleIT, AStreamLeftIdleIsEndedAsFailedAndItsPartialUploadRemoved)
{
    start(150ms);
    StreamLog log;
    int id = 0;
    quint64 connection = 0;
    // Announces 10 bytes, of which only 5 are sent, so the upload is still incomplete when the
    // idle time runs out.
    ASSERT_TRUE(open(log, "/file", "POST", {{header::fileProcessType(), "ORIGIN"}, {header::contentLength(), 10}}, id,
                     connection));
    ASSERT_EQ(call(mid::SendBodyPiece, id, connection, {{key::chunk(), QByteArray("12345")}}).value(key::rc()).toInt(),
              0);
    ASSERT_TRUE(log.waitForEnd());
    const QList<QVariantMap> seen = log.snapshot();
    // Acknowledgement, answer to the piece, failure and end.
    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[1].value(key::mid()).toInt(), mid::SendBodyPiece);
    EXPECT_EQ(seen[2].value(key::rc()).toInt(), rc::Failed);
    EXPECT_TRUE(seen[2].value(key::error()).toString().contains("without a message"));
    EXPECT_EQ(entries("tmp"), QStringList());
    // The partial upload must not have been moved into the stored files either.
    EXPECT_EQ(entries("files"), QStringList());
    EXPECT_EQ(call(mid::SendBodyPiece, id, connection, {{key::chunk(), QByteArray("6")}}).value(key::rc()).toInt(),
              rc::UnknownStream);
}

TEST_F(Nsh2ModuleIT, ShutdownEndsEveryOpenStreamOnceRemovesUploadsAndRefusesLaterCalls)
{
    start();
    StreamLog logs[3];
    const QVariantMap upload{{header::fileProcessType(), "CDR"}, {header::contentLength(), 100}};
    int ids[3];
    quint64 connections[3];
    ASSERT_TRUE(open(logs[0], "/file", "POST", upload, ids[0], connections[0]));
    ASSERT_TRUE(open(logs[1], "/file", "POST", upload, ids[1], connections[1]));
    ASSERT_TRUE(open(logs[2], "/file/" + tesk::nsh2::newFileId(), "GET", {}, ids[2], connections[2]));
    ASSERT_EQ(call(mid::SendBodyPiece, ids[0], connections[0], {{key::chunk(), QByteArray(40, 'x')}})
                  .value(key::rc())
                  .toInt(),
              0);
    // The second entry is the answer to the piece, so the piece has been handled before the folder
    // is listed.
    ASSERT_TRUE(logs[0].waitForCount(2));
    // One for each upload, although the second has sent no piece: its file is there from the
    // opening on. The download adds none.
    EXPECT_EQ(entries("tmp").size(), 2);

    module->shutdown();
    for (StreamLog& log : logs) {
        // Read without waiting: when shutdown() returns, the failure and the end must already be
        // in each log.
        const QList<QVariantMap> seen = log.snapshot();
        ASSERT_GE(seen.size(), 3);
        EXPECT_EQ(seen[seen.size() - 2].value(key::rc()).toInt(), rc::Failed);
        EXPECT_EQ(log.ends(), 1);
    }
    EXPECT_EQ(entries("tmp"), QStringList());
    StreamLog late;
    EXPECT_EQ(module
                  ->book({{key::mid(), mid::OpenRequest},
                          {key::input(), QVariantMap{{key::url(), "/file"}, {key::method(), "POST"}}}},
                         answerCome, &late)
                  .value(key::rc())
                  .toInt(),
              rc::NotRunning);
    // This stream was open before, but after shutdown the answer is NotRunning and no longer
    // depends on the stream.
    EXPECT_EQ(call(mid::EndRequest, ids[0], connections[0], {{key::cancel(), true}}).value(key::rc()).toInt(),
              rc::NotRunning);
    EXPECT_TRUE(late.snapshot().isEmpty());
}

TEST_F(Nsh2ModuleIT, CallsAndBookingsThatNameNoOpenStreamOrHoldWrongTypesAreRefused)
{
    start();
    StreamLog log;
    int id = 0;
    quint64 connection = 0;
    ASSERT_TRUE(open(log, "/file", "POST", {{header::fileProcessType(), "DLP"}, {header::contentLength(), 0}}, id,
                     connection));

    EXPECT_EQ(call(mid::SendBodyPiece, id + 1000, connection, {{key::chunk(), QByteArray("x")}}).value(key::rc()).toInt(),
              rc::UnknownStream);
    // The right id with another connection index names no stream, so one connection cannot reach
    // the stream of another by its id.
    EXPECT_EQ(call(mid::SendBodyPiece, id, connection + 1, {{key::chunk(), QByteArray("x")}}).value(key::rc()).toInt(),
              rc::UnknownStream);
    // The literal becomes a QString in the QVariant. It is refused, not converted to bytes, and
    // the stream stays usable for the calls below.
    EXPECT_EQ(call(mid::SendBodyPiece, id, connection, {{key::chunk(), "text"}}).value(key::rc()).toInt(),
              rc::InvalidInput);
    EXPECT_EQ(call(4242, id, connection, {}).value(key::rc()).toInt(), rc::UnknownMethod);
    EXPECT_EQ(call(mid::EndRequest, id, connection, {{key::cancel(), false}}).value(key::rc()).toInt(), 0);
    // The body has ended: no second end and no piece behind it.
    EXPECT_EQ(call(mid::EndRequest, id, connection, {{key::cancel(), false}}).value(key::rc()).toInt(),
              rc::InvalidInput);
    EXPECT_EQ(call(mid::SendBodyPiece, id, connection, {{key::chunk(), QByteArray("x")}}).value(key::rc()).toInt(),
              rc::InvalidInput);
    ASSERT_TRUE(log.waitForEnd());
    // Index 1 comes right after the acknowledgement, so the refused calls put no answers into the
    // log. An upload of 0 bytes is a valid one.
    EXPECT_EQ(output(log.snapshot()[1]).value(key::httpCode()).toInt(), 200);

    StreamLog refused;
    // A url that is no text, a missing method, and headers given as text instead of a map.
    const QVariantMap bad[] = {
        {{key::url(), 5}, {key::method(), "GET"}},
        {{key::url(), "/file"}},
        {{key::url(), "/file"}, {key::method(), "POST"}, {key::headers(), "content-length: 3"}},
    };
    for (const QVariantMap& input : bad) {
        EXPECT_EQ(module->book({{key::mid(), mid::OpenRequest}, {key::input(), input}}, answerCome, &refused)
                      .value(key::rc())
                      .toInt(),
                  rc::InvalidInput);
    }
    EXPECT_EQ(module->book({{key::mid(), 1999}}, answerCome, &refused).value(key::rc()).toInt(), rc::UnknownMethod);
    module->shutdown();
    // Checked after shutdown, so that even a late callback for a refused booking would show.
    EXPECT_TRUE(refused.snapshot().isEmpty());
}

// A download sends no more pieces than the window before the reader takes
// one, each take lets one more go, and a cancel ends the reading there.
TEST_F(Nsh2ModuleIT, ADownloadWaitsForItsReaderBeyondTheWindowAndACancelEndsIt)
{
    start();
    const qint64 MiB = 1024 * 1024;
    // Eight pieces of one MiB. The count must stay above window + 1, or the download would run out
    // of pieces before the window could hold it back.
    const QString id = storedHole(8 * MiB);
    StreamLog log;
    int stream = 0;
    quint64 connection = 0;
    ASSERT_TRUE(open(log, "/file/" + id, "GET", {{header::fileProcessType(), "PROCESS"}}, stream, connection));
    ASSERT_EQ(call(mid::EndRequest, stream, connection, {{key::cancel(), false}}).value(key::rc()).toInt(), 0);
    const int window = tesk::nsh2::ResponseWindow;
    ASSERT_TRUE(log.waitFor([&](const QList<QVariantMap>& e) { return pieceCount(e) >= window; }));
    // A take is answered for a piece sent; the next piece follows it. A
    // second piece beyond the window never comes without a second take.
    ASSERT_EQ(call(mid::TakeResponsePiece, stream, connection, {}).value(key::rc()).toInt(), 0);
    ASSERT_TRUE(log.waitFor([&](const QList<QVariantMap>& e) { return pieceCount(e) >= window + 1; }));
    // Meant to time out: the predicate turns true only if a piece came that no take had allowed.
    EXPECT_FALSE(log.waitFor([&](const QList<QVariantMap>& e) { return pieceCount(e) > window + 1; }, 300ms));
    // A cancel is accepted even though the request body has already ended, where a second end with
    // cancel false would be invalid.
    ASSERT_EQ(call(mid::EndRequest, stream, connection, {{key::cancel(), true}}).value(key::rc()).toInt(), 0);
    ASSERT_TRUE(log.waitForEnd());
    EXPECT_EQ(pieceCount(log.snapshot()), window + 1);
    EXPECT_EQ(log.ends(), 1);
    EXPECT_EQ(call(mid::TakeResponsePiece, stream, connection, {}).value(key::rc()).toInt(), rc::UnknownStream);
}

// A reader that stops taking pieces is gone for the module after the idle
// time: the download ends failed, its file no longer open.
TEST_F(Nsh2ModuleIT, ADownloadWhoseReaderStopsTakingPiecesIsEndedAfterTheIdleTime)
{
    start(400ms);
    const QString id = storedHole(8 * 1024 * 1024);
    StreamLog log;
    int stream = 0;
    quint64 connection = 0;
    ASSERT_TRUE(open(log, "/file/" + id, "GET", {{header::fileProcessType(), "PROCESS"}}, stream, connection));
    // The last message of this test to the stream; from here on nothing renews its idle time.
    ASSERT_EQ(call(mid::EndRequest, stream, connection, {{key::cancel(), false}}).value(key::rc()).toInt(), 0);
    ASSERT_TRUE(log.waitForEnd());
    const QList<QVariantMap> seen = log.snapshot();
    // Without a single take, exactly the window is sent and no piece more.
    EXPECT_EQ(pieceCount(seen), tesk::nsh2::ResponseWindow);
    ASSERT_GE(seen.size(), 2);
    // Counted from the back, as the failure stands directly before the end whatever the size of
    // the window.
    EXPECT_EQ(seen[seen.size() - 2].value(key::rc()).toInt(), rc::Failed);
    EXPECT_TRUE(seen[seen.size() - 2].value(key::error()).toString().contains("without a message"));
}

// Taking a piece of a stream that has sent none is refused.
TEST_F(Nsh2ModuleIT, TakingAPieceThatWasNeverSentIsRefused)
{
    start();
    StreamLog log;
    int stream = 0;
    quint64 connection = 0;
    ASSERT_TRUE(open(log, "/file", "POST", {{header::fileProcessType(), "ORIGIN"}, {header::contentLength(), 10}},
                     stream, connection));
    // The stream is known and open, so this is InvalidInput and not UnknownStream.
    EXPECT_EQ(call(mid::TakeResponsePiece, stream, connection, {}).value(key::rc()).toInt(), rc::InvalidInput);
    // Gives up the unfinished upload; the wait below keeps the log alive until the end has been
    // reported.
    ASSERT_EQ(call(mid::EndRequest, stream, connection, {{key::cancel(), true}}).value(key::rc()).toInt(), 0);
    ASSERT_TRUE(log.waitForEnd());
}

} // namespace nsh2module_it
