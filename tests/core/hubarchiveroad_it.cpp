// An archive in a hub deployment (coretest::HubRoadFixture): delivered to
// one instance under a rule that extracts on several nodes, its members go
// to network storage and the broker and are scanned where the broker sends
// them, while the archive's run waits for the shared cache to count them
// all and keeps the one verdict of the archive; under a rule that does not,
// the instance extracts and scans them itself.

#include "archiveroadfixture.h"
#include "hubroadfixture.h"

#include "common/extension/mqrbwire.h"
#include "common/foundation/util/verdict.h"
#include "support/samplefiles.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace hubarchiveroad_it {

namespace {

using tesk::Verdict;
using tesk::core::ScanRequest;

const QString DISTRIBUTED_RULE = QStringLiteral("distributed");
const QString LOCAL_RULE = QStringLiteral("local");
const QString LINKS_ASIDE_RULE = QStringLiteral("distributed, links aside");
constexpr quint64 DISTRIBUTED_RULE_ID = 1;
constexpr quint64 LOCAL_RULE_ID = 2;
constexpr quint64 LINKS_ASIDE_RULE_ID = 3;

class HubArchiveRoadCshrdMqrbIT : public coretest::HubRoadFixture
{
protected:
    QVariantMap policy() const override
    {
        return coretest::archiveRoadPolicy(
            {coretest::archiveRoadRule(int(DISTRIBUTED_RULE_ID), DISTRIBUTED_RULE,
                                       {{"process_info.distributed_archive", true}}),
             coretest::archiveRoadRule(int(LOCAL_RULE_ID), LOCAL_RULE),
             coretest::archiveRoadRule(int(LINKS_ASIDE_RULE_ID), LINKS_ASIDE_RULE,
                                       {{"process_info.distributed_archive", true},
                                        {"process_info.skip_processing_fast_symlink", true}})});
    }

    // Stops the deliveries of the broker to the instance; its bookings stay,
    // so a delivery under way is still handled and settled.
    static void stopConsuming(coretest::ScanHarness& instance)
    {
        namespace mqrb = tesk::mqrb;
        QVariantMap answer;
        instance.modules->invoke({{mqrb::key::module(), mqrb::moduleName()},
                                  {mqrb::key::mid(), mqrb::mid::StopConsuming},
                                  {mqrb::key::input(), QVariantMap()}},
                                 answer);
        EXPECT_GE(answer.value(mqrb::key::rc()).toInt(), 0) << answer.value(mqrb::key::error()).toString().toStdString();
    }

    // A zip of three files: a clean text, the EICAR string built now, and a
    // few mebibytes of noise, whose transfer and scan keep the archive's
    // own run busy for a while before it extracts.
    QByteArray threeFiles()
    {
        QByteArray noise(4 * 1048576, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        QList<testsupport::ArchiveEntry> entries;
        for (const auto& [name, data] : {std::pair<const char*, QByteArray>{"notes.txt", "nothing to see here\n"},
                                         {"eicar.com", testsupport::eicar()},
                                         {"noise.bin", noise}}) {
            testsupport::ArchiveEntry entry;
            entry.name = QString::fromLatin1(name);
            entry.data = data;
            entries.append(entry);
        }
        return testsupport::writtenArchive(folder.filePath(QStringLiteral("three.zip")), entries);
    }

    // Whether the instance's run has taken the request over.
    static bool takenBy(coretest::ScanHarness& instance, const QString& dataId)
    {
        const std::unique_ptr<ScanRequest> request = instance.scanDb->queryScanRequest(dataId);
        return request && request->instanceId == qint16(instance.scanDb->getInstanceId());
    }

    // The archive's members by name once as many as given have ended, read
    // from the table rather than the archive's links that the listing checks
    // (expectListed): every party's start emptied the scan tables, so the
    // rows other than the archive's are its members'.
    QMap<QString, std::shared_ptr<ScanRequest>> members(coretest::ScanHarness& instance, const QString& archive,
                                                        int count = 3)
    {
        QMap<QString, std::shared_ptr<ScanRequest>> byName;
        const bool ended = testsupport::spinUntil(
            [&] {
                byName.clear();
                const QString ids = testsupport::runSql(
                    instance.setup,
                    QStringLiteral("SELECT string_agg(data_id, ' ') FROM scan.file WHERE data_id <> '%1'").arg(archive));
                for (const QString& id : ids.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                    const std::shared_ptr<ScanRequest> stored = instance.scanDb->queryScanRequest(id);
                    if (stored && stored->duration >= 0 && stored->parentDataId == archive)
                        byName.insert(stored->displayName, stored);
                }
                return byName.size() >= count;
            },
            WAIT_MS, 20);
        EXPECT_TRUE(ended) << QStringList(byName.keys()).join(QLatin1Char(' ')).toStdString();
        return byName;
    }

    // The archive ended "Infected" and blocked after its three members, the
    // EICAR member infected and the others clean.
    void expectInfectedArchive(const ScanRequest& archive, const QMap<QString, std::shared_ptr<ScanRequest>>& byName)
    {
        EXPECT_EQ(archive.verdict, Verdict::Infected);
        EXPECT_TRUE(archive.blocked);
        EXPECT_EQ(archive.totalExtractedNum, 3u);
        ASSERT_EQ(byName.keys(), (QStringList{"eicar.com", "noise.bin", "notes.txt"}));
        EXPECT_EQ(byName.value("eicar.com")->verdict, Verdict::Infected);
        EXPECT_EQ(byName.value("notes.txt")->verdict, Verdict::NoThreatDetected);
        EXPECT_EQ(byName.value("noise.bin")->verdict, Verdict::NoThreatDetected);
    }

    // The archive's child listing, asked of either instance, holds every
    // member where it was scanned.
    void expectListed(const QString& archive, const QMap<QString, std::shared_ptr<ScanRequest>>& byName)
    {
        QStringList expected;
        for (const auto& member : byName)
            expected.append(member->dataId);
        expected.sort();
        for (coretest::ScanHarness* instance : {&a, &b}) {
            QStringList listed;
            for (const auto& child : instance->scanDb->queryExtracted(archive, 0, 10)) {
                listed.append(child->dataId);
                EXPECT_EQ(child->parentDataId, archive);
            }
            listed.sort();
            EXPECT_EQ(listed, expected) << "asked of instance " << instance->scanDb->getInstanceId();
        }
    }

    // Nothing is left behind: no stored copy, no instance's local copy of
    // one, no file in either engine kernel.
    void expectNothingLeft()
    {
        EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS))
            << storedFiles().join(' ').toStdString();
        for (coretest::ScanHarness* instance : {&a, &b}) {
            EXPECT_TRUE(testsupport::spinUntil([&] { return instance->kernelFiles().isEmpty(); }, WAIT_MS))
                << instance->kernelFiles().join(' ').toStdString();
            EXPECT_TRUE(
                QDir(instance->networkStorage->getNasFolderPath()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        }
    }

    QTemporaryDir folder;
};

TEST_F(HubArchiveRoadCshrdMqrbIT, AnArchiveExtractedOnSeveralNodesWaitsForEveryMemberAndKeepsOneVerdict)
{
    ASSERT_TRUE(folder.isValid());
    const QString dataId = newDataId();
    submit(dataId, hub.putOnStorage(threeFiles()), QStringLiteral("three.zip"), QString(), DISTRIBUTED_RULE,
           DISTRIBUTED_RULE_ID, true);
    // The instance whose run took the archive takes no more messages, so
    // the members its run sends are scanned on the other.
    coretest::ScanHarness* first = nullptr;
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            for (coretest::ScanHarness* instance : {&a, &b}) {
                if (!first && takenBy(*instance, dataId))
                    first = instance;
            }
            return first != nullptr;
        },
        WAIT_MS, 1));
    stopConsuming(*first);
    coretest::ScanHarness* other = first == &a ? &b : &a;

    const std::unique_ptr<ScanRequest> archive = first->finishedRequest(dataId, WAIT_MS);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(runner(*archive), first);
    const auto byName = members(*first, dataId);
    expectInfectedArchive(*archive, byName);
    ASSERT_TRUE(byName.contains("eicar.com"));
    // The worst member is the one the shared cache names.
    EXPECT_EQ(archive->worstRequestId, byName.value("eicar.com")->requestId);
    for (const auto& member : byName)
        EXPECT_EQ(runner(*member), other) << member->displayName.toStdString();
    expectListed(dataId, byName);

    // The archive and its three members, each settled once.
    EXPECT_TRUE(logged(ACKNOWLEDGED, 4));
    expectNothingLeft();
    EXPECT_EQ(log.countId(ACKNOWLEDGED), 4);
    EXPECT_EQ(log.countId(REJECTED), 0);
    // The other instance reads the verdict the first kept.
    const std::unique_ptr<ScanRequest> seen = other->scanDb->queryScanRequest(dataId);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->verdict, Verdict::Infected);
}

TEST_F(HubArchiveRoadCshrdMqrbIT, UnderARuleThatExtractsLocallyTheInstanceScansTheMembersItselfToTheSameVerdict)
{
    ASSERT_TRUE(folder.isValid());
    const QString dataId = newDataId();
    submit(dataId, hub.putOnStorage(threeFiles()), QStringLiteral("three.zip"), QString(), LOCAL_RULE, LOCAL_RULE_ID,
           true);

    ASSERT_TRUE(logged(ACKNOWLEDGED, 1));
    std::unique_ptr<ScanRequest> archive = a.finishedRequest(dataId, WAIT_MS);
    ASSERT_NE(archive, nullptr);
    coretest::ScanHarness* ran = runner(*archive);
    ASSERT_NE(ran, nullptr);
    const auto byName = members(*ran, dataId);
    expectInfectedArchive(*archive, byName);
    for (const auto& member : byName)
        EXPECT_EQ(runner(*member), ran) << member->displayName.toStdString();

    expectNothingLeft();
    // Only the archive went through the broker.
    EXPECT_EQ(log.countId(ACKNOWLEDGED), 1);
    EXPECT_EQ(log.countId(REJECTED), 0);
}

// A folder and a link end on the instance that extracted them, the link
// set aside or sent to the broker as the rule says, and hand their records
// over as a member scanned elsewhere does: the archive counts all three and
// ends.
TEST_F(HubArchiveRoadCshrdMqrbIT, AFolderAndALinkOfAnArchiveExtractedOnSeveralNodesAreCountedAndTheArchiveEnds)
{
    ASSERT_TRUE(folder.isValid());
    testsupport::ArchiveEntry folderEntry;
    folderEntry.name = QStringLiteral("folder/");
    folderEntry.directory = true;
    testsupport::ArchiveEntry fileEntry;
    fileEntry.name = QStringLiteral("folder/notes.txt");
    fileEntry.data = "nothing to see here\n";
    testsupport::ArchiveEntry linkEntry;
    linkEntry.name = QStringLiteral("shortcut");
    linkEntry.target = QStringLiteral("folder/notes.txt");
    const QByteArray zip =
        testsupport::writtenArchive(folder.filePath(QStringLiteral("tree.zip")), {folderEntry, fileEntry, linkEntry});
    int acknowledged = 0;
    for (const auto& [rule, ruleId, sent] :
         {std::tuple<const QString&, quint64, int>{DISTRIBUTED_RULE, DISTRIBUTED_RULE_ID, 2},
          std::tuple<const QString&, quint64, int>{LINKS_ASIDE_RULE, LINKS_ASIDE_RULE_ID, 1}}) {
        SCOPED_TRACE(rule.toStdString());
        const QString dataId = newDataId();
        submit(dataId, hub.putOnStorage(zip), QStringLiteral("tree.zip"), QString(), rule, ruleId, true);
        // One database for all: either instance reads every member.
        const auto byName = members(a, dataId);
        ASSERT_EQ(byName.size(), 3);
        expectListed(dataId, byName);
        const std::unique_ptr<ScanRequest> archive = a.finishedRequest(dataId, WAIT_MS);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->verdict, Verdict::NoThreatDetected);
        EXPECT_FALSE(archive->blocked);
        EXPECT_EQ(archive->totalExtractedNum, 3u);
        // The archive and the members that went through the broker.
        acknowledged += 1 + sent;
        EXPECT_TRUE(logged(ACKNOWLEDGED, acknowledged));
        expectNothingLeft();
        EXPECT_EQ(log.countId(ACKNOWLEDGED), acknowledged);
    }
    EXPECT_EQ(log.countId(REJECTED), 0);
}

} // namespace

} // namespace hubarchiveroad_it
