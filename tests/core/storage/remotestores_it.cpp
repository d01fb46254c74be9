// The three stores' files on network storage: our network-storage module on
// a temporary shared folder and the stores over the real database.

#include "core/storage/storedoutputstore.h"

#include "quarantineservicefixture.h"
#include "storedoutputsides.h"
#include "storedoutputtestaccess.h"
#include "core/nas/nsh2answers.h"
#include "core/nas/sharedfolder.h"
#include "../owninstance.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/nas/nasfile_p.h"

#include "support/patternedbytes.h"
#include "support/thrown.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace remotestores_it {

using namespace storedoutputsides;
using tesk::core::CoreNetWorkedStorage;
using tesk::core::CoreNetworkedStorageRequest;
using tesk::core::StoredOutputStoreTestAccess;
using tesk::core::nas::NASProcessFileType;
using testsupport::LogCapture;
using testsupport::thrownMessage;
namespace nas = tesk::core::nas;

using Request = std::shared_ptr<CoreNetworkedStorageRequest>;

using nastest::SharedFolder;
using ekmtest::EkmControl;
namespace key = tesk::nsh2::key;
namespace mid = tesk::nsh2::mid;

// The scripted stand-in built as "nsh2" behind a client of its own, for the
// answers our module never gives.
struct ScriptedStorage
{
    ScriptedStorage() { stand_in.start(client); }
    ~ScriptedStorage() { stand_in.stop(); }

    // Declared first because the client below is constructed with this folder's path. Members are
    // destroyed in reverse, so the folder also outlives the client.
    QTemporaryDir data;
    nastest::ScriptedNsh2 stand_in;
    CoreNetWorkedStorage client{data.path()};
    EkmControl& control = stand_in.control;
};

// How many calls (not bookings) with the id the messages hold.
int callsOf(const QVariantList& messages, int id)
{
    int calls = 0;
    for (const QVariant& message : messages) {
        const QVariantMap map = message.toMap();
        // A booking carries a "context" entry and a call does not, which is how the two are told
        // apart under the same id. The comparison adds 1 or 0; a message without an id counts as 0
        // in toInt().
        calls += map.value(key::mid()).toInt() == id && !map.contains(QStringLiteral("context"));
    }
    return calls;
}

// The context of the one request booking among the messages (0 without).
quint64 bookedContext(const QVariantList& messages)
{
    for (const QVariant& message : messages) {
        const QVariantMap map = message.toMap();
        // The first match wins, so the result is meaningful for message lists with a single booked
        // request; later bookings would be passed over.
        if (map.value(key::mid()).toInt() == mid::OpenRequest && map.contains(QStringLiteral("context")))
            return map.value(QStringLiteral("context")).toULongLong();
    }
    return 0;
}

// Collects the stand-in's messages until one is a call with the id; false
// when none came within the bound.
bool awaitCall(const EkmControl& nsh2, int id, QVariantList& seen)
{
    // The deadline turns a call that never arrives into a false result, so that a failing test
    // ends instead of hanging.
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        // Each batch is kept in seen, also the ones without the call. The callers search it later
        // for the booking's context and count calls over the whole upload.
        const QVariantList batch = nsh2.messages();
        seen += batch;
        // Looking at the new batch is enough, since the loop would have ended earlier if a
        // previous one had held the call. What the caller already had in seen is not considered.
        if (callsOf(batch, id) > 0)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// The tests are written once and run for each store. Side supplies what differs: the store and
// record types, the database schema, how a record is made and how it is looked up. Each
// instantiation has its own static setup and manager, so the two suites run on separate database
// instances named after their schemas.
template<typename Side>
class RemoteOutputStoreIT : public testing::Test
{
protected:
    using Store = typename Side::Store;
    using Record = typename Side::Record;

    static void SetUpTestSuite()
    {
        testsupport::startDbpgAsInstance(QStringLiteral("remotestores_%1").arg(QLatin1String(Side::schema)), core(),
                                         Own, setup, manager);
    }
    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }
    static QString core() { return QStringLiteral("hub-core"); }
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    void SetUp() override
    {
        // A fatal assertion: if the suite's database did not start, the rest of the set-up would
        // work on a null manager.
        ASSERT_NE(manager, nullptr);
        // The database lives as long as the suite, while the folders are new for each test. Rows
        // left by an earlier test would name files that are not in this test's storage, and their
        // signatures could answer "exists".
        sql(QStringLiteral("DELETE FROM %1.file").arg(QLatin1String(Side::schema)));
        config = testsupport::coreConfigOf(files, core());
        registry.add(manager);
        registry.add(config.get());
        // The store gets its database, configuration and storage client through the registry, so
        // they are entered before it is constructed and initialised.
        registry.add(&shared.client);
        store = std::make_unique<Store>(&registry, folder.path());
        store->init();
    }

    // The whole upload as the storing blocks run it; the network-storage id.
    QString upload(qint64 request, const QString& signature, const QList<QByteArray>& chunks)
    {
        // The order is fixed: register the record, send the chunks under its signature, then
        // finalize, which yields the id. It is meant for signatures not stored yet; for a known
        // one addFileRemote reports exists and the expectation below fails.
        Record record = Side::record(request, signature);
        // Set to the opposite of what is expected, so the check also proves that the store wrote
        // the value.
        bool exists = true;
        EXPECT_TRUE(store->addFileRemote(record, QStringLiteral("ignored"), exists));
        EXPECT_FALSE(exists);
        // The total has to be known before the first chunk goes out, because each addToFileRemote
        // call is given the full size along with its piece.
        quint64 size = 0;
        for (const QByteArray& chunk : chunks)
            size += quint64(chunk.size());
        // Starts empty. The first addToFileRemote call creates the request in it, and the later
        // calls and the finalization continue that same request; a fresh pointer per chunk would
        // break the upload apart.
        Request transfer;
        for (const QByteArray& chunk : chunks)
            EXPECT_TRUE(store->addToFileRemote(signature, "data", size, chunk, "application/pdf", transfer));
        QString id;
        EXPECT_TRUE(store->finalizeFileRemote(signature, transfer, &id));
        return id;
    }

    // Reads until the store reports the last piece, carrying one request through the calls just as
    // upload does. The number of successful reads is left in calls.
    QByteArray download(const Record& record, QString& contentType, int& calls)
    {
        Request transfer;
        QByteArray body;
        bool last = false;
        // The bound of 100 reads keeps a store that never reports the end from looping forever;
        // the check of last after the loop then fails the test.
        for (calls = 0; calls < 100 && !last; ++calls) {
            QByteArray chunk;
            QString error;
            if (!store->readFromNAS(record, chunk, last, error, contentType, transfer)) {
                ADD_FAILURE() << error.toStdString();
                // The loop is left without a return, so the checks below still run and report the
                // missing end as well.
                break;
            }
            body += chunk;
        }
        EXPECT_TRUE(last);
        // Asking again after the end hands out nothing more.
        QByteArray after = "untouched";
        QString error;
        EXPECT_TRUE(store->readFromNAS(record, after, last, error, contentType, transfer));
        EXPECT_TRUE(after.isEmpty());
        EXPECT_TRUE(last);
        return body;
    }

    // The store anew on a client of the scripted stand-in.
    EkmControl& useScripted()
    {
        scripted = std::make_unique<ScriptedStorage>();
        registry.add(&scripted->client);
        store = std::make_unique<Store>(&registry, folder.path());
        store->init();
        return scripted->control;
    }

    // Reads the column directly from the database, past the store, so a test sees what was really
    // recorded. A registered but unfinalized output has an empty path.
    QString storedPath(qint64 request)
    {
        return sql(QStringLiteral("SELECT path FROM %1.file WHERE request_id = %2")
                       .arg(QLatin1String(Side::schema))
                       .arg(request));
    }

    void retainAfter(qint64 cutoff)
    {
        // Runs one retention pass directly, without waiting for a schedule. The cutoff is in
        // milliseconds since the epoch, like the time column: records older than it go.
        StoredOutputStoreTestAccess::priv(*store).doCleanup(cutoff);
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;

    // The order matters on destruction, which runs from the bottom up: the store goes first, then
    // the scripted client, the registry and the configuration, and the shared folder with its
    // client last. Nothing the store may still use disappears before it.
    SharedFolder shared;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    QTemporaryDir folder;
    std::unique_ptr<ScriptedStorage> scripted;
    std::unique_ptr<Store> store;
};

using Sides = testing::Types<SanitizedSide, DlpSide>;
TYPED_TEST_SUITE(RemoteOutputStoreIT, Sides, SideName);

TYPED_TEST(RemoteOutputStoreIT, AnOutputUploadedInChunksIsReadBackWholeWithItsSize)
{
    // The content is 2097229 bytes, cut into two pieces of 1048576 and a tail of 77, so that both
    // full pieces and a short last one are covered.
    const QByteArray content = testsupport::patternedBytes(2 * 1048576 + 77, 11);
    const QString id = this->upload(1, "sig-a", {content.left(1048576), content.mid(1048576, 1048576),
                                                  content.mid(2 * 1048576)});
    ASSERT_TRUE(nas::isNasFile(id)) << id.toStdString();
    // One file under the returned id shows that the three pieces ended up in a single stored file.
    EXPECT_EQ(this->shared.stored("files"), QStringList{id});
    // The local folder given to the store stays empty: a remote upload leaves no copy there.
    EXPECT_TRUE(QDir(this->folder.path()).entryList(QDir::Files).isEmpty());

    bool found = false;
    const auto record = TypeParam::lookUp(*this->store, 1, &found);
    EXPECT_TRUE(found);
    EXPECT_TRUE(record.onNetworkStorage);
    EXPECT_EQ(record.path, id);
    EXPECT_EQ(record.fileSize, quint64(content.size()));

    QString type;
    int calls = 0;
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print two megabytes of bytes
    // on a mismatch.
    EXPECT_TRUE(this->download(record, type, calls) == content);
    // The upload named "application/pdf", yet the read reports the general type: callers cannot
    // expect the uploaded type back from here.
    EXPECT_EQ(type, "application/octet-stream");
}

TYPED_TEST(RemoteOutputStoreIT, ASignatureAlreadyStoredGivesExistsAndNothingIsUploaded)
{
    const QString id = this->upload(1, "sig-b", {"once"});
    LogCapture log;
    auto record = TypeParam::record(2, "sig-b");
    bool exists = false;
    // No chunk and no finalization follow for request 2. The registration alone has to link it to
    // the stored file, which the lookup below confirms by finding the first upload's id as its
    // path.
    EXPECT_TRUE(this->store->addFileRemote(record, QString(), exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(this->shared.stored("files"), QStringList{id});
    bool found = false;
    EXPECT_EQ(TypeParam::lookUp(*this->store, 2, &found).path, id);
    EXPECT_TRUE(found);
}

// The stored path decides: only exactly 64 lower-case hexadecimal digits
// name a network-storage file.
TYPED_TEST(RemoteOutputStoreIT, OnlyAPathOfSixtyFourLowerCaseHexDigitsIsLookedUpOnNetworkStorage)
{
    // The text is 13 bytes long, which is the size expected below for the case that is found.
    const QString id = this->shared.put("kept remotely");
    QString upper = id;
    // An upper-case letter cannot occur in a valid id, so this changes the path whatever digit
    // stood there, while the length stays 64.
    upper[10] = u'A';
    const struct
    {
        const char* name;
        QString path;
        bool remote;
        bool present;
    } cases[] = {
        {"the id", id, true, true},
        {"one upper-case letter", upper, false, false},
        {"63 digits", id.left(63), false, false},
        {"65 digits", id + QLatin1Char('0'), false, false},
    };
    qint64 request = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++request;
        // The rows are written by hand because the store itself would not record such paths. %3
        // stands twice and is replaced in both places, so request 11 gets the signature 'sig-11'
        // and no two cases share one.
        this->sql(QStringLiteral("INSERT INTO %1.file (instance_id, request_id, signature, file_name, path, time) "
                                 "VALUES (%2, %3, 'sig-%3', 'out', '%4', 1)")
                      .arg(QLatin1String(TypeParam::schema))
                      .arg(Own)
                      .arg(request)
                      .arg(c.path));
        bool found = false;
        const auto read = TypeParam::lookUp(*this->store, request, &found);
        // The three malformed paths are treated as local files. None exists under such a name, so
        // they are not found and their size is 0.
        EXPECT_EQ(read.onNetworkStorage, c.remote);
        EXPECT_EQ(found, c.present);
        EXPECT_EQ(read.fileSize, c.present ? quint64(13) : 0u);
        if (!c.remote) {
            Request transfer;
            QByteArray chunk;
            bool last = false;
            QString error;
            QString type;
            // Reading such a record from network storage is refused with an exception, not with a
            // false result and an error text.
            EXPECT_EQ(thrownMessage([&] { this->store->readFromNAS(read, chunk, last, error, type, transfer); }),
                      "Could not init request to NAS server");
        }
    }
}

TYPED_TEST(RemoteOutputStoreIT, AReadOfAnIdTheStorageDoesNotHoldThrowsItsStatus)
{
    auto record = TypeParam::record(3, "sig-c");
    // The id has the right form, 64 lower-case hexadecimal digits, so it passes the check on the
    // path and the request reaches the storage, which answers 404. The record itself is never put
    // into the database: reading needs no row.
    record.path = QString(64, u'e');
    Request transfer;
    QByteArray chunk;
    bool last = false;
    QString error;
    QString type;
    EXPECT_EQ(thrownMessage([&] { this->store->readFromNAS(record, chunk, last, error, type, transfer); }, 0),
              "Request failed, http_code=404");
}

TYPED_TEST(RemoteOutputStoreIT, WithdrawingARegistrationSendsNothingToNetworkStorage)
{
    const QString id = this->upload(4, "sig-d", {"withdrawn"});
    LogCapture log;
    // Unlike removeFile, this takes back only the database record. The uploaded file is still
    // listed at the end, so a caller that wants it gone needs another way.
    EXPECT_TRUE(this->store->removeFileRemote(4, "sig-d"));
    bool found = true;
    TypeParam::lookUp(*this->store, 4, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(this->sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(TypeParam::schema))), "0");
    EXPECT_EQ(this->shared.stored("files"), QStringList{id});
}

// Outputs are shared by signature: the copy goes with the last record.
TYPED_TEST(RemoteOutputStoreIT, RetentionDeletesTheNetworkCopyWithTheLastRecordThatNamesIt)
{
    const QString id = this->upload(5, "sig-e", {"shared output"});
    auto second = TypeParam::record(6, "sig-e");
    bool exists = false;
    ASSERT_TRUE(this->store->addFileRemote(second, QString(), exists));
    ASSERT_TRUE(exists);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Request 5 is aged to 100 seconds ago while request 6 keeps its fresh time. The first cutoff,
    // 50 seconds ago, falls between the two, so exactly one record expires.
    this->sql(QStringLiteral("UPDATE %1.file SET time = %2 WHERE request_id = 5")
                  .arg(QLatin1String(TypeParam::schema))
                  .arg(now - 100000));
    this->retainAfter(now - 50000);
    EXPECT_EQ(this->sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(TypeParam::schema))), "1");
    // The remaining record still names the file. Deleting the copy with the first expired record
    // would leave request 6 pointing at nothing.
    EXPECT_EQ(this->shared.stored("files"), QStringList{id});

    // A cutoff 100 seconds in the future makes the other record old too. With no record left that
    // names the id, the file is deleted as well.
    this->retainAfter(now + 100000);
    EXPECT_EQ(this->sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(TypeParam::schema))), "0");
    EXPECT_TRUE(this->shared.stored("files").isEmpty());
}

TYPED_TEST(RemoteOutputStoreIT, ARemovedRecordTakesItsNetworkCopyAndARefusedDeletionIsLogged)
{
    const QString id = this->upload(7, "sig-f", {"removed"});
    // The record was the only one with this signature, so its file goes with it.
    EXPECT_TRUE(this->store->removeFile(7, "sig-f"));
    EXPECT_TRUE(this->shared.stored("files").isEmpty());

    const QString gone = this->upload(8, "sig-g", {"deleted behind our back"});
    // The file is taken from the folder directly, so the storage has to answer the store's later
    // deletion with 404.
    ASSERT_TRUE(QFile::remove(this->shared.path + "/files/" + gone));
    LogCapture log;
    // The result stays true and the row is gone although the storage refused: a failed deletion of
    // the copy costs a warning, not the removal.
    EXPECT_TRUE(this->store->removeFile(8, "sig-g"));
    EXPECT_EQ(this->sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(TypeParam::schema))), "0");
    // Each store logs under ids of its own, so the expected id depends on the type under test.
    const quint64 warning = std::is_same_v<TypeParam, SanitizedSide> ? 5140 : 5141;
    const QList<QString> lines = log.linesWithId(warning);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("[WARNING")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("file_id='" + gone + "'")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("http_code='404'")) << lines.first().toStdString();
}

TYPED_TEST(RemoteOutputStoreIT, AFinalizationWithANullIdPointerRecordsTheIdAndHandsNothingOut)
{
    auto record = TypeParam::record(9, "sig-h");
    bool exists = true;
    ASSERT_TRUE(this->store->addFileRemote(record, QString(), exists));
    Request transfer;
    ASSERT_TRUE(this->store->addToFileRemote("sig-h", "data", 4, "null", "text/plain", transfer));
    // Handing out the id is optional. With a null pointer the id is still written to the record,
    // as the comparison with the stored file's name shows.
    EXPECT_TRUE(this->store->finalizeFileRemote("sig-h", transfer, nullptr));
    bool found = false;
    const auto read = TypeParam::lookUp(*this->store, 9, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(this->shared.stored("files"), QStringList{read.path});
}

// The storage answers while the first piece is on its way: the head comes
// only once that piece was sent.
TYPED_TEST(RemoteOutputStoreIT, AnAnswerBeforeTheBodyIsCompleteCountsTheRestAsWrittenAndCompletionReportsIt)
{
    EkmControl& nsh2 = this->useScripted();
    // Only the acknowledgement is scripted. The head is left out so that the test can deliver it
    // at a chosen moment, after the first piece has been sent.
    nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), 0}}, {EkmControl::answerOf(nastest::ack(1, 0))});
    auto record = TypeParam::record(20, "sig-early");
    bool exists = true;
    ASSERT_TRUE(this->store->addFileRemote(record, QString(), exists));
    ASSERT_FALSE(exists);
    // Discards what has gathered so far, so that the counts further down cover this upload alone.
    nsh2.messages();

    Request transfer;
    bool firstWritten = false;
    // The call runs on a thread of its own because the answer has to arrive while it is still
    // under way; this thread meanwhile watches for the piece and then supplies the head.
    std::thread first([&] {
        firstWritten = this->store->addToFileRemote("sig-early", "data", 9, "one", "text/plain", transfer);
    });
    QVariantList seen;
    const bool sent = awaitCall(nsh2, mid::SendBodyPiece, seen);
    // The request was made before its piece went out. The stand-in cannot
    // answer a stream's piece; the test does, as the module's thread would.
    if (sent)
        transfer->addResult(nastest::head(413));
    // Joined before any fatal assertion: leaving the test with a joinable std::thread would end
    // the whole process.
    first.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(firstWritten);
    LogCapture log;
    // The size of 9 is made of three pieces of 3 bytes. After the head these last two are accepted
    // with true but not sent, which is why one SendBodyPiece is counted below. The caller learns
    // of the refusal at finalization.
    EXPECT_TRUE(this->store->addToFileRemote("sig-early", "data", 9, "two", "text/plain", transfer));
    EXPECT_TRUE(this->store->addToFileRemote("sig-early", "data", 9, "six", "text/plain", transfer));
    transfer->addResult(nastest::piece(0, "too large"));

    QString id = QStringLiteral("untouched");
    EXPECT_EQ(thrownMessage([&] { this->store->finalizeFileRemote("sig-early", transfer, &id); }, 0),
              "Finalize request failed, code: 413, error: ");
    // The exception comes before the id is handed out, so the caller's string keeps its value.
    EXPECT_EQ(id, "untouched");
    seen += nsh2.messages();
    EXPECT_EQ(callsOf(seen, mid::SendBodyPiece), 1);
    // No end of the request body is sent either, since the answer is already there.
    EXPECT_EQ(callsOf(seen, mid::EndRequest), 0);
    EXPECT_EQ(log.countId(std::is_same_v<TypeParam, SanitizedSide> ? 4990 : 5073), 0);
    // Registered, never finalized.
    EXPECT_EQ(this->storedPath(20), "");
    // The count shows that the record is still there, so the empty path above is that of a
    // registered output and not of a missing row.
    EXPECT_EQ(this->sql(QStringLiteral("SELECT count(*) FROM %1.file").arg(QLatin1String(TypeParam::schema))), "1");
    // The end of the stream is addressed with the context from the upload's own booking, found
    // among the messages kept since the first piece.
    nsh2.fireWithContext(mid::EndOfStream, {{key::streamId(), 1}}, bookedContext(seen));
}

TYPED_TEST(RemoteOutputStoreIT, ACompletedUploadWithoutAFileIdFinalizesWithAnEmptyPath)
{
    EkmControl& nsh2 = this->useScripted();
    // The head says 200 but carries no file_id, in contrast to the next test. The script is set
    // before the upload because the answers begin as soon as the request opens.
    this->scripted->stand_in.answerStreams({nastest::ack(1, 0), nastest::head(200), nastest::piece(0, "")});
    auto record = TypeParam::record(21, "sig-noid");
    bool exists = true;
    ASSERT_TRUE(this->store->addFileRemote(record, QString(), exists));
    Request transfer;
    ASSERT_TRUE(this->store->addToFileRemote("sig-noid", "data", 4, "body", "text/plain", transfer));
    LogCapture log;
    QString id = QStringLiteral("untouched");
    // A missing id is no failure: the finalization returns true, overwrites the caller's string
    // with an empty one and logs one line about it.
    EXPECT_TRUE(this->store->finalizeFileRemote("sig-noid", transfer, &id));
    EXPECT_EQ(id, "");
    EXPECT_EQ(this->storedPath(21), "");
    EXPECT_EQ(log.countId(std::is_same_v<TypeParam, SanitizedSide> ? 4991 : 5075), 1);
    nsh2.settle();
}

TYPED_TEST(RemoteOutputStoreIT, ARefusedRecordFinalizationLogsItsErrorAndStillHandsOutTheId)
{
    EkmControl& nsh2 = this->useScripted();
    const QString stored(64, u'd');
    // Here the head names the file, so whatever goes wrong afterwards lies in the database step
    // and not in the transfer.
    this->scripted->stand_in.answerStreams(
        {nastest::ack(1, 0), nastest::head(200, {{"file_id", stored}}), nastest::piece(0, "")});
    auto record = TypeParam::record(22, "sig-refused");
    bool exists = true;
    ASSERT_TRUE(this->store->addFileRemote(record, QString(), exists));
    Request transfer;
    ASSERT_TRUE(this->store->addToFileRemote("sig-refused", "data", 4, "body", "text/plain", transfer));
    const QString schema = QLatin1String(TypeParam::schema);
    // The trigger fires on UPDATE, and the registration above was already inserted, so what fails
    // is the write of the path. The second statement undoes the first: the database is shared by
    // the suite, and a trigger left behind would break later finalizations.
    const testsupport::ScopedSql refusing(
        TestFixture::setup,
        QStringLiteral("CREATE FUNCTION %1.refuse_update() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'finalization refused'; END$$; "
                       "CREATE TRIGGER refuse BEFORE UPDATE ON %1.file FOR EACH ROW EXECUTE FUNCTION %1.refuse_update()")
            .arg(schema),
        QStringLiteral("DROP TRIGGER refuse ON %1.file; DROP FUNCTION %1.refuse_update()").arg(schema));
    LogCapture log;
    QString id;
    EXPECT_FALSE(this->store->finalizeFileRemote("sig-refused", transfer, &id));
    // The id is given out despite the false result: the file is in the storage, and the record
    // does not name it.
    EXPECT_EQ(id, stored);
    const quint64 refused = std::is_same_v<TypeParam, SanitizedSide> ? 4992 : 5076;
    const QList<QString> lines = log.linesWithId(refused);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("[ERROR")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("finalization refused")) << lines.first().toStdString();
    // The missing-id line from the previous test must not appear, which keeps the two causes apart
    // in the log.
    EXPECT_EQ(log.countId(std::is_same_v<TypeParam, SanitizedSide> ? 4991 : 5075), 0);
    EXPECT_EQ(this->storedPath(22), "");
    nsh2.settle();
}

// The quarantine: the hub put the file into network storage; the store moves
// it into the storage's quarantine area and records its id.
class RemoteQuarantineIT : public testsupport::QuarantineServiceIT
{
protected:
    static void SetUpTestSuite() { startSuite("remotestores_quarantine"); }

    tesk::core::Quarantine& startWithClient()
    {
        // The client is registered between build() and init(), and init() runs on the owner
        // thread, where the service belongs.
        build();
        registry->add(&shared.client);
        tesk::runOnOwnerThread(&thread, [this] { quarantine->init(); });
        return *quarantine;
    }

    // The whole sequence of the quarantine blocks.
    bool quarantineRemote(const QString& fileId, const QString& remoteId)
    {
        // A marker for the output argument: the remote registration is expected to leave it alone.
        QString untouched = QStringLiteral("untouched");
        const auto record = tesk::core::QuarantinedFileBuilder().setId(fileId).setDataId(fileId).build();
        // The record comes first, then the move, then the finalization with the storage's id. If
        // registration fails nothing has been moved yet, so there is nothing to take back.
        if (!quarantine->addFileRemote(record, QStringLiteral("owner"), untouched))
            return false;
        EXPECT_EQ(untouched, "untouched");
        if (!quarantine->quarantineFileByNas(fileId, remoteId)) {
            // The record was written before the move, so a failed move has to withdraw it, or it
            // would stand for a file that never reached quarantine.
            EXPECT_TRUE(quarantine->removeFileRemote(fileId));
            return false;
        }
        return quarantine->finalizeFileRemote(fileId, remoteId);
    }

    // The service on a client of the scripted stand-in.
    ScriptedStorage& startWithScripted()
    {
        // The same steps as in startWithClient, with the other client. A test calls one of the
        // two, and that decides which storage the service talks to.
        build();
        registry->add(&scripted.client);
        tesk::runOnOwnerThread(&thread, [this] { quarantine->init(); });
        return scripted;
    }

    QByteArray download(const QString& fileId)
    {
        tesk::core::QuarantinedFile record;
        // The record is fetched anew from the service, so the read uses what finalization stored
        // and not values the test still holds.
        EXPECT_TRUE(quarantine->getQuarantinedFile(fileId, &record, true));
        EXPECT_TRUE(record.nasFile);
        Request transfer;
        QByteArray body;
        bool last = false;
        // Bounded like the stores' download, so a missing end cannot loop forever.
        for (int calls = 0; calls < 100 && !last; ++calls) {
            QByteArray chunk;
            QString error;
            if (!quarantine->readFromNAS(record, chunk, last, error, transfer)) {
                ADD_FAILURE() << error.toStdString();
                break;
            }
            body += chunk;
        }
        return body;
    }

    SharedFolder shared;
    ScriptedStorage scripted;
};

TEST_F(RemoteQuarantineIT, AFileMovedIntoTheStoragesQuarantineIsReadBackUnscrambled)
{
    startWithClient();
    // 1048581 bytes, five more than a mebibyte, so the content does not end on that boundary.
    const QByteArray content = testsupport::patternedBytes(1048576 + 5, 3);
    const QString remote = shared.put(content);
    const QString fileId = testsupport::fileIdOf(1);
    LogCapture log;
    ASSERT_TRUE(quarantineRemote(fileId, remote));
    EXPECT_EQ(log.countId(4995), 1);
    EXPECT_EQ(log.countId(5000), 1);
    EXPECT_TRUE(shared.stored("files").isEmpty());
    // The move keeps the id: the same name leaves "files" and appears under "quarantine".
    EXPECT_EQ(shared.stored("quarantine"), QStringList{remote});
    EXPECT_TRUE(download(fileId) == content);
}

TEST_F(RemoteQuarantineIT, AFailedMoveLeavesNoRecord)
{
    startWithClient();
    const QString fileId = testsupport::fileIdOf(2);
    LogCapture log;
    // An id of the right form that the shared folder does not hold, so the storage itself refuses
    // the move with 404.
    EXPECT_FALSE(quarantineRemote(fileId, QString(64, u'c')));
    EXPECT_EQ(log.countId(4998), 1);
    EXPECT_TRUE(log.linesWithId(4998).first().contains("nas_code: 404")) << log.linesWithId(4998).first().toStdString();
    // The record had been registered before the move; the empty table shows that it was withdrawn.
    EXPECT_EQ(records(), QString());
}

TEST_F(RemoteQuarantineIT, RemovalCleanUpAndRetentionTakeTheNetworkCopyWithTheRecord)
{
    startWithClient();
    const QString removed = testsupport::fileIdOf(3);
    ASSERT_TRUE(quarantineRemote(removed, shared.put("removed")));
    EXPECT_TRUE(quarantine->removeFile(removed));
    EXPECT_EQ(records(), QString());
    EXPECT_TRUE(shared.stored("quarantine").isEmpty());

    const QString expired = testsupport::fileIdOf(4);
    ASSERT_TRUE(quarantineRemote(expired, shared.put("expired")));
    // No condition is needed, as the first record was just removed and one row is left. A time of
    // 1 lies far before any cutoff in use.
    sql(QStringLiteral("UPDATE quarantine.file SET quarantine_time = 1"));
    auto& d = tesk::core::QuarantineTestAccess::privatePart(*quarantine);
    // A cutoff one second in the past is enough: the row's time of 1 is older, so both the record
    // and its quarantined copy go.
    d.doCleanup(QDateTime::currentMSecsSinceEpoch() - 1000);
    EXPECT_EQ(records(), QString());
    EXPECT_TRUE(shared.stored("quarantine").isEmpty());
}

TEST_F(RemoteQuarantineIT, AMoveAnsweredBusyFailsWithTheStoragesCodeAndBodyAndLeavesNoRecord)
{
    ScriptedStorage& nsh2 = startWithScripted();
    nsh2.stand_in.answerStreams({nastest::ack(1, 0), nastest::head(409), nastest::piece(0, "busy")});
    const QString remote(64, u'b');
    LogCapture log;
    EXPECT_FALSE(quarantineRemote(testsupport::fileIdOf(5), remote));
    const QList<QString> lines = log.linesWithId(4998);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("[ERROR")) << lines.first().toStdString();
    // The storage's code and the text of its body both reach the log line, so the body has to be
    // read even when the status is a failure.
    EXPECT_TRUE(lines.first().contains("error='Finalize request failed, nas_code: 409, error_msg: busy'"))
        << lines.first().toStdString();
    EXPECT_EQ(log.countId(4997), 0);
    EXPECT_EQ(log.countId(5003), 0);
    EXPECT_EQ(records(), QString());
    // One opened request shows that a busy answer is not tried again. The move is a POST without a
    // body, with the file named by the path alone.
    const QList<QVariantMap> opened = nastest::openedInputs(nsh2.control);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().value(key::url()).toString(), "/quarantine/" + remote);
    EXPECT_EQ(opened.first().value(key::method()).toString(), "POST");
    EXPECT_EQ(opened.first().value(key::headers()).toMap(), (QVariantMap{{"content-length", 0}}));
}

// The head said 200: the move is done, whatever became of the body.
TEST_F(RemoteQuarantineIT, AMoveWhoseBodyReadTimesOutLogsAWarningAndSucceeds)
{
    ScriptedStorage& nsh2 = startWithScripted();
    // Shortens the wait, since this test has to sit it out. It must be in place before the move
    // begins.
    const tesk::core::nas::internal::WaitTimeoutOverride shortWaits(1500);
    // The acknowledgement and the head arrive but no body piece follows, so reading the body runs
    // into the timeout after success is already known.
    nsh2.stand_in.answerStreams({nastest::ack(1, 0), nastest::head(200)});
    LogCapture log;
    // Called directly, without registering a record first: only the move and its log are examined
    // here.
    EXPECT_TRUE(quarantine->quarantineFileByNas(QStringLiteral("data-6"), QString(64, u'c')));
    const QList<QString> lines = log.linesWithId(5003);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("[WARNING")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("error='wait timeout'")) << lines.first().toStdString();
    EXPECT_EQ(log.countId(4997), 0);
    EXPECT_EQ(log.countId(4998), 0);
    int cancels = 0;
    for (const QVariant& message : nsh2.control.messages()) {
        const QVariantMap map = message.toMap();
        // The cancel flag sits inside the message's input map. One such message shows that the
        // abandoned stream is ended towards the storage once, and not left open.
        cancels += map.value(key::mid()).toInt() == mid::EndRequest
                   && map.value(key::input()).toMap().value(key::cancel()).toBool();
    }
    EXPECT_EQ(cancels, 1);
}

} // namespace remotestores_it
