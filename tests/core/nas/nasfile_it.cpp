#include "core/nas/nasfile.h"
#include "core/nas/nasfile_p.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/logtestsupport.h"
#include "core/ekm/fakeekm.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nsh2answers.h"
#include "support/patternedbytes.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace nasfile_it {

using ekmtest::EkmControl;
using nastest::ack;
using nastest::failed;
using nastest::head;
using tesk::core::CoreNetWorkedStorage;
using tesk::core::CoreNetworkedStorageRequest;
using tesk::core::nas::NASProcessFileType;
using testsupport::thrownMessage;
namespace nas = tesk::core::nas;
namespace key = tesk::nsh2::key;
namespace mid = tesk::nsh2::mid;

using Request = std::shared_ptr<CoreNetworkedStorageRequest>;

// The whole upload as a store runs it; the stored id.
QString uploaded(CoreNetWorkedStorage* storage, NASProcessFileType kind, const QList<QByteArray>& pieces)
{
    // The total is needed before the first piece is written, since the opening call takes it.
    unsigned long long size = 0;
    for (const QByteArray& piece : pieces)
        size += piece.size();
    Request request;
    nas::initializePostNasRequest(storage, kind, "local id", "data id", size, "application/octet-stream", request);
    for (const QByteArray& piece : pieces)
        nas::writeFileUsingNasStorage(request, piece);
    QString id;
    nas::finalizeFileUsingNasStorage(request, id);
    return id;
}

// Reads a stored file to its end and returns the bytes; the type is filled by the opening step. A
// failing chunk is recorded as a test failure and what was read so far is returned, while a failed
// opening throws to the caller.
QByteArray downloaded(CoreNetWorkedStorage* storage, NASProcessFileType kind, const QString& id, QString& type)
{
    Request request;
    nas::initializeGetNasRequest(storage, kind, id, type, request);
    QByteArray body;
    // The mark starts as false, so even an empty file is asked for one chunk, which then ends the
    // loop.
    for (bool last = false; !last;) {
        QByteArray piece;
        QString error;
        if (!nas::getNASChunk(request, piece, last, error)) {
            ADD_FAILURE() << error.toStdString();
            // A failed read does not set the mark, so without leaving here the loop could go on
            // forever.
            break;
        }
        body += piece;
    }
    return body;
}

// The operations through our module on a temporary shared folder.
class NasFileOperationsIT : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The module gets the temporary folder as its host, which is why the tests can look at the
        // stored files directly.
        manager.init({{tesk::nsh2::moduleName(), QVariantMap{{"host", root.path()}, {"worker_count", 2}}}});
        ASSERT_TRUE(storage.init(&manager));
    }
    void TearDown() override { manager.deinit(); }

    QTemporaryDir root;
    QTemporaryDir data;
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::nsh2::moduleName()},
                                              QStringLiteral(QUILLON_MODULE_DIR)};
    // Declared after the manager and the data folder, so the client is destroyed before them.
    CoreNetWorkedStorage storage{data.path()};
    nastest::NewLines lines;
};

TEST_F(NasFileOperationsIT, AnUploadInPiecesIsStoredUnderTheIdTheFinalisationYields)
{
    const QByteArray content = testsupport::patternedBytes(1048576, 3);
    // Uneven pieces of 1000 and 1047576 bytes, so that the stored file is right only if they are
    // joined in order with nothing lost at the seam.
    const QString id = uploaded(&storage, NASProcessFileType::CDR, {content.left(1000), content.mid(1000)});
    ASSERT_TRUE(nas::isNasFile(id)) << id.toStdString();
    QFile stored(root.path() + "/files/" + id);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == content);
    // The count shows that the upload left no working file beside the stored one.
    EXPECT_EQ(QDir(root.path() + "/files").count(), 3u); // ".", ".." and the file
}

TEST_F(NasFileOperationsIT, ADownloadReturnsTheStoredBytesWithTheStoragesContentType)
{
    // Two MiB and 4097 bytes, 2101249 in all: not a round size, so a short last chunk is covered
    // too.
    const QByteArray content = testsupport::patternedBytes(2 * 1048576 + 4097, 5);
    const QString id = uploaded(&storage, NASProcessFileType::DLP, {content});
    QString type;
    // Stored as one kind and read as another: these two kinds share one place. The comparison sits
    // inside EXPECT_TRUE so that a failure does not print megabytes.
    EXPECT_TRUE(downloaded(&storage, NASProcessFileType::PROCESS, id, type) == content);
    EXPECT_EQ(type, "application/octet-stream");

    // No piece is written at all; opening and finalising alone must store an empty file and yield
    // an id for it.
    const QString empty = uploaded(&storage, NASProcessFileType::ORIGIN, {});
    EXPECT_EQ(downloaded(&storage, NASProcessFileType::PROCESS, empty, type), QByteArray());
}

TEST_F(NasFileOperationsIT, ADownloadOfAnUnknownIdThrowsItsStatusBeforeAnyBody)
{
    // As long as a real id, but never stored.
    const QString unknown(64, 'a');
    Request request;
    QString type = "untouched";
    EXPECT_EQ(thrownMessage([&] { nas::initializeGetNasRequest(&storage, NASProcessFileType::PROCESS, unknown, type, request); }, 0),
              "Request failed, http_code=404");
    // The type is filled only after a good status, so a failed opening leaves the caller's value
    // alone.
    EXPECT_EQ(type, "untouched");
    // A quarantined read looks elsewhere: the stored file is not found there.
    const QString id = uploaded(&storage, NASProcessFileType::CDR, {"kept"});
    EXPECT_EQ(thrownMessage([&] { nas::initializeGetNasRequest(&storage, NASProcessFileType::QUARANTINE, id, type, request); }),
              "Request failed, http_code=404");
}

TEST_F(NasFileOperationsIT, TheExistenceCheckGivesTheSizeOrFalseWithoutALogLineFor404)
{
    const QString id = uploaded(&storage, NASProcessFileType::CDR, {testsupport::patternedBytes(70000, 1)});
    unsigned long long size = 0;
    EXPECT_TRUE(nas::isFileExistOnNas(&storage, NASProcessFileType::PROCESS, id, size));
    EXPECT_EQ(size, 70000u);

    // A value the check would not produce for a missing file, to show that the size is left as it
    // was.
    size = 17;
    EXPECT_FALSE(nas::isFileExistOnNas(&storage, NASProcessFileType::PROCESS, QString(64, 'b'), size));
    EXPECT_EQ(size, 17u);
    // A missing file is an ordinary answer to this question, so it is not logged as a failure.
    EXPECT_EQ(lines.capture().sync(), QList<QString>());
}

// The answers our module never gives, from the scripted stand-in built as
// "nsh2"; every wait that is meant to run out is short.
class NasFileOperationsScriptedIT : public testing::Test
{
protected:
    void SetUp() override { scripted.start(storage); }
    void TearDown() override { scripted.stop(); }

    void answerStreams(const QVariantList& answers) const { scripted.answerStreams(answers); }

    QString lineOf(quint64 id) { return lines.of(id); }

    nastest::ScriptedNsh2 scripted;
    // A short name for the control inside the scripted object, which must be declared before it
    // for the reference to bind to a living member.
    EkmControl& nsh2 = scripted.control;
    QTemporaryDir data;
    CoreNetWorkedStorage storage{data.path()};
    nastest::NewLines lines;
};

// Long enough for an answer that comes on a loaded machine, short enough
// for the waits meant to run out.
using ShortWaits = tesk::core::nas::internal::WaitTimeoutOverride;
constexpr int SHORT_WAIT_MS = 1500;

TEST_F(NasFileOperationsScriptedIT, EachOperationSendsItsPathMethodAndExactlyItsHeaders)
{
    // The same answers serve all three openings below, as each opens a stream of its own.
    answerStreams({ack(1, 0), head(200), nastest::piece(0, "")});
    Request request;
    nas::initializePostNasRequest(&storage, NASProcessFileType::CDR, "f", "d", 1048576, "application/octet-stream",
                                  request);
    QString type;
    // A kind outside the named ones, sent as "UNKNOWN".
    nas::initializeGetNasRequest(&storage, NASProcessFileType(7), QString(64, 'c'), type, request);
    unsigned long long size = 0;
    EXPECT_TRUE(nas::isFileExistOnNas(&storage, NASProcessFileType::QUARANTINE, QString(64, 'd'), size));
    const QList<QVariantMap> opened = nastest::openedInputs(nsh2);
    ASSERT_EQ(opened.size(), 3);
    // The comparison is exact, so an extra header would fail. The local id "f" and the data id "d"
    // given above appear nowhere in what is sent; only size, type, kind and the hash setting do.
    EXPECT_EQ(ekmtest::describe(opened[0]),
              QStringList({"headers (QVariantMap):", "  content-length (qulonglong): 1048576",
                           "  content-type (QString): application/octet-stream", "  file_process_type (QString): CDR",
                           "  skip_hashes_calculation (bool): false", "method (QString): POST", "url (QString): /file"}));
    // Reading and checking send the kind as their only header and put the id in the path.
    EXPECT_EQ(ekmtest::describe(opened[1]),
              QStringList({"headers (QVariantMap):", "  file_process_type (QString): UNKNOWN", "method (QString): GET",
                           "url (QString): /file/" + QString(64, 'c')}));
    EXPECT_EQ(ekmtest::describe(opened[2]),
              QStringList({"headers (QVariantMap):", "  file_process_type (QString): QUARANTINE",
                           "method (QString): HEAD", "url (QString): /file/" + QString(64, 'd')}));
}

TEST_F(NasFileOperationsScriptedIT, EveryKindIsSentAsItsNameAndAnyOtherValueAsUnknown)
{
    // The last three values have no name. They cover the first one after the named kinds, one
    // further on and the top of a byte.
    const struct
    {
        NASProcessFileType kind;
        const char* text;
    } cases[] = {
        {NASProcessFileType::ORIGIN, "ORIGIN"},   {NASProcessFileType::DLP, "DLP"},
        {NASProcessFileType::CDR, "CDR"},         {NASProcessFileType::PROCESS, "PROCESS"},
        {NASProcessFileType::QUARANTINE, "QUARANTINE"}, {NASProcessFileType(5), "UNKNOWN"},
        {NASProcessFileType(7), "UNKNOWN"},       {NASProcessFileType(255), "UNKNOWN"},
    };
    answerStreams({ack(1, 0), head(200, {{"file_size", 1}})});
    for (const auto& c : cases) {
        unsigned long long size = 0;
        EXPECT_TRUE(nas::isFileExistOnNas(&storage, c.kind, QString(64, 'e'), size)) << c.text;
    }
    const QList<QVariantMap> opened = nastest::openedInputs(nsh2);
    // The bookings are matched to the cases by index, so their number has to agree first.
    ASSERT_EQ(opened.size(), int(std::size(cases)));
    for (int i = 0; i < opened.size(); ++i) {
        EXPECT_EQ(opened[i].value(key::headers()).toMap().value("file_process_type"), QVariant(cases[i].text))
            << cases[i].text;
    }
}

TEST_F(NasFileOperationsScriptedIT, AFinalisationAnsweredOtherThan200ThrowsItsStatusAndYieldsNoId)
{
    // The answer has a success status and even an id, but only 200 counts as stored. The id must
    // not reach the caller.
    answerStreams({ack(1, 0), head(201, {{"file_id", QString(64, 'a')}})});
    Request request;
    nas::initializePostNasRequest(&storage, NASProcessFileType::CDR, "f", "d", 4, "text/plain", request);
    QString id = "untouched";
    // The text ends after "error: " because the head carried no error of its own.
    EXPECT_EQ(thrownMessage([&] { nas::finalizeFileUsingNasStorage(request, id); }, 0),
              "Finalize request failed, code: 201, error: ");
    EXPECT_EQ(id, "untouched");

    // A 200 without an id yields an empty one.
    answerStreams({ack(1, 0), head(200)});
    nas::initializePostNasRequest(&storage, NASProcessFileType::CDR, "f", "d", 0, "text/plain", request);
    nas::finalizeFileUsingNasStorage(request, id);
    EXPECT_EQ(id, QString());
}

TEST_F(NasFileOperationsScriptedIT, ADownloadHeadWithoutContentTypeGivesOctetStream)
{
    // The default is used both when there are no headers at all and when there are others but no
    // type; a type that is sent is passed on unchanged.
    const struct
    {
        QVariantMap headers;
        const char* type;
    } cases[] = {
        {{}, "application/octet-stream"},
        {{{"content-length", 0}}, "application/octet-stream"},
        {{{"content-type", "text/plain"}}, "text/plain"},
    };
    for (const auto& c : cases) {
        answerStreams({ack(1, 0), head(200, c.headers), nastest::piece(0, "")});
        Request request;
        QString type;
        nas::initializeGetNasRequest(&storage, NASProcessFileType::PROCESS, QString(64, 'a'), type, request);
        EXPECT_EQ(type, c.type);
    }
}

TEST_F(NasFileOperationsScriptedIT, AHeadAnswered200WithoutFileSizeGivesTrueAndZero)
{
    // The missing header sets the size to 0, so the 99 below must be overwritten, unlike in the
    // failing case after it.
    answerStreams({ack(1, 0), head(200)});
    unsigned long long size = 99;
    EXPECT_TRUE(nas::isFileExistOnNas(&storage, NASProcessFileType::PROCESS, QString(64, 'a'), size));
    EXPECT_EQ(size, 0u);
    // Here a size is sent, but with 204 instead of 200: the check gives false and ignores the 5.
    answerStreams({ack(1, 0), head(204, {{"file_size", 5}})});
    size = 99;
    EXPECT_FALSE(nas::isFileExistOnNas(&storage, NASProcessFileType::PROCESS, QString(64, 'a'), size));
    EXPECT_EQ(size, 99u);
    // Neither the missing size nor the unexpected status is logged.
    EXPECT_EQ(lines.capture().sync(), QList<QString>());
}

TEST_F(NasFileOperationsScriptedIT, ARefusedOpeningAndAMissingAcknowledgementAreLoggedWithTheirErrors)
{
    enum class Operation { Upload, Download, Existence };
    // Each operation can fail in two places with a log id for each: the booking itself is refused,
    // or it is accepted and the stream's first answer is an error. The log line is what tells the
    // two causes apart in detail.
    const struct
    {
        Operation operation;
        bool refused;
        quint64 id;
        const char* line;
    } cases[] = {
        {Operation::Upload, true, 4968,
         "[WARNING] (core.workflow) Could not init request to NAS server, error='no room for streams' [msgid: 4968]"},
        {Operation::Upload, false, 4969,
         "[WARNING] (core.workflow) Request to NAS server failed, error='stream refused' [msgid: 4969]"},
        {Operation::Download, true, 4970,
         "[WARNING] (core.workflow) Could not init request to NAS server, error='no room for streams' [msgid: 4970]"},
        {Operation::Download, false, 4971,
         "[WARNING] (core.workflow) Request to NAS server failed, error='stream refused' [msgid: 4971]"},
        {Operation::Existence, true, 4972,
         "[WARNING] (core.workflow) Could not init request to NAS server, error='no room for streams' [msgid: 4972]"},
        {Operation::Existence, false, 4973,
         "[WARNING] (core.workflow) Request to NAS server failed, error='stream refused' [msgid: 4973]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.refused)
            nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), -1}, {key::error(), "no room for streams"}});
        else
            answerStreams({failed(-1, "stream refused")});
        Request request;
        // The existence check runs inside the same wrapper, so that an exception it should not
        // throw would show as a wrong text.
        const QString thrown = thrownMessage(
            [&] {
                QString type;
                unsigned long long size = 5;
                switch (c.operation) {
                case Operation::Upload:
                    nas::initializePostNasRequest(&storage, NASProcessFileType::ORIGIN, "f", "d", 1, "x", request);
                    break;
                case Operation::Download:
                    nas::initializeGetNasRequest(&storage, NASProcessFileType::PROCESS, QString(64, 'a'), type, request);
                    break;
                case Operation::Existence:
                    EXPECT_FALSE(nas::isFileExistOnNas(&storage, NASProcessFileType::PROCESS, QString(64, 'a'), size));
                    // A failed check leaves the size at the 5 set above.
                    EXPECT_EQ(size, 5u);
                    break;
                }
            },
            0);
        const char* text = c.refused ? "Could not init request to NAS server" : "Request to NAS server failed";
        // The thrown text names only the step; the cause, such as 'stream refused', is found in
        // the log line alone.
        EXPECT_EQ(thrown, c.operation == Operation::Existence ? "no exception" : text);
        EXPECT_EQ(lineOf(c.id), c.line);
    }
}

TEST_F(NasFileOperationsScriptedIT, AMissingHeadOnTheExistenceCheckLogsStatusZeroAndTheError)
{
    // Set before the operation, because the wait for the missing head would otherwise run for its
    // full normal time.
    const ShortWaits shortWaits(SHORT_WAIT_MS);
    answerStreams({ack(1, 0)});
    unsigned long long size = 8;
    EXPECT_FALSE(nas::isFileExistOnNas(&storage, NASProcessFileType::PROCESS, QString(64, 'a'), size));
    EXPECT_EQ(size, 8u);
    // The status is still 0 because no head ever arrived to set it.
    EXPECT_EQ(lineOf(4974), "[WARNING] (core.workflow) Getting request headers failed, http_code='0', "
                            "error='wait timeout' [msgid: 4974]");
}

TEST_F(NasFileOperationsScriptedIT, ATimeOutsWaitTimeoutIsInTheThrownTextAndTheRequestIsCancelled)
{
    const ShortWaits shortWaits(SHORT_WAIT_MS);
    const QString fileId(64, 'a');
    // Each case stops the answers one step earlier or later, so a different wait runs out. Only
    // the first has a log line to check; a logged id of 0 means that none is looked for, as there
    // the cause is part of the thrown text.
    const struct
    {
        const char* what;
        QVariantList answers;
        std::function<void(Request&)> call;
        const char* thrown;
        quint64 loggedId;
    } cases[] = {
        {"no acknowledgement of an upload", {},
         [&](Request& r) { nas::initializePostNasRequest(&storage, NASProcessFileType::CDR, "f", "d", 1, "x", r); },
         "Request to NAS server failed", 4969},
        {"no answer to a piece", {ack(1, 0)},
         [&](Request& r) {
             nas::initializePostNasRequest(&storage, NASProcessFileType::CDR, "f", "d", 1, "x", r);
             // The acknowledgement is queued but no answer to the piece, so the opening succeeds
             // and this call runs out of time.
             nas::writeFileUsingNasStorage(r, "p");
         },
         "Failed to write chunk to body, error: wait timeout", 0},
        {"no head after an upload", {ack(1, 0)},
         [&](Request& r) {
             nas::initializePostNasRequest(&storage, NASProcessFileType::CDR, "f", "d", 0, "x", r);
             QString id;
             nas::finalizeFileUsingNasStorage(r, id);
         },
         "Failed to finalize request, error: wait timeout", 0},
        {"no head of a download", {ack(1, 0)},
         [&](Request& r) {
             QString type;
             nas::initializeGetNasRequest(&storage, NASProcessFileType::PROCESS, fileId, type, r);
         },
         "Failed to request response, error: wait timeout", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answerStreams(c.answers);
        // Empties the record, so the count below covers this case alone.
        nsh2.messages();
        Request request;
        EXPECT_EQ(thrownMessage([&] { c.call(request); }, 0), c.thrown);
        if (c.loggedId) {
            EXPECT_EQ(lineOf(c.loggedId), "[WARNING] (core.workflow) Request to NAS server failed, "
                                          "error='wait timeout' [msgid: 4969]");
        }
        int cancels = 0;
        for (const QVariant& message : nsh2.messages()) {
            const QVariantMap input = message.toMap().value(key::input()).toMap();
            // Finishing an upload uses the same call as a cancel, so the mark in the input has to
            // be looked at as well as the id.
            if (message.toMap().value(key::mid()).toInt() == mid::EndRequest && input.value(key::cancel()).toBool())
                ++cancels;
        }
        // Exactly one: a wait that runs out cancels its stream, and the failing operation does not
        // cancel it again.
        EXPECT_EQ(cancels, 1);
    }

    // A body piece that never comes.
    answerStreams({ack(1, 0), head(200, {{"content-length", 10}}), nastest::piece(1, "part")});
    Request request;
    QString type;
    nas::initializeGetNasRequest(&storage, NASProcessFileType::PROCESS, fileId, type, request);
    QByteArray piece;
    bool last = true;
    QString error;
    ASSERT_TRUE(nas::getNASChunk(request, piece, last, error)) << error.toStdString();
    EXPECT_EQ(piece, "part");
    EXPECT_FALSE(last);
    piece.clear();
    // Reading a chunk does not throw; the caller gets false and the reason in the error text.
    EXPECT_FALSE(nas::getNASChunk(request, piece, last, error));
    EXPECT_EQ(error, "wait timeout");
}

} // namespace nasfile_it
