#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/logtestsupport.h"
#include "core/ekm/fakeekm.h"
#include "core/nas/nsh2answers.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

namespace corenetworkedstorage_it {

using tesk::core::CoreNetWorkedStorage;
using tesk::core::CoreNetworkedStorageRequest;
using tesk::core::HTTPMethod;
using ekmtest::EkmControl;
namespace key = tesk::nsh2::key;
namespace mid = tesk::nsh2::mid;

using nastest::ack;
using nastest::failed;
using nastest::head;
using nastest::piece;

// The client against the scripted stand-in built as "nsh2", with the
// end-of-stream event booked.
class ScriptedStorageIT : public testing::Test
{
protected:
    void SetUp() override
    {
        manager.init({});
        nsh2.reset();
        storage = std::make_unique<CoreNetWorkedStorage>(data.path());
        ASSERT_TRUE(storage->init(&manager));
        // Discards what the set-up itself sent, so that the counts in the tests cover only their
        // own messages.
        nsh2.messages();
    }
    void TearDown() override
    {
        nsh2.reset();
        manager.deinit();
    }

    // Opens a GET whose booking the stand-in answers with the stream's
    // answers (then its end), all queued before the caller waits.
    std::shared_ptr<CoreNetworkedStorageRequest> opened(const QVariantList& answers)
    {
        nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), 0}}, {EkmControl::streamOf(answers)});
        std::shared_ptr<CoreNetworkedStorageRequest> request;
        QString error;
        EXPECT_TRUE(storage->initiateRequest("/file/x", HTTPMethod::GET, {}, request, error))
            << error.toStdString();
        // Without this the answers could still be on their way when the caller starts a wait of 0
        // ms, which would then time out.
        nsh2.settle();
        return request;
    }

    // The inputs of the calls with the id received since the last look.
    QList<QVariantMap> callInputs(int id)
    {
        // Reading takes the messages out of the record whatever their id, so a look for one id
        // also uses up those of the others.
        QList<QVariantMap> inputs;
        for (const QVariant& message : nsh2.messages()) {
            const QVariantMap map = message.toMap();
            // A message with a context is a booking, whose answers come later as events; only
            // plain calls are wanted here.
            if (map.value(key::mid()).toInt() == id && !map.contains("context"))
                inputs.append(map.value(key::input()).toMap());
        }
        return inputs;
    }

    // Members are destroyed in reverse order: the client goes first, while its data folder, the
    // control and the manager it was given still exist.
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::nsh2::moduleName()}, QStringLiteral(FAKE_NSH2_DIR)};
    EkmControl nsh2{&manager, tesk::nsh2::moduleName()};
    QTemporaryDir data;
    std::unique_ptr<CoreNetWorkedStorage> storage;
};

TEST_F(ScriptedStorageIT, InitLeavesAWorkFolderHoldingFilesAndSubfoldersPresentAndEmpty)
{
    const QString work = data.path() + "/nas";
    EXPECT_EQ(storage->getNasFolderPath(), work);
    ASSERT_TRUE(QDir().mkpath(work + "/sub/deeper"));
    // One file at the top and one two folders down, so that a clean-up which is not recursive
    // would leave something behind.
    for (const QString& name : {QString(work + "/top.bin"), QString(work + "/sub/deeper/inner.bin")}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // The second initialisation on the same folder is the one under test: it has to empty what it
    // finds and still leave the folder itself.
    ASSERT_TRUE(storage->init(&manager));
    EXPECT_TRUE(QFileInfo(work).isDir());
    EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // Made but not initialised, a client leaves the disk alone; gone, it
    // takes its work folder along.
    const QString other = data.path() + "/other";
    {
        CoreNetWorkedStorage untouched(other);
        EXPECT_FALSE(QFileInfo::exists(other + "/nas"));
    }
    // Destroying the client removes the folder, not just its contents.
    storage.reset();
    EXPECT_FALSE(QFileInfo::exists(work));
}

TEST_F(ScriptedStorageIT, EveryMethodIsSentAsItsNameWithTheUrlAndHeaders)
{
    // The last entry is a value outside the named methods. It is still booked, with an empty
    // method text, and does not make the opening fail.
    const struct
    {
        HTTPMethod method;
        const char* text;
    } cases[] = {
        {HTTPMethod::GET, "GET"},       {HTTPMethod::POST, "POST"}, {HTTPMethod::PUT, "PUT"},
        {HTTPMethod::DELETE, "DELETE"}, {HTTPMethod::HEAD, "HEAD"}, {HTTPMethod(9), ""},
    };
    // One script serves all six bookings of the loop; the streams carry no answers because only
    // the booking is looked at.
    nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), 0}}, {EkmControl::streamOf({})});
    for (const auto& c : cases) {
        std::shared_ptr<CoreNetworkedStorageRequest> request;
        QString error;
        ASSERT_TRUE(storage->initiateRequest("/file/abc", c.method, {{"file_process_type", "CDR"}, {"n", 3}}, request,
                                             error));
        ASSERT_TRUE(request);
    }
    nsh2.settle();
    // The helper for plain calls cannot be used here: it leaves out messages with a context, which
    // bookings have.
    QList<QVariantMap> booked;
    for (const QVariant& message : nsh2.messages()) {
        if (message.toMap().value(key::mid()).toInt() == mid::OpenRequest)
            booked.append(message.toMap().value(key::input()).toMap());
    }
    // Checked first, because the loop below pairs each booking with the case at the same index.
    ASSERT_EQ(booked.size(), int(std::size(cases)));
    for (int i = 0; i < booked.size(); ++i) {
        EXPECT_EQ(booked[i].value(key::method()), QVariant(QString::fromLatin1(cases[i].text))) << i;
        EXPECT_EQ(booked[i].value(key::url()), QVariant("/file/abc"));
        // The description names the type beside the value, so a header turned into text on the
        // way, such as 3 into "3", would fail.
        EXPECT_EQ(ekmtest::describe(booked[i].value(key::headers()).toMap()),
                  QStringList({"file_process_type (QString): CDR", "n (int): 3"}));
    }
}

TEST_F(ScriptedStorageIT, ARefusedBookingGivesItsErrorAndARequestThatNeverHearsAnything)
{
    // A stream is scripted beside the refusal, so the test can tell that a refused booking
    // delivers none of it.
    nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), -1}, {key::error(), "no room for streams"}},
                       {EkmControl::streamOf({ack(1, 1)})});
    // The pointer goes in already filled, to show that a refusal still replaces it. The weak
    // pointer expires only if the old request was really let go.
    std::shared_ptr<CoreNetworkedStorageRequest> request = std::make_shared<CoreNetworkedStorageRequest>(nullptr);
    const std::weak_ptr<CoreNetworkedStorageRequest> before = request;
    QString error;
    EXPECT_FALSE(storage->initiateRequest("/file", HTTPMethod::POST, {}, request, error));
    EXPECT_EQ(error, "no room for streams");
    ASSERT_TRUE(request);
    EXPECT_TRUE(before.expired());
    // Nothing was booked, so there is nothing to deliver, not even the acknowledgement scripted
    // above.
    EXPECT_EQ(nsh2.settle(), 0);
    QString waitError;
    // The new request is usable but has no answer queued, so a wait of 0 ms runs out at once.
    EXPECT_FALSE(request->waitInitiateRequest(0, waitError));
    EXPECT_EQ(waitError, "wait timeout");
}

TEST_F(ScriptedStorageIT, AnAnswerForAReleasedRequestIsDropped)
{
    nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), 0}},
                       {EkmControl::streamOf({ack(4, 0), head(200), piece(0, "late")}, 50)});
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    ASSERT_TRUE(storage->initiateRequest("/file/x", HTTPMethod::GET, {}, request, error));
    const std::weak_ptr<CoreNetworkedStorageRequest> watched = request;
    // The caller held the last strong reference: the request ends here, before its answers have
    // been delivered. That the weak pointer expires shows that the client keeps no strong
    // reference for the stream.
    request.reset();
    EXPECT_TRUE(watched.expired());
    // Every answer and the end of the stream were given to nobody.
    EXPECT_EQ(nsh2.settle(), 1);
    EXPECT_TRUE(watched.expired());
}

TEST_F(ScriptedStorageIT, AnEndOfStreamWithoutContextDoesNothingAndOneWithAStreamsContextFreesItsCell)
{
    // The sequence is written out by hand instead of through the helper, which would add an end of
    // stream. Here the test fires that event itself, once without and once with the context.
    nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), 0}},
                       {QVariantMap{{"sequence", QVariantList{ack(3, 2)}}, {"delay_ms", 0}}});
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    ASSERT_TRUE(storage->initiateRequest("/file/x", HTTPMethod::HEAD, {}, request, error));
    nsh2.settle();
    // The context is the number the client sent with its booking, and the module hands it back
    // with each event. Zero means that no booking was found in the record.
    quint64 context = 0;
    for (const QVariant& message : nsh2.messages()) {
        if (message.toMap().value(key::mid()).toInt() == mid::OpenRequest)
            context = message.toMap().value("context").toULongLong();
    }
    ASSERT_NE(context, 0u);
    // With no context the client cannot tell which request is meant, so the event must pass
    // without effect.
    nsh2.fire(mid::EndOfStream, {{key::streamId(), 3}});
    // The request is untouched by the end of its stream; the freed cell
    // shows under the address sanitizer (a second free or a leak).
    nsh2.fireWithContext(mid::EndOfStream, {{key::streamId(), 3}}, context);
    // The acknowledgement queued before the two events is still there to be taken.
    EXPECT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
}

TEST_F(ScriptedStorageIT, ASuccessfulCallLeavesTheOutputsErrorTextAndARefusalItsOwn)
{
    // On success the error text comes from the output map and is empty if there is none; on a
    // refusal the outer text wins. For the answer with rc -6, "no stream" outside and "inner" in
    // the output, the call gives false and "no stream".
    const struct
    {
        int mid;
        QVariantMap answer;
        bool accepted;
        const char* error;
    } cases[] = {
        {mid::SendBodyPiece, {{key::rc(), 0}, {key::output(), QVariantMap{{key::error(), "slow disk"}}}}, true, "slow disk"},
        {mid::SendBodyPiece, {{key::rc(), 0}, {key::output(), QVariantMap()}}, true, ""},
        {mid::SendBodyPiece, {{key::rc(), -6}, {key::error(), "no stream"}, {key::output(), QVariantMap{{key::error(), "inner"}}}}, false, "no stream"},
        {mid::EndRequest, {{key::rc(), 0}, {key::output(), QVariantMap{{key::error(), "late"}}}}, true, "late"},
        {mid::EndRequest, {{key::rc(), 0}}, true, ""},
        {mid::EndRequest, {{key::rc(), -2}, {key::error(), "bad input"}}, false, "bad input"},
    };
    for (const auto& c : cases) {
        nsh2.scriptCommand(c.mid, c.answer);
        // Filled beforehand, so the cases that expect an empty text prove that the call clears it.
        QString error = "stale";
        const QByteArray bytes("piece");
        // The two operations share one table because they treat answers alike. 5 is passed as the
        // connection and 9 as the stream, and both must come out under the right key.
        const bool accepted = c.mid == mid::SendBodyPiece ? storage->attachChunk(5, 9, bytes, error)
                                                          : storage->completeRequest(5, 9, true, error);
        EXPECT_EQ(accepted, c.accepted) << c.mid << " " << c.error;
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.mid;
        const QList<QVariantMap> sent = callInputs(c.mid);
        // Exactly one: a refused call is not tried again.
        ASSERT_EQ(sent.size(), 1);
        const QStringList expected = c.mid == mid::SendBodyPiece
            ? QStringList{"chunk (QByteArray): piece", "connection_index (qulonglong): 5", "stream_id (int): 9"}
            : QStringList{"cancel (bool): true", "connection_index (qulonglong): 5", "stream_id (int): 9"};
        EXPECT_EQ(ekmtest::describe(sent.first()), expected);
    }
}

TEST_F(ScriptedStorageIT, AnswersQueuedBeforeAWaitAndAnEarlyHeadAreHandledWithoutWaitingOrSending)
{
    // The acknowledgement gives stream 7 on connection 3, as the cancel at the end shows. The head
    // with 413 is there before any body was sent, as when a storage turns an upload down early.
    const std::shared_ptr<CoreNetworkedStorageRequest> request =
        opened({ack(7, 3), head(413, {{"reason", "too large"}})});
    QElapsedTimer elapsed;
    elapsed.start();
    QString error;
    // A wait of no time finds what was queued.
    ASSERT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
    // Succeeds without sending: once the head is in, the outcome is decided and further body
    // pieces are pointless. The caller learns the refusal from the status.
    EXPECT_TRUE(request->waitAttachBodyChunk(QByteArray("unsent"), 0, error));
    int status = 0;
    QVariantMap headers;
    // The head is already queued, so the completion need not be sent to get it.
    ASSERT_TRUE(request->waitCompleteRequest(0, status, headers, error)) << error.toStdString();
    EXPECT_EQ(status, 413);
    EXPECT_EQ(headers, QVariantMap({{"reason", "too large"}}));
    // The headers were handed out, not copied.
    ASSERT_TRUE(request->waitCompleteRequest(0, status, headers, error));
    EXPECT_EQ(headers, QVariantMap());
    EXPECT_TRUE(callInputs(mid::SendBodyPiece).isEmpty());
    EXPECT_TRUE(callInputs(mid::EndRequest).isEmpty());

    // After the acknowledgement the request speaks for its stream.
    ASSERT_TRUE(request->cancelRequest(error));
    const QList<QVariantMap> cancels = callInputs(mid::EndRequest);
    ASSERT_EQ(cancels.size(), 1);
    EXPECT_EQ(ekmtest::describe(cancels.first()),
              QStringList({"cancel (bool): true", "connection_index (qulonglong): 3", "stream_id (int): 7"}));
}

TEST_F(ScriptedStorageIT, BodyPiecesAreSentWithTheStreamAndEachWaitsForOneAnswer)
{
    const QVariantMap accepted{{key::rc(), 0}, {key::mid(), mid::SendBodyPiece}};
    // The helper is not used here, so nothing has settled yet; the wait below gets 10 seconds and
    // returns as soon as the acknowledgement arrives.
    nsh2.scriptBooking(mid::OpenRequest, {{key::rc(), 0}}, {EkmControl::streamOf({ack(11, 1)})});
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QString error;
    ASSERT_TRUE(storage->initiateRequest("/file", HTTPMethod::POST, {}, request, error));
    ASSERT_TRUE(request->waitInitiateRequest(10000, error)) << error.toStdString();
    // Drops the booking from the record.
    nsh2.messages();
    // The stand-in cannot answer a stream's piece; the test does, as the
    // module's thread would.
    QVariantMap answer = accepted;
    // Queued before the piece is sent, so the wait of 0 ms that follows the sending finds it. The
    // request takes the map by move, hence the copy.
    request->addResult(std::move(answer));
    ASSERT_TRUE(request->waitAttachBodyChunk(QByteArray("first"), 0, error)) << error.toStdString();
    const QList<QVariantMap> sent = callInputs(mid::SendBodyPiece);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(ekmtest::describe(sent.first()),
              QStringList({"chunk (QByteArray): first", "connection_index (qulonglong): 1", "stream_id (int): 11"}));

    // Here the call itself is refused. The wait fails with that text, although no answer is ever
    // queued for the second piece.
    nsh2.scriptCommand(mid::SendBodyPiece, {{key::rc(), -6}, {key::error(), "stream 11 is not open"}});
    EXPECT_FALSE(request->waitAttachBodyChunk(QByteArray("second"), 10000, error));
    EXPECT_EQ(error, "stream 11 is not open");
}

// The error fails the wait that handles it, unless what came before it gave
// that wait its answer: then it fails the next one, as it would had the
// answers come one at a time. What came behind it is lost.
TEST_F(ScriptedStorageIT, AnErrorFailsTheWaitItBelongsToAndDropsTheAnswersBehindIt)
{
    {
        const std::shared_ptr<CoreNetworkedStorageRequest> request =
            opened({failed(-5, "disk gone"), ack(2, 0), piece(0, "lost")});
        QString error;
        // The error stands first in the queue, so this wait meets it before the acknowledgement
        // and fails.
        EXPECT_FALSE(request->waitInitiateRequest(0, error));
        EXPECT_EQ(error, "disk gone");
    }
    const std::shared_ptr<CoreNetworkedStorageRequest> request =
        opened({ack(2, 0), failed(-5, "disk gone"), piece(0, "lost")});
    QString error;
    // The acknowledgement came first and answers this wait; the error behind it is kept for the
    // next one.
    EXPECT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
    int status = 0;
    QVariantMap headers;
    EXPECT_FALSE(request->waitCompleteRequest(0, status, headers, error));
    EXPECT_EQ(error, "disk gone");
    // Reported without sending the completion.
    EXPECT_TRUE(callInputs(mid::EndRequest).isEmpty());
    QByteArray bytes;
    bool last = false;
    // The error has been reported and the piece behind it was dropped, so there is nothing left
    // and the wait runs out instead of giving "lost".
    EXPECT_FALSE(request->waitResponseChunk(0, bytes, last, error));
    EXPECT_EQ(error, "wait timeout");
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_FALSE(last);
}

// Pieces that piled up come out one a call, as the module delivered them, so
// that a reader forwarding them never sends more than a piece at once.
TEST_F(ScriptedStorageIT, BodyPiecesAreHandedOutOneACallAndRcZeroMarksTheLast)
{
    // A piece with rc 1 has more behind it, one with rc 0 is the last. Empty pieces are not handed
    // out on their own: "ab", "cd" and an empty last piece take two calls, giving "ab" with last
    // false, then "cd" with last true. A body of one empty last piece still takes one call.
    const struct
    {
        QVariantList pieces;
        QList<QByteArray> taken;
        bool last;
    } cases[] = {
        {{piece(0, QByteArray())}, {QByteArray()}, true},
        {{piece(1, "abc")}, {"abc"}, false},
        {{piece(1, "ab"), piece(1, "cd"), piece(0, QByteArray())}, {"ab", "cd"}, true},
        {{piece(1, "ab"), piece(1, QByteArray()), piece(0, "cd")}, {"ab", "cd"}, true},
    };
    for (const auto& c : cases) {
        const std::shared_ptr<CoreNetworkedStorageRequest> request = opened(QVariantList{ack(1, 0), head(200)} + c.pieces);
        QString error;
        ASSERT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
        for (qsizetype i = 0; i < c.taken.size(); ++i) {
            SCOPED_TRACE(c.taken.at(i).constData());
            QByteArray bytes;
            // Starts as true, so that the call has to clear it for a piece that is not the last.
            bool last = true;
            ASSERT_TRUE(request->waitResponseChunk(0, bytes, last, error)) << error.toStdString();
            EXPECT_EQ(bytes, c.taken.at(i));
            // Only the final piece of a finished body carries the mark; for "abc" with rc 1 it
            // stays false, since more could follow.
            EXPECT_EQ(last, c.last && i + 1 == c.taken.size());
        }
        // Nothing is handed out twice.
        QByteArray bytes;
        bool last = false;
        // After the last piece a further call succeeds again with no bytes and the mark set, so a
        // reader that asks once too often does not hang. An unfinished body makes the call wait,
        // and 0 ms run out.
        if (c.last) {
            EXPECT_TRUE(request->waitResponseChunk(0, bytes, last, error));
            EXPECT_TRUE(bytes.isEmpty());
            EXPECT_TRUE(last);
        } else {
            EXPECT_FALSE(request->waitResponseChunk(0, bytes, last, error));
        }
    }
}

// However the answers were batched, what came before the error reaches the
// reader, then the error itself, without a wait.
TEST_F(ScriptedStorageIT, PiecesBeforeAnErrorAreHandedOutAndThenTheError)
{
    const std::shared_ptr<CoreNetworkedStorageRequest> request =
        opened({ack(1, 0), head(200), piece(1, "one"), piece(1, "two"), failed(-3, "torn"), piece(0, "lost")});
    QString error;
    ASSERT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
    // The error is queued right behind "two", yet that piece is handed out as a success and is not
    // marked as the last.
    for (const char* expected : {"one", "two"}) {
        QByteArray bytes;
        bool last = true;
        ASSERT_TRUE(request->waitResponseChunk(0, bytes, last, error)) << error.toStdString();
        EXPECT_EQ(bytes, expected);
        EXPECT_FALSE(last);
    }
    QByteArray bytes;
    bool last = true;
    // A wait would run out at once and answer "wait timeout" instead.
    EXPECT_FALSE(request->waitResponseChunk(0, bytes, last, error));
    EXPECT_EQ(error, "torn");
    EXPECT_TRUE(bytes.isEmpty());
    // Reported once: the next call waits again.
    EXPECT_FALSE(request->waitResponseChunk(0, bytes, last, error));
    EXPECT_EQ(error, "wait timeout");
}

TEST_F(ScriptedStorageIT, AMissingAcknowledgementTimesOutAndCancelsStreamMinusOne)
{
    // The second case refuses the cancel too. That changes only the log: the caller still gets
    // "wait timeout", not the text of the refusal.
    const struct
    {
        QVariantMap cancelAnswer;
        int warnings;
    } cases[] = {
        {{{key::rc(), 0}}, 0},
        {{{key::rc(), -6}, {key::error(), "Stream -1 of connection 0 is not open"}}, 1},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the lines of one are not counted in the next.
        testsupport::LogCapture log;
        nsh2.scriptCommand(mid::EndRequest, c.cancelAnswer);
        // The stream has no answers at all, so the acknowledgement never comes.
        const std::shared_ptr<CoreNetworkedStorageRequest> request = opened({});
        QString error;
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_FALSE(request->waitInitiateRequest(100, error));
        // Shows that the wait really used its time and did not fail early for another reason.
        EXPECT_GE(elapsed.elapsed(), 100);
        EXPECT_EQ(error, "wait timeout");
        const QList<QVariantMap> cancels = callInputs(mid::EndRequest);
        ASSERT_EQ(cancels.size(), 1);
        // Without an acknowledgement the request knows no numbers yet and cancels with its
        // starting values, connection 0 and stream -1.
        EXPECT_EQ(ekmtest::describe(cancels.first()),
                  QStringList({"cancel (bool): true", "connection_index (qulonglong): 0", "stream_id (int): -1"}));
        const QList<QString> lines = log.linesWithId(5111);
        ASSERT_EQ(lines.size(), c.warnings);
        if (c.warnings) {
            EXPECT_TRUE(lines.first().contains("WARNING")) << lines.first().toStdString();
            EXPECT_TRUE(lines.first().contains("core.workflow")) << lines.first().toStdString();
            EXPECT_TRUE(lines.first().contains("Failed to cancel request when this request timeout"));
            EXPECT_TRUE(lines.first().contains("Stream -1 of connection 0 is not open"));
        }
    }
}

TEST_F(ScriptedStorageIT, AFirstAnswerThatIsNoAcknowledgementLeavesTheStreamUnknown)
{
    // The first wait accepts any answer that is not an error, but only an acknowledgement carries
    // the stream's numbers. The cancel therefore still goes out for stream -1.
    const std::shared_ptr<CoreNetworkedStorageRequest> request = opened({head(204)});
    QString error;
    ASSERT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
    ASSERT_TRUE(request->cancelRequest(error));
    const QList<QVariantMap> cancels = callInputs(mid::EndRequest);
    ASSERT_EQ(cancels.size(), 1);
    EXPECT_EQ(cancels.first().value(key::streamId()).toInt(), -1);
}

TEST_F(ScriptedStorageIT, AnRcOf65535ReadsAsMinusOneAndPutsTheRequestInError)
{
    // 65535 has all 16 bits set, which as a signed 16-bit number is 65535 - 65536 = -1. Read as a
    // plain int it would be positive and pass for a piece with more to follow.
    const std::shared_ptr<CoreNetworkedStorageRequest> request =
        opened({ack(1, 0), QVariantMap{{key::rc(), 65535}, {key::mid(), mid::ResponsePiece}, {key::error(), "wrapped"}}});
    QString error;
    // The acknowledgement came before the error and answers this wait; the wrapped rc fails the
    // next one.
    EXPECT_TRUE(request->waitInitiateRequest(0, error)) << error.toStdString();
    QByteArray bytes;
    bool last = false;
    EXPECT_FALSE(request->waitResponseChunk(0, bytes, last, error));
    EXPECT_EQ(error, "wrapped");
}

} // namespace corenetworkedstorage_it
