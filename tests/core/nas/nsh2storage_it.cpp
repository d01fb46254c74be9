/*
 * Runs the network-storage client against the module loaded through an extension manager, on a
 * temporary folder whose files, tmp and quarantine areas the tests also read directly. exchange()
 * takes one request through its fixed order of open, body pieces, end and response pieces, and
 * hands the outcome back as a Reply; upload() and onFile() choose the URL, method and headers for
 * it. The cancellation, concurrency and memory tests drive the request object themselves, because
 * they stop or pause in the middle of that order. The tests keep two kinds of outcome apart: an
 * exchange that broke off, and one that ran to its end with a refusing status.
 */
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "support/processmemory.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUuid>

#include <atomic>
#include <thread>
#include <vector>

namespace nsh2storage_it {

using tesk::core::CoreNetWorkedStorage;
using tesk::core::CoreNetworkedStorageRequest;
using tesk::core::HTTPMethod;
namespace header = tesk::nsh2::header;

// Bounds only a broken exchange reaches.
constexpr int WAIT_MS = 60000;

// ok says only that the exchange ran to its end: a 400 or 404 answer still has ok true. When a
// step fails, the fields filled by earlier steps stay as they are.
struct Reply
{
    bool ok = false;
    QString error;
    // Stays 0 until waitCompleteRequest() writes it, so a check on status alone also fails for an
    // exchange that never got its answer.
    int status = 0;
    QVariantMap headers;
    // Filled only for a GET that answered 200.
    QByteArray body;
};

// One whole exchange as the stores run it: open, body pieces, end, and for a
// GET that answered 200 every body piece.
Reply exchange(CoreNetWorkedStorage& storage, const QString& url, HTTPMethod method, QVariantMap headers,
               const QList<QByteArray>& pieces = {})
{
    Reply reply;
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    // The order inside the condition matters: waitInitiateRequest() is reached only after
    // initiateRequest() returned true, so request is not used while it may still be null.
    if (!storage.initiateRequest(url, method, std::move(headers), request, reply.error)
        || !request->waitInitiateRequest(WAIT_MS, reply.error))
        return reply;
    // One piece at a time, each call returning before the next begins, so the pieces go in list
    // order. An empty list skips the loop; GET, HEAD, DELETE and the empty upload are sent that
    // way.
    for (const QByteArray& piece : pieces) {
        if (!request->waitAttachBodyChunk(piece, WAIT_MS, reply.error))
            return reply;
    }
    if (!request->waitCompleteRequest(WAIT_MS, reply.status, reply.headers, reply.error))
        return reply;
    if (method == HTTPMethod::GET && reply.status == 200) {
        // Runs at least once, because an empty file still delivers one piece, empty and marked
        // last. The loop ends on that mark and not on an empty piece.
        for (bool last = false; !last;) {
            QByteArray piece;
            if (!request->waitResponseChunk(WAIT_MS, piece, last, reply.error))
                return reply;
            reply.body += piece;
        }
    }
    // Reached whenever no step failed, whatever the status says.
    reply.ok = true;
    return reply;
}

// length is what the upload declares, not what is sent. The refusal test uses the difference: it
// declares 10, sends 5 bytes and expects a 400.
QVariantMap uploadHeaders(qint64 length, const QString& type = QStringLiteral("ORIGIN"))
{
    return {{header::fileProcessType(), type},
            {header::skipHashesCalculation(), false},
            {header::contentLength(), quint64(length)},
            {header::contentType(), "application/pdf"}};
}

// Declares the sum of the piece sizes, so the declared and the sent length agree: pieces of 1000,
// 1048593 and 1048576 bytes declare 2098169. Without pieces it declares 0.
Reply upload(CoreNetWorkedStorage& storage, const QList<QByteArray>& pieces, const QString& type = "ORIGIN")
{
    qint64 length = 0;
    for (const QByteArray& piece : pieces)
        length += piece.size();
    return exchange(storage, "/file", HTTPMethod::POST, uploadHeaders(length, type), pieces);
}

// Sends no body. The type header decides where a GET looks: a quarantined file is found with
// QUARANTINE and answers 404 with the default PROCESS.
Reply onFile(CoreNetWorkedStorage& storage, HTTPMethod method, const QString& id, const QString& type = "PROCESS")
{
    return exchange(storage, "/file/" + id, method, {{header::fileProcessType(), type}});
}

// Byte i is (i * 31 + seed) mod 256, so seed 1 begins 1, 32, 63. Two seeds less than 256 apart
// differ at every position, so mixed-up pieces or uploads show in a comparison. The product is an
// int, which limits size to about 69 million bytes.
QByteArray patterned(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) & 0xff);
    return bytes;
}

// Our module behind a real extension manager on a temporary shared folder,
// with the client initialised on it.
class NetworkStorageIT : public testing::Test
{
protected:
    // The manager is initialised with the module's settings first, since the client is then
    // initialised on it. A failed ASSERT here keeps the test body from running, while TearDown()
    // still runs.
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        manager.init({{tesk::nsh2::moduleName(), setup()}});
        ASSERT_TRUE(storage.init(&manager));
    }
    // Runs while the members still exist, so the manager is shut down before storage and the
    // folders are destroyed.
    void TearDown() override { manager.deinit(); }

    // host carries the path of the shared folder, not a network name. The second instance gets the
    // same values, which is what puts both on one folder.
    QVariantMap setup() const { return {{"host", root.path()}, {"port", 0}, {"worker_count", 4}}; }

    // Hidden entries and directories count too, so a leftover with a dotted name is seen. A folder
    // that does not exist also gives an empty list.
    QStringList entries(const QString& area) const
    {
        return QDir(root.path() + "/" + area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Whether the area is empty within the bound: a cancellation is carried
    // out on the module's thread after the call returns.
    bool emptiedWithin(const QString& area, int boundMs = 20000) const
    {
        // Looks every 5 ms, at most 4000 times with the default bound. Only the sleeps are
        // counted, so the real wait can be somewhat longer.
        for (int waited = 0; waited < boundMs; waited += 5) {
            if (entries(area).isEmpty())
                return true;
            QThread::msleep(5);
        }
        return false;
    }

    // Members are destroyed in reverse order, so both folders outlive the manager and the client.
    // data must also stand before storage, whose initialiser reads its path.
    QTemporaryDir root;
    QTemporaryDir data;
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::nsh2::moduleName()}, QStringLiteral(QUILLON_MODULE_DIR)};
    CoreNetWorkedStorage storage{data.path()};
};

TEST_F(NetworkStorageIT, AnUploadInThreePiecesIsStoredUnderAFreshIdAndReadsBackWhole)
{
    // One piece well below 1 MiB, one 17 bytes above it and one of exactly 1 MiB: the stored
    // content must not depend on how the sender cut it.
    const QList<QByteArray> pieces{patterned(1000, 1), patterned(1024 * 1024 + 17, 2), patterned(1024 * 1024, 3)};
    const QByteArray content = pieces[0] + pieces[1] + pieces[2];
    const Reply stored = upload(storage, pieces);
    ASSERT_TRUE(stored.ok) << stored.error.toStdString();
    ASSERT_EQ(stored.status, 200);
    const QString id = stored.headers.value(header::fileId()).toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(entries("files"), QStringList{id});
    // The answer to the upload is already in, so by now its temporary file must be gone as well.
    EXPECT_EQ(entries("tmp"), QStringList());
    QFile file(root.path() + "/files/" + id);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
    // Masks out the owner's bits and demands that group and others have neither read nor write
    // permission on the stored file.
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());

    const Reply read = onFile(storage, HTTPMethod::GET, id);
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == content);
    EXPECT_EQ(read.headers.value(header::contentType()).toString(), "application/octet-stream");
    EXPECT_EQ(read.headers.value(header::contentLength()).toLongLong(), content.size());

    // A HEAD reports the size in the fileSize header, where the GET above reports it as
    // contentLength.
    const Reply size = onFile(storage, HTTPMethod::HEAD, id);
    ASSERT_TRUE(size.ok) << size.error.toStdString();
    EXPECT_EQ(size.status, 200);
    EXPECT_EQ(size.headers.value(header::fileSize()).toLongLong(), content.size());
}

// exchange() leaves its read loop without an error only after a piece marked last, so read.ok also
// shows that the empty body was properly ended.
TEST_F(NetworkStorageIT, AnEmptyFileIsStoredAndReadsBackAsOneEmptyLastPiece)
{
    const Reply stored = upload(storage, {});
    ASSERT_TRUE(stored.ok) << stored.error.toStdString();
    ASSERT_EQ(stored.status, 200);
    const QString id = stored.headers.value(header::fileId()).toString();
    const Reply read = onFile(storage, HTTPMethod::GET, id);
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body.isEmpty());
    EXPECT_EQ(onFile(storage, HTTPMethod::HEAD, id).headers.value(header::fileSize()).toLongLong(), 0);
}

// The id cannot come from the content alone: the same ten bytes uploaded twice give two files with
// separate lives. A second DELETE of one id answers 404, not 200.
TEST_F(NetworkStorageIT, EqualContentGetsTwoIdsAndDeletingOneKeepsTheOther)
{
    const Reply first = upload(storage, {"same bytes"});
    const Reply second = upload(storage, {"same bytes"});
    ASSERT_TRUE(first.ok && second.ok);
    const QString one = first.headers.value(header::fileId()).toString();
    const QString other = second.headers.value(header::fileId()).toString();
    EXPECT_NE(one, other);

    const Reply removed = onFile(storage, HTTPMethod::DELETE, one);
    ASSERT_TRUE(removed.ok) << removed.error.toStdString();
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(onFile(storage, HTTPMethod::DELETE, one).status, 404);
    EXPECT_EQ(onFile(storage, HTTPMethod::GET, one).status, 404);
    EXPECT_EQ(entries("files"), QStringList{other});
    EXPECT_EQ(onFile(storage, HTTPMethod::GET, other).body, QByteArray("same bytes"));
}

TEST_F(NetworkStorageIT, QuarantineMovesTheStoredFileWhereOnlyAQuarantineReadFindsIt)
{
    const Reply stored = upload(storage, {"to be quarantined"}, "CDR");
    ASSERT_TRUE(stored.ok);
    const QString id = stored.headers.value(header::fileId()).toString();

    // Quarantining is a POST without a body, so it declares a length of 0. Once the file has left
    // the files area, the same request answers 404, as the last check shows.
    const Reply moved = exchange(storage, "/quarantine/" + id, HTTPMethod::POST, {{header::contentLength(), 0}});
    ASSERT_TRUE(moved.ok) << moved.error.toStdString();
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(entries("files"), QStringList());
    EXPECT_EQ(entries("quarantine"), QStringList{id});

    const Reply quarantined = onFile(storage, HTTPMethod::GET, id, "QUARANTINE");
    EXPECT_EQ(quarantined.status, 200);
    EXPECT_EQ(quarantined.body, QByteArray("to be quarantined"));
    EXPECT_EQ(onFile(storage, HTTPMethod::GET, id, "PROCESS").status, 404);
    EXPECT_EQ(exchange(storage, "/quarantine/" + id, HTTPMethod::POST, {{header::contentLength(), 0}}).status, 404);
}

TEST_F(NetworkStorageIT, ACancelledUploadLeavesNothingInTmp)
{
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    // Declares 100 bytes and then sends 60, so the upload is still unfinished when it is
    // cancelled.
    ASSERT_TRUE(storage.initiateRequest("/file", HTTPMethod::POST, uploadHeaders(100), request, error));
    ASSERT_TRUE(request->waitInitiateRequest(WAIT_MS, error)) << error.toStdString();
    ASSERT_TRUE(request->waitAttachBodyChunk(QByteArray(60, 'p'), WAIT_MS, error)) << error.toStdString();
    // The partial upload is there until the cancellation.
    ASSERT_EQ(entries("tmp").size(), 1);
    ASSERT_TRUE(request->cancelRequest(error)) << error.toStdString();
    EXPECT_TRUE(emptiedWithin("tmp"));
    // Looked at only after tmp is empty, when the cancellation has been carried out, so a partial
    // file moved to files would show here.
    EXPECT_EQ(entries("files"), QStringList());
}

// The module answers these requests itself, so ok is true and only the status refuses. An id must
// be exactly 64 lower-case hexadecimal characters, which left(63) misses by one. The DELETE row
// spells a path to the file that really is stored; the final check shows that it survived.
TEST_F(NetworkStorageIT, IdsThatAreNotOursAnswer400OtherPaths404AndOtherMethods405)
{
    const QString id = upload(storage, {"kept"}).headers.value(header::fileId()).toString();
    ASSERT_FALSE(id.isEmpty());
    const struct
    {
        QString url;
        HTTPMethod method;
        int status;
    } cases[] = {
        {"/file/../x", HTTPMethod::GET, 400},
        {"/file/../files/" + id, HTTPMethod::DELETE, 400},
        {"/file/" + id.toUpper(), HTTPMethod::GET, 400},
        {"/file/" + id.left(63), HTTPMethod::HEAD, 400},
        {"/quarantine/../x", HTTPMethod::POST, 400},
        {"/files/" + id, HTTPMethod::GET, 404},
        {"/file/" + id, HTTPMethod::PUT, 405},
        {"/file", HTTPMethod::GET, 405},
    };
    for (const auto& c : cases) {
        const Reply reply = exchange(storage, c.url, c.method, {{header::fileProcessType(), "PROCESS"}});
        ASSERT_TRUE(reply.ok) << c.url.toStdString() << ": " << reply.error.toStdString();
        EXPECT_EQ(reply.status, c.status) << c.url.toStdString();
    }
    EXPECT_EQ(entries("files"), QStringList{id});
}

TEST_F(NetworkStorageIT, AnUploadOfTheWrongLengthOrKindIsRefused400AndLeavesNothing)
{
    // A declared 0 is a valid length, as the empty upload shows, so a header that is absent
    // altogether is a case of its own.
    QVariantMap noLength = uploadHeaders(0);
    noLength.remove(header::contentLength());
    const struct
    {
        const char* what;
        QVariantMap headers;
        QList<QByteArray> pieces;
    } cases[] = {
        {"short", uploadHeaders(10), {"12345"}},
        {"long", uploadHeaders(3), {"12", "345"}},
        {"no length", noLength, {"12345"}},
        {"unknown kind", uploadHeaders(5, "UNKNOWN"), {"12345"}},
        {"quarantine kind", uploadHeaders(5, "QUARANTINE"), {"12345"}},
    };
    for (const auto& c : cases) {
        const Reply reply = exchange(storage, "/file", HTTPMethod::POST, c.headers, c.pieces);
        // The pieces are accepted even when they are too many or too few: the refusal arrives as a
        // status at the end of the exchange, not as a failed call.
        ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error.toStdString();
        EXPECT_EQ(reply.status, 400) << c.what;
        EXPECT_FALSE(reply.headers.contains(header::fileId())) << c.what;
        // No waiting here, unlike after a cancellation: the partial upload must be gone by the
        // time the 400 is in.
        EXPECT_EQ(entries("tmp"), QStringList()) << c.what;
        EXPECT_EQ(entries("files"), QStringList()) << c.what;
    }
}

TEST_F(NetworkStorageIT, TwoInstancesOnOneFolderSeeEachOthersFiles)
{
    // A process loads a module file once; the second instance's is a copy.
    tesk::Extension::ExtensionManager secondManager(QList<QString>{tesk::nsh2::moduleName()},
                                                    QStringLiteral(SECOND_NSH2_DIR));
    secondManager.init({{tesk::nsh2::moduleName(), setup()}});
    QTemporaryDir secondData;
    {
        // The inner block ends the second client's life before secondManager is shut down below.
        CoreNetWorkedStorage second(secondData.path());
        ASSERT_TRUE(second.init(&secondManager));

        const Reply stored = upload(storage, {"from the first"});
        ASSERT_TRUE(stored.ok);
        const QString firstId = stored.headers.value(header::fileId()).toString();
        EXPECT_EQ(onFile(second, HTTPMethod::GET, firstId).body, QByteArray("from the first"));

        const Reply other = upload(second, {"from the second"}, "DLP");
        ASSERT_TRUE(other.ok);
        const QString secondId = other.headers.value(header::fileId()).toString();
        // "from the second" is 15 bytes long, and the first instance must report that size for a
        // file it never received itself.
        EXPECT_EQ(onFile(storage, HTTPMethod::HEAD, secondId).headers.value(header::fileSize()).toInt(), 15);

        // Deleting through one instance must show at once in the other, so neither may answer from
        // what it remembers of a file.
        EXPECT_EQ(onFile(second, HTTPMethod::DELETE, firstId).status, 200);
        EXPECT_EQ(onFile(storage, HTTPMethod::GET, firstId).status, 404);
    }
    secondManager.deinit();
}

TEST_F(NetworkStorageIT, ThirtyTwoExchangesAtOnceWithRequestsReleasedWhileAnswersArrive)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 4;
    // The worker threads only count failures; the verdict is given on the main thread after every
    // thread was joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Runs from 0 to 31 without repeats, giving each upload its own content and size:
                // seed 31 makes 307200 + 31 * 4099 = 434269 bytes.
                const int seed = t * PER_THREAD + i;
                const QByteArray content = patterned(300 * 1024 + seed * 4099, seed);
                const Reply stored = upload(storage, {content.left(1000), content.mid(1000)});
                const QString id = stored.headers.value(header::fileId()).toString();
                if (!stored.ok || stored.status != 200) {
                    ++failures;
                    continue;
                }
                // Even seeds read their file back and compare it; odd seeds go on to open a read
                // and abandon it.
                if (seed % 2 == 0) {
                    const Reply read = onFile(storage, HTTPMethod::GET, id);
                    if (!read.ok || read.body != content)
                        ++failures;
                    continue;
                }
                // Gives the request up as soon as its head is in: the body
                // pieces still on their way find nobody.
                std::shared_ptr<CoreNetworkedStorageRequest> request;
                QString error;
                int status = 0;
                QVariantMap headers;
                if (!storage.initiateRequest("/file/" + id, HTTPMethod::GET,
                                             {{header::fileProcessType(), "PROCESS"}}, request, error)
                    || !request->waitInitiateRequest(WAIT_MS, error)
                    || !request->waitCompleteRequest(WAIT_MS, status, headers, error) || status != 200)
                    ++failures;
                request.reset();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each upload leaves one file, 8 * 4 = 32 in all, and neither a full nor an abandoned read
    // changes that.
    EXPECT_EQ(entries("files").size(), THREADS * PER_THREAD);
    EXPECT_EQ(entries("tmp"), QStringList());
}

namespace {

// Whether some descriptor of this process has the file open.
bool openHere(const QString& path)
{
    // Resolves links in the temporary folder's own path. The result is empty for a file that does
    // not exist, so path must name an existing one.
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == target)
            return true;
    }
    return false;
}

} // namespace

// A reader that takes a 200 MiB stored file slowly holds a few pieces of it,
// in the core's queue and the module together (one process here), however
// far the module could have read ahead; one that lets the request go
// half-way ends the module's reading of the file.
TEST_F(NetworkStorageIT, ASlowReaderOfALargeFileStaysInBoundedMemoryAndADroppedRequestEndsTheRead)
{
    constexpr qint64 MiB = 1024 * 1024;
    constexpr qint64 SIZE = 200 * MiB;
    // The bytes come from a hole: the page cache gives zeros and this
    // process holds only what the exchange holds.
    // An id of the module's form: 64 lower-case hexadecimal characters.
    const QString id = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
    const QString path = root.path() + "/files/" + id;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(SIZE));
    }
    // The window's pieces, the piece in the reader's hands and its copies on
    // the way, with room for the allocator.
    const qint64 boundKiB = (tesk::nsh2::ResponseWindow + 2) * 2 * MiB / 1024 + 8 * 1024;

    // Both rounds read the same stored file, each with a new request and a peak measured afresh.
    for (const bool dropHalfWay : {false, true}) {
        SCOPED_TRACE(dropHalfWay ? "dropped half-way" : "read whole");
        // The peak is a high-water mark that does not fall when memory is freed. Without the reset
        // the second round would be judged by the first one's peak as well.
        ASSERT_TRUE(testsupport::resetPeakMemory());
        const qint64 startKiB = testsupport::memoryKib("VmRSS");
        ASSERT_GT(startKiB, 0);
        std::shared_ptr<CoreNetworkedStorageRequest> request;
        QString error;
        int status = 0;
        QVariantMap headers;
        ASSERT_TRUE(storage.initiateRequest("/file/" + id, HTTPMethod::GET, {{header::fileProcessType(), "PROCESS"}},
                                            request, error));
        ASSERT_TRUE(request->waitInitiateRequest(WAIT_MS, error)) << error.toStdString();
        ASSERT_TRUE(request->waitCompleteRequest(WAIT_MS, status, headers, error)) << error.toStdString();
        ASSERT_EQ(status, 200);
        qint64 received = 0;
        bool last = false;
        while (!last && !(dropHalfWay && received >= SIZE / 2)) {
            QByteArray piece;
            ASSERT_TRUE(request->waitResponseChunk(WAIT_MS, piece, last, error)) << error.toStdString();
            received += piece.size();
            // A slow reader: the module has all the time it would need to
            // read the whole file ahead.
            if (received == MiB)
                QThread::msleep(1000);
        }
        // Equality in the dropped round needs pieces that add up to exactly 100 MiB, as pieces of
        // 1 MiB do. The pause in the loop likewise happens only if the running total hits exactly
        // 1 MiB.
        EXPECT_EQ(received, dropHalfWay ? SIZE / 2 : SIZE);
        const qint64 peakKiB = testsupport::memoryKib("VmHWM");
        // Growth is compared, not total size, so what the process held before the read does not
        // count. The bound is 2 MiB for each piece of the window plus two, and 8 MiB more: a
        // window of 4 would allow 20 MiB, against a file of 200.
        EXPECT_LT(peakKiB - startKiB, boundKiB) << "start " << startKiB << " KiB, peak " << peakKiB << " KiB";
        request.reset();
        // The module lets go of the file once its stream ended.
        bool closed = false;
        for (int waited = 0; waited < WAIT_MS && !(closed = !openHere(path)); waited += 5)
            QThread::msleep(5);
        EXPECT_TRUE(closed);
    }
}

} // namespace nsh2storage_it
