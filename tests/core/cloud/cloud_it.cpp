// The cloud sending service with the real quarantine store and cloud request
// store, and an event handler of the test's making that answers when told.
#include "cloudtestaccess.h"

#include "core/cloud/cloud.h"
#include "core/cloud/clouddb.h"

#include "core/coreconstants.h"
#include "core/storage/quarantineservicefixture.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/teskevent.h"
#include "support/eventloopwait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutex>

#include <gtest/gtest.h>

namespace cloud_it {

using tesk::TESKEvent;
using tesk::core::Cloud;
using tesk::core::CloudTestAccess;

// Records every event and holds its reply until released.
class HeldAnswers : public QObject
{
public:
    void customEvent(QEvent* event) override
    {
        // Qt delivers posted events on the receiver's thread, here the answer thread, while the
        // tests read the list from their own; hence the mutex.
        if (event->type() != TESKEvent::TYPE)
            return;
        const auto* posted = static_cast<const TESKEvent*>(event);
        const QMutexLocker lock(&mutex);
        // Kept as a copy, because Qt deletes a posted event once it has been handled.
        received.append(*posted);
    }

    QList<TESKEvent> events()
    {
        const QMutexLocker lock(&mutex);
        return received;
    }

    // Answers the nth event received, as the event handler does.
    void answer(qsizetype n)
    {
        // The nth event must have arrived already, so tests call received() before they answer.
        const TESKEvent posted = events().at(n);
        // The reply goes to the object and under the name the event itself gives, with the data it
        // came with. postEvent takes ownership of the new event and may be called from any thread.
        QCoreApplication::postEvent(posted.replyTo, new TESKEvent(posted.replyEvent, posted.data));
    }

    QMutex mutex;
    QList<TESKEvent> received;
};

// Runs the cloud service over the real stores, with the event handler on a thread of its own.
// Tests start a cycle by hand and then decide when each reply is sent.
class CloudIT : public testsupport::QuarantineServiceIT
{
protected:
    static void SetUpTestSuite() { startSuite("cloud_it"); }

    void SetUp() override
    {
        QuarantineServiceIT::SetUp();
        // Requests left by an earlier test would influence which files may be sent again.
        sql(QStringLiteral("DELETE FROM cloud.request"));
        start();
        cloudDb.init(manager);
        answers.moveToThread(&answerThread);
        answerThread.start();
        cloud = std::make_unique<Cloud>(&answers, &cloudDb, quarantine.get());
        // These links tell the service of inserted and finished requests, upon which it moves
        // files out of or back into the waiting cache. The slots run on the service's thread, so
        // tests let that thread catch up before they look.
        QObject::connect(&cloudDb, &tesk::core::CloudDb::insertCloudRequest_signal, cloud.get(),
                         &Cloud::insertCloudRequest_slot);
        QObject::connect(&cloudDb, &tesk::core::CloudDb::finishCloudRequest_signal, cloud.get(),
                         &Cloud::finishCloudRequest_slot);
        cloud->start();
    }

    void TearDown() override
    {
        // The service stops before the handler's thread it posts to, and both before the base
        // class takes down the quarantine.
        cloud->waitForeverForQuit();
        cloud.reset();
        answerThread.waitForeverForQuit();
        QuarantineServiceIT::TearDown();
    }

    // The settings, once the service thread has taken them.
    void configure(bool send, qulonglong sendFreq = 3600, qulonglong queryFreq = 3600)
    {
        // With the default intervals of 3600 seconds no timer fires during a test, so cycles come
        // only from CloudTestAccess::cycle.
        cloud->notify(tesk::core::CLOUD_CONFIGURATION_KEY,
                      {{"cloud_quarantine_files", send}, {"cloud_quarantine_send_freq", sendFreq},
                       {"cloud_query_freq", queryFreq}});
        // The empty call gets its turn after the work queued before it, so the settings are in
        // force when this returns.
        tesk::runOnOwnerThread(cloud.get(), [] {});
    }

    // Every event the service posted so far has reached the handler.
    QList<TESKEvent> received()
    {
        // The order matters: first the service finishes posting, then the handler takes what was
        // posted. The other way round, an event posted in between would be missed.
        tesk::runOnOwnerThread(cloud.get(), [] {});
        tesk::runOnOwnerThread(&answers, [] {});
        return answers.events();
    }

    QList<QString> waiting()
    {
        // Asks the quarantine's cache; a file that is being analysed is not among the answers.
        QList<QString> ids;
        quarantine->getFileIdsForUploading(ids);
        return ids;
    }

    // A quarantined file with earlier cloud requests in these states.
    void fileWithRequests(int n, const QStringList& states)
    {
        quarantineFile(testsupport::fileIdOf(n), "bytes");
        for (qsizetype i = 0; i < states.size(); ++i) {
            // File 2 with two states gets the data ids r2-0 and r2-1.
            const QString dataId = QStringLiteral("r%1-%2").arg(n).arg(i);
            // This word is no state: it leaves out the request row but still writes the link, so
            // the link leads to a request that cannot be read.
            if (states.at(i) != QLatin1String("UNREADABLE"))
                sql(QStringLiteral("INSERT INTO cloud.request (instance_id, data_id, state, file_id) VALUES (%1, '%2', '%3', '%4')")
                        .arg(OWN)
                        .arg(dataId, states.at(i), testsupport::fileIdOf(n)));
            sql(QStringLiteral("INSERT INTO quarantine.cloud_link (instance_id, file_id, process_id) VALUES (%1, '%2', '%3')")
                    .arg(OWN)
                    .arg(testsupport::fileIdOf(n), dataId));
        }
    }

    tesk::core::CloudDb cloudDb;
    HeldAnswers answers;
    testsupport::TestEventLoopThread answerThread;
    std::unique_ptr<Cloud> cloud;
};

TEST_F(CloudIT, WaitingFilesArePostedInIdOrderAndTheNextCycleWaitsForTheLastReply)
{
    // Stored as 3, 1, 2, so the order of storing differs from the expected order 1, 2, 3.
    for (const int n : {3, 1, 2})
        quarantineFile(testsupport::fileIdOf(n), "bytes");
    configure(true);
    CloudTestAccess::cycle(*cloud);
    const QList<TESKEvent> events = received();
    ASSERT_EQ(events.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events.at(i).event, tesk::EVENT_CLOUD_QUARANTINED_FILE);
        EXPECT_EQ(events.at(i).data, (QVariantMap{{"fileId", testsupport::fileIdOf(i + 1)}}));
        EXPECT_EQ(events.at(i).replyTo, cloud.get());
    }
    // Three replies are outstanding. Two answers bring the count to 1 and the timer stays off;
    // only the third brings it to 0 and starts the timer.
    EXPECT_FALSE(CloudTestAccess::sendTimerActive(*cloud));
    answers.answer(0);
    answers.answer(1);
    // The service takes the replies on its own thread, so the count has to be awaited.
    EXPECT_TRUE(testsupport::spinUntil([&] { return CloudTestAccess::pending(*cloud) == 1; }));
    EXPECT_FALSE(CloudTestAccess::sendTimerActive(*cloud));
    // A settings change while replies are pending starts nothing.
    configure(true);
    EXPECT_FALSE(CloudTestAccess::sendTimerActive(*cloud));
    answers.answer(2);
    EXPECT_TRUE(testsupport::spinUntil([&] { return CloudTestAccess::sendTimerActive(*cloud); }));
    EXPECT_EQ(CloudTestAccess::pending(*cloud), 0);
}

TEST_F(CloudIT, NothingWaitingRestartsTheSendTimerAtOnce)
{
    configure(true);
    CloudTestAccess::cycle(*cloud);
    EXPECT_TRUE(received().isEmpty());
    // Without a posted file there is no reply that could restart the timer, so the cycle must do
    // it itself or no further cycle would follow.
    EXPECT_TRUE(CloudTestAccess::sendTimerActive(*cloud));
}

TEST_F(CloudIT, WithSendingOffNothingIsPostedAndTheStoresSignalsLeaveTheCache)
{
    quarantineFile(testsupport::fileIdOf(1), "bytes");
    configure(true);
    CloudTestAccess::cycle(*cloud);
    ASSERT_EQ(received().size(), 1);
    answers.answer(0);
    configure(false);
    EXPECT_FALSE(CloudTestAccess::sendTimerActive(*cloud));
    EXPECT_TRUE(waiting().isEmpty()) << "switching off empties the cache";
    // Run by hand while sending is off, the cycle must add no event and leave the timer stopped.
    CloudTestAccess::cycle(*cloud);
    EXPECT_EQ(received().size(), 1);
    EXPECT_FALSE(CloudTestAccess::sendTimerActive(*cloud));

    // Puts the file back into the emptied cache, so that there is something an insert signal could
    // remove.
    quarantine->initCacheQuarantine({{testsupport::fileIdOf(1), 0}});
    tesk::core::CloudRequest request;
    request.dataId = QStringLiteral("r");
    request.fileId = testsupport::fileIdOf(1);
    request.state = tesk::core::CloudRequestState::UPLOADING;
    cloudDb.insertRequest(request);
    tesk::runOnOwnerThread(cloud.get(), [] {});
    // With sending on, the same signal takes the file out, as the next test shows; with sending
    // off it must stay.
    EXPECT_EQ(waiting(), QList<QString>{testsupport::fileIdOf(1)});
}

TEST_F(CloudIT, TheStoresSignalsMoveTheCacheWhileSendingIsOn)
{
    for (const int n : {1, 2})
        quarantineFile(testsupport::fileIdOf(n), "bytes");
    configure(true);
    // The cache is filled directly and no cycle runs, so the changes seen below come from the
    // signals alone.
    quarantine->initCacheQuarantine({{testsupport::fileIdOf(1), 0}, {testsupport::fileIdOf(2), 0}});
    for (const int n : {1, 2}) {
        tesk::core::CloudRequest request;
        request.dataId = QStringLiteral("r%1").arg(n);
        request.fileId = testsupport::fileIdOf(n);
        request.state = tesk::core::CloudRequestState::UPLOADING;
        cloudDb.insertRequest(request);
    }
    tesk::runOnOwnerThread(cloud.get(), [] {});
    EXPECT_TRUE(waiting().isEmpty()) << "both are being analysed";
    ASSERT_TRUE(cloudDb.finishRequest(QStringLiteral("r1"), tesk::core::CloudRequestState::FINISHED));
    ASSERT_TRUE(cloudDb.finishRequest(QStringLiteral("r2"), tesk::core::CloudRequestState::FAILED));
    tesk::runOnOwnerThread(cloud.get(), [] {});
    // A failed one waits again; a finished one has left the cache.
    EXPECT_EQ(waiting(), QList<QString>{testsupport::fileIdOf(2)});
}

TEST_F(CloudIT, AReplyOfAnotherNameIsLoggedAndChangesNothing)
{
    quarantineFile(testsupport::fileIdOf(1), "bytes");
    configure(true);
    CloudTestAccess::cycle(*cloud);
    ASSERT_EQ(received().size(), 1);
    testsupport::LogCapture capture;
    QCoreApplication::postEvent(cloud.get(), new TESKEvent(QStringLiteral("EVENT_SOMETHING_ELSE")));
    tesk::runOnOwnerThread(cloud.get(), [] {});
    EXPECT_EQ(testsupport::linesOf(capture.sync(), 3326, QStringLiteral("EVENT_SOMETHING_ELSE")).size(), 1);
    // The cycle left one reply outstanding. Had the foreign event been counted as that reply, the
    // timer would start before the real one came.
    EXPECT_EQ(CloudTestAccess::pending(*cloud), 1);
    EXPECT_FALSE(CloudTestAccess::sendTimerActive(*cloud));
}

TEST_F(CloudIT, TheRebuiltCacheTakesOnlyFilesThatMayBeSentAgain)
{
    // File 1 was never sent and file 2 failed to give a result twice, so both may go. File 3
    // failed three times, 4 is finished, 5 and 6 are under way and 7 has a request that cannot be
    // read, so none of these is posted.
    fileWithRequests(1, {});
    fileWithRequests(2, {"FAILED", "NOT_ANALYZED"});
    fileWithRequests(3, {"FAILED", "FAILED", "FAILED"});
    fileWithRequests(4, {"FAILED", "FINISHED"});
    fileWithRequests(5, {"UPLOADING"});
    fileWithRequests(6, {"ANALYZING"});
    fileWithRequests(7, {"UNREADABLE"});
    testsupport::LogCapture capture;
    configure(true);
    CloudTestAccess::cycle(*cloud);
    QStringList posted;
    for (const TESKEvent& event : received())
        posted.append(event.data.value("fileId").toString());
    EXPECT_EQ(posted, (QStringList{testsupport::fileIdOf(1), testsupport::fileIdOf(2)}));
    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 4392).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 4393).size(), 1);
    // A file one analysis finished is not among the candidates at all.
    EXPECT_EQ(testsupport::linesOf(lines, 4394).size(), 2);
    EXPECT_EQ(testsupport::linesOf(lines, 4395).size(), 4);
    EXPECT_TRUE(testsupport::linesOf(lines, 4395, testsupport::fileIdOf(4)).isEmpty());
    EXPECT_EQ(testsupport::linesOf(lines, 4396).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 4391).size(), 2);
}

TEST_F(CloudIT, IntervalsFollowTheSettingsWithinTheTimersRange)
{
    // An int holds at most 2147483647, so 2147483 seconds, 2147483000 ms, is the longest whole
    // second that fits. From 2147484 seconds on the interval is held at that value instead of
    // overflowing.
    const struct
    {
        qulonglong seconds;
        int ms;
    } cases[] = {{0, 0}, {60, 60000}, {2147483, 2147483000}, {2147484, 2147483000}, {99999999999ULL, 2147483000}};
    for (const auto& c : cases) {
        configure(true, c.seconds, c.seconds);
        EXPECT_EQ(CloudTestAccess::sendInterval(*cloud), c.ms) << c.seconds;
        EXPECT_EQ(CloudTestAccess::updateInterval(*cloud), c.ms) << c.seconds;
    }
    configure(true, 60, 60);
    // The key differs from the cloud settings' key, so the frequency of 5 in it must be ignored
    // and 60 seconds, 60000 ms, stay in force.
    cloud->notify(QStringLiteral("/admin/config/other"), {{"cloud_query_freq", 5}});
    tesk::runOnOwnerThread(cloud.get(), [] {});
    EXPECT_EQ(CloudTestAccess::updateInterval(*cloud), 60000);
}

} // namespace cloud_it
