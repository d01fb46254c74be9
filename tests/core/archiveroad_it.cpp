// Archives on the scan road as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the real database and
// engine-kernel modules, archives written at test time. After every archive
// the kernel holds none of its files and the scan queue is empty again.

#include "archiveroadfixture.h"
#include "roadcases.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace archiveroad_it {

namespace {

using coretest::archiveRoadRule;
using testsupport::ArchiveEntry;

const QByteArray CLEAN = "A plain text member of the archive road.\n";
// The password of the encrypted archive; no log line may show it.
const QByteArray PASSWORD = "Quill-Zebra-2718";

// Rules pick their archive limits by name through the "rule" header.
QVariantMap archivePolicy()
{
    // The key names the nesting limit and is shared by the rules "one level" and "no nesting",
    // which set it to 1 and 0. Settings given to a rule are its own option values; the workflow's
    // option values come from the default set in archiveRoadPolicy().
    const QString depth = QStringLiteral("archive.archive_handling.max_recursion_level");
    // The names are a contract with the tests, which send them word for word in the "rule" header.
    // Ids must stay distinct. "open" passes no settings, so it shows what the workflow's default
    // options do.
    return coretest::archiveRoadPolicy({
        archiveRoadRule(1, "open"),
        archiveRoadRule(2, "one level", {{depth, 1}}),
        archiveRoadRule(3, "no nesting", {{depth, 0}}),
        archiveRoadRule(4, "two files", {{"archive.archive_handling.max_number_files", 2}}),
        archiveRoadRule(5, "links aside", {{"process_info.skip_processing_fast_symlink", true}}),
        archiveRoadRule(6, "failures allowed", {{"archive.extract_task_failed", false}}),
        archiveRoadRule(7, "partial allowed", {{"archive.extract_task_failed.extracted_partially", false}}),
    });
}

// Adds to the shared fixture just the suite's start and stop and one helper for archives that must
// pass. Uploading, waiting, reading members and the final idle check come from the base class.
class ArchiveRoadIT : public coretest::ArchiveRoadFixture
{
protected:
    // Runs once, before the first test object exists. The base constructor binds its reference to
    // the road made here, so this step must create it even on a machine that cannot serve it. A
    // failed start is not reported here: startRoad() stores the reason and SetUp() then skips or
    // fails the test.
    static void SetUpTestSuite()
    {
        // The policy is loaded once for the whole suite. A test that needs another limit therefore
        // adds a rule to archivePolicy() and picks it by header, and does not change the policy
        // while the road runs.
        startRoad(QStringLiteral(QUILLON_MODULE_DIR), QStringLiteral("archiveroad_it"), archivePolicy());
    }
    static void TearDownTestSuite() { stopRoad(); }

    // Scans the archive under the rule and expects it allowed as "No Threat
    // Detected"; its stored request, null after a failure.
    std::unique_ptr<tesk::core::ScanRequest> allowedUnder(const QByteArray& archive, const QString& name,
                                                          const char* rule)
    {
        // scanned() returns after the scan has ended, so the row read here is the final one. If
        // the scan does not end in time it records a failure and still returns the data id, and
        // this read goes ahead.
        auto stored = request(scanned(archive, name, {QStringLiteral("rule: ") + QLatin1String(rule)}));
        EXPECT_NE(stored, nullptr);
        // The function returns a value, so the fatal ASSERT macros cannot be used in it. The check
        // above lets execution go on, hence this guard before the pointer is used; callers test
        // the result for null themselves.
        if (stored) {
            EXPECT_EQ(stored->verdict, tesk::Verdict::NoThreatDetected);
            EXPECT_FALSE(stored->blocked);
        }
        return stored;
    }
};

TEST_F(ArchiveRoadIT, AZipWithACleanFileAndTheEicarFileIsInfectedAndBlockedByThatMember)
{
    coretest::HarnessRoad client(road, READER);
    // The steps and expectations live in roadcases and talk to the road through the client object,
    // which makes its calls as the reader. What is added here is the check that the queue and the
    // kernel are empty afterwards.
    coretest::roadcases::aZipWithACleanFileAndTheEicarFileIsInfectedAndBlockedByThatMember(client);
    expectNothingLeft();
}

TEST_F(ArchiveRoadIT, AZipOfThreeFilesWithTheEicarFileIsInfectedLinksItsMembersAndRecordsItsTimes)
{
    // The third file holds the clean text twice, so the three members differ in content as well as
    // in name.
    const QString dataId = scanned(zip({{QStringLiteral("one.txt"), CLEAN},
                                        {QStringLiteral("eicar.com"), testsupport::eicar()},
                                        {QStringLiteral("three.txt"), CLEAN + CLEAN}}),
                                   QStringLiteral("three.zip"));
    const auto archive = request(dataId);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->verdict, tesk::Verdict::Infected);
    EXPECT_TRUE(archive->blocked);
    EXPECT_EQ(archive->totalExtractedNum, 3u);
    // Linked to the archive: its members are listed under it.
    const auto byName = members(dataId, 3);
    ASSERT_TRUE(byName.contains(QStringLiteral("eicar.com")));
    // The archive itself is recorded as its own worst request although eicar.com is infected too.
    // This holds for a zip the engines can read; the encrypted zip further down expects the
    // member's id instead.
    EXPECT_EQ(archive->worstRequestId, archive->requestId);
    for (const auto& member : byName) {
        SCOPED_TRACE(member->displayName.toStdString());
        EXPECT_EQ(member->verdict, member->displayName == QLatin1String("eicar.com") ? tesk::Verdict::Infected
                                                                                      : tesk::Verdict::NoThreatDetected);
    }
    // Counts the link rows directly, beside the listing that members() reads. runSql() hands the
    // value back as text, so the count is compared with the string "3".
    EXPECT_EQ(testsupport::runSql(road.setup,
                                  QStringLiteral("SELECT count(*) FROM scan.archive_link WHERE archive_request_id = %1")
                                      .arg(archive->requestId)),
              QStringLiteral("3"));
    // The times are stored as JSON in the request's extraction details, which detailsOf() reads
    // again and turns into a map. The raw text is printed on failure, so a renamed key shows at
    // once.
    const QVariantMap details = detailsOf(dataId);
    EXPECT_TRUE(details.contains(QStringLiteral("extraction_time"))) << archive->extractionDetails.toStdString();
    EXPECT_GE(details.value(QStringLiteral("wait_child_files_time")).toLongLong(), 0)
        << archive->extractionDetails.toStdString();
    expectNothingLeft();
}

TEST_F(ArchiveRoadIT, AZipInAZipIsWalkedTwoLevelsDeepEachLevelLinkedToItsParent)
{
    // Nested archives are built from the inside out, since the inner zip's bytes are the content
    // of an entry in the outer one.
    const QByteArray inner = zip({{QStringLiteral("inner.txt"), CLEAN}});
    const QString dataId =
        scanned(zip({{QStringLiteral("inner.zip"), inner}, {QStringLiteral("outer.txt"), CLEAN}}),
                QStringLiteral("outer.zip"));
    const auto outer = request(dataId);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->verdict, tesk::Verdict::NoThreatDetected);
    EXPECT_FALSE(outer->blocked);
    // Its own two members and the one its member holds.
    EXPECT_EQ(outer->totalExtractedNum, 3u);

    // The listing holds direct members: inner.zip and outer.txt give two, while the total above
    // also counts inner.txt and gives three. To reach the next level the test lists again under
    // the data id of inner.zip.
    const auto level1 = members(dataId, 2);
    ASSERT_TRUE(level1.contains(QStringLiteral("inner.zip")));
    const QString innerId = level1.value(QStringLiteral("inner.zip"))->dataId;
    const auto level2 = members(innerId, 1);
    ASSERT_TRUE(level2.contains(QStringLiteral("inner.txt")));
    EXPECT_EQ(level2.value(QStringLiteral("inner.txt"))->verdict, tesk::Verdict::NoThreatDetected);
    EXPECT_EQ(request(innerId)->totalExtractedNum, 1u);
    expectNothingLeft();
}

TEST_F(ArchiveRoadIT, AFolderAndALinkInAZipAreMembersThatAllowTheArchive)
{
    // What an entry becomes depends on the fields set: the directory flag makes a folder, a target
    // makes a link, and data alone makes a plain file.
    ArchiveEntry folderEntry;
    folderEntry.name = QStringLiteral("folder/");
    folderEntry.directory = true;
    ArchiveEntry fileEntry;
    fileEntry.name = QStringLiteral("folder/notes.txt");
    fileEntry.data = CLEAN;
    ArchiveEntry linkEntry;
    linkEntry.name = QStringLiteral("shortcut");
    linkEntry.target = QStringLiteral("folder/notes.txt");
    const QByteArray archive = zipOf({folderEntry, fileEntry, linkEntry});
    struct Case
    {
        const char* rule;
        // A link aside is not scanned: it has no engine result.
        int linkResults;
    };
    // The same bytes are scanned under both rules. The count of three members stays the same; what
    // changes is the number of engine results for the link, one under "open" and none under "links
    // aside".
    for (const Case& c : {Case{"open", 1}, Case{"links aside", 0}}) {
        SCOPED_TRACE(c.rule);
        const auto stored = allowedUnder(archive, QStringLiteral("tree.zip"), c.rule);
        ASSERT_NE(stored, nullptr);
        const auto byName = members(stored->dataId, 3);
        ASSERT_TRUE(byName.contains(QStringLiteral("shortcut")));
        EXPECT_EQ(byName.value(QStringLiteral("folder/notes.txt"))->verdict, tesk::Verdict::NoThreatDetected);
        const auto link = byName.value(QStringLiteral("shortcut"));
        EXPECT_EQ(road.scanDb->queryScanResults(link->dataId, link->requestId, road.scanDb->getInstanceId(), false)
                      .size(),
                  c.linkResults);
        expectNothingLeft();
    }
}

// Looks at the stored rows and not just at the archive's verdict: a folder or link that the scan
// passes over must still end with a verdict, a blocked flag and a duration.
TEST_F(ArchiveRoadIT, EveryMemberOfAFinishedArchiveWithFoldersAndLinksHasAFinalRecord)
{
    const auto folder = [](const char* name) {
        ArchiveEntry entry;
        entry.name = QLatin1String(name);
        entry.directory = true;
        return entry;
    };
    const auto link = [](const char* name, const char* target) {
        ArchiveEntry entry;
        entry.name = QLatin1String(name);
        entry.target = QLatin1String(target);
        return entry;
    };
    ArchiveEntry file;
    file.name = QStringLiteral("docs/notes.txt");
    file.data = CLEAN;
    // Five entries: a folder with content, an empty folder, a file, a link to the file and a link
    // to a folder. The order written does not matter to the expected text, which the query sorts
    // by name.
    const QByteArray archive = zipOf({folder("docs/"), folder("docs/empty/"), file, link("to-notes", "docs/notes.txt"),
                                      link("to-docs", "docs")});
    struct Case
    {
        const char* rule;
        // Each member as stored: name=verdict/blocked/finished, by name.
        const char* members;
    };
    // A folder holds no content of its own; a link set aside is not scanned.
    const Case cases[] = {
        {"open", "docs/=0/f/t docs/empty/=0/f/t docs/notes.txt=0/f/t to-docs=0/f/t to-notes=0/f/t"},
        {"links aside", "docs/=0/f/t docs/empty/=0/f/t docs/notes.txt=0/f/t to-docs=1014/f/t to-notes=1014/f/t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const auto stored = allowedUnder(archive, QStringLiteral("folders.zip"), c.rule);
        ASSERT_NE(stored, nullptr);
        // Called for its wait and its count check; the map it returns is not needed. The query
        // below reads once without waiting, so the five links have to be in place first.
        members(stored->dataId, 5);
        // Joins the members into one line. The casts through text to char keep the first letter of
        // a boolean, so false becomes f. A null duration counts as -1, so the last letter is t
        // just when a duration of zero or more is stored: notes.txt with verdict 0, not blocked
        // and finished reads docs/notes.txt=0/f/t.
        EXPECT_EQ(testsupport::runSql(
                      road.setup,
                      QStringLiteral("SELECT string_agg(f.display_name || '=' || f.verdict || '/' || f.blocked::text::char "
                                     "|| '/' || (coalesce(f.duration, -1) >= 0)::text::char, ' ' "
                                     "ORDER BY f.display_name) FROM scan.file f JOIN scan.archive_link l "
                                     "USING (instance_id, request_id) WHERE l.archive_request_id = %1")
                          .arg(stored->requestId)),
                  QString::fromLatin1(c.members));
        expectNothingLeft();
    }
}

TEST_F(ArchiveRoadIT, AnArchiveNestedPastTheRulesLevelIsNotExtractedAndBlocksTheArchivesAroundIt)
{
    const QByteArray innermost = zip({{QStringLiteral("deepest.txt"), CLEAN}});
    const QByteArray middle = zip({{QStringLiteral("innermost.zip"), innermost}});
    const QByteArray outer = zip({{QStringLiteral("middle.zip"), middle}});
    // Indexed by depth: entry 0 is the archive found inside outer.zip, entry 1 the one found
    // inside middle.zip. No case may extract more archives than this list has names.
    const QStringList nested{QStringLiteral("middle.zip"), QStringLiteral("innermost.zip")};
    struct Case
    {
        const char* rule;
        // The archives extracted, from the outermost in; the member of the
        // last one is past the limit.
        int extracted;
    };
    // A limit of n lets n + 1 archives be opened, counting the uploaded one. With limit 1,
    // outer.zip and middle.zip are extracted and innermost.zip is not; with limit 0 just outer.zip
    // is.
    for (const Case& c : {Case{"one level", 2}, Case{"no nesting", 1}}) {
        SCOPED_TRACE(c.rule);
        const QString dataId =
            scanned(outer, QStringLiteral("outer.zip"), {QStringLiteral("rule: ") + QLatin1String(c.rule)});
        const auto archive = request(dataId);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->verdict, tesk::Verdict::ExceededArchiveDepth);
        EXPECT_TRUE(archive->blocked);

        // Every archive on the way down carries the limit's verdict.
        QString current = dataId;
        // Each turn steps into the archive it has just checked. For "one level" the first turn
        // finds middle.zip and the second innermost.zip, so current ends on the first archive that
        // must have no members.
        for (int level = 0; level < c.extracted; ++level) {
            const auto inside = members(current, 1);
            ASSERT_TRUE(inside.contains(nested.at(level)));
            EXPECT_EQ(inside.value(nested.at(level))->verdict, tesk::Verdict::ExceededArchiveDepth);
            EXPECT_TRUE(inside.value(nested.at(level))->blocked);
            current = inside.value(nested.at(level))->dataId;
        }
        // The archive past the limit keeps its members unextracted.
        EXPECT_EQ(road.scanDb->queryExtracted(current, 0, 10).size(), 0);
        expectNothingLeft();
    }
}

TEST_F(ArchiveRoadIT, ArchivesNestedOneLevelPastTheDefaultAreExtractedDownToItWithoutHittingTheNestingBound)
{
    // Level k holds its own member and, down to level 6, the archive of level k + 1.
    constexpr int PAST_DEFAULT = 6;
    // Starts with the innermost archive, level 6, which holds a single text file. The loop then
    // wraps it from level 5 down to level 0, so the upload consists of seven archives, one inside
    // the other.
    QByteArray nested = zip({{QStringLiteral("member-%1.txt").arg(PAST_DEFAULT), CLEAN}});
    for (int level = PAST_DEFAULT - 1; level >= 0; --level)
        nested = zip({{QStringLiteral("member-%1.txt").arg(level), CLEAN},
                      {QStringLiteral("level-%1.zip").arg(level + 1), nested}});
    // No rule header is sent, because the test is about the default nesting limit.
    const QString dataId = scanned(nested, QStringLiteral("level-0.zip"));
    const auto root = request(dataId);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->verdict, tesk::Verdict::ExceededArchiveDepth);
    EXPECT_TRUE(root->blocked);

    QString current = dataId;
    // Covers levels 0 to 5, which must have been extracted with two members apiece. After the last
    // turn current is level-6.zip, the first archive past the default, and its listing must be
    // empty.
    for (int level = 0; level < PAST_DEFAULT; ++level) {
        SCOPED_TRACE(level);
        const auto inside = members(current, 2);
        const QString member = QStringLiteral("member-%1.txt").arg(level);
        const QString next = QStringLiteral("level-%1.zip").arg(level + 1);
        ASSERT_TRUE(inside.contains(member) && inside.contains(next));
        // The limit's verdict travels up through the archives around the one left closed, but not
        // sideways: a text file next to them keeps its own clean verdict.
        EXPECT_EQ(inside.value(member)->verdict, tesk::Verdict::NoThreatDetected);
        EXPECT_EQ(inside.value(next)->verdict, tesk::Verdict::ExceededArchiveDepth);
        current = inside.value(next)->dataId;
    }
    EXPECT_EQ(road.scanDb->queryExtracted(current, 0, 10).size(), 0);
    // The depth limit of the archive options has to stop the descent before the separate bound on
    // nested child workflows does. Both would end the scan, so the log is what tells them apart.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(QLatin1String("Child workflow nesting too deep"))) << line.toStdString();
    expectNothingLeft();
}

TEST_F(ArchiveRoadIT, AZipOfMoreFilesThanTheRuleAllowsStopsAtTheLimit)
{
    QList<std::pair<QString, QByteArray>> five;
    for (int n = 1; n <= 5; ++n)
        five.append({QStringLiteral("file-%1.txt").arg(n), CLEAN});
    const QString dataId = scanned(zip(five), QStringLiteral("five.zip"), {QStringLiteral("rule: two files")});
    const auto archive = request(dataId);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->verdict, tesk::Verdict::ExceededArchiveFileNumber);
    EXPECT_TRUE(archive->blocked);
    // An upper bound, not an exact count. The query asks for up to ten rows, so a third, fourth or
    // fifth member would show up here.
    EXPECT_LE(road.scanDb->queryExtracted(dataId, 0, 10).size(), 2);
    expectNothingLeft();
}

// The entry limit stops an archive at the first entry past it, and no
// upload keeps an engine worker past its deadline: while four zips of
// 100,000 entries each are scanned by the four engine workers, a small file
// posted beside them gets its verdict (the time it took is recorded), and
// each zip ends at the rule's limit of 200 members.
TEST_F(ArchiveRoadIT, ZipsOfAHundredThousandEntriesStopAtTheEntryLimitBesideASmallFile)
{
    constexpr int ZIPS = 4;
    constexpr int ENTRIES = 100000;
    QStringList zipIds;
    // Uploads with posted(), which does not wait for the scan, so that the four zips are under way
    // together. scanned() would run them one after another and leave nothing for the small file to
    // compete with.
    for (int z = 0; z < ZIPS; ++z) {
        QList<ArchiveEntry> entries;
        entries.reserve(ENTRIES);
        // The entries have no content and no link target, which keeps the upload small for its
        // number of entries. Names carry the zip's number, as in 2-99999, and so differ between
        // the zips.
        for (int i = 0; i < ENTRIES; ++i)
            entries.append({QStringLiteral("%1-%2").arg(z).arg(i), {}, {}});
        zipIds << posted(zipOf(entries), QStringLiteral("entries-%1.zip").arg(z));
    }
    // All four are being extracted, or are done already.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            // A zip counts as started once one member is listed. A duration of zero or more means
            // it has ended, which also counts, since a zip may finish between two polls.
            for (const QString& zipId : std::as_const(zipIds)) {
                const auto stored = request(zipId);
                if (!stored || (stored->duration < 0 && road.scanDb->queryExtracted(zipId, 0, 1).isEmpty()))
                    return false;
            }
            return true;
        },
        60000, 10));
    // Started before the upload, so the recorded time includes posting the file as well as
    // scanning it.
    QElapsedTimer clock;
    clock.start();
    const QString smallId = posted(testsupport::eicar(), QStringLiteral("small.com"));
    // Waits for this one request while the zips may still be running, and gives null after 120
    // seconds. The time is recorded as a test property and is not compared with a tighter bound.
    const auto small = ended(smallId, 120000);
    RecordProperty("ms to the small file's verdict", QString::number(clock.elapsed()).toStdString());
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->verdict, tesk::Verdict::Infected);
    for (const QString& zipId : std::as_const(zipIds)) {
        SCOPED_TRACE(zipId.toStdString());
        // The last of them may wait a second for each of its members.
        const auto zip = ended(zipId, 300000);
        ASSERT_NE(zip, nullptr);
        EXPECT_EQ(zip->verdict, tesk::Verdict::ExceededArchiveFileNumber);
        EXPECT_TRUE(zip->blocked);
        // Asks for up to 1000 rows, well above the limit of 200, so that an overrun would be seen
        // and not cut off by the query.
        EXPECT_LE(road.scanDb->queryExtracted(zipId, 0, 1000).size(), 200);
    }
    expectNothingLeft();
}

TEST_F(ArchiveRoadIT, AnEncryptedZipIsScannedOnlyWithItsPasswordWhichNoLogLineShows)
{
    // Both entries are written with the password. The three cases below upload these same bytes
    // and differ in the password header alone.
    const QByteArray encrypted =
        zip({{QStringLiteral("notes.txt"), CLEAN}, {QStringLiteral("eicar.com"), testsupport::eicar()}},
            PASSWORD.constData());
    struct Case
    {
        const char* what;
        QStringList headers;
        tesk::Verdict verdict;
        int members;
    };
    const Case cases[] = {
        {"no password", {}, tesk::Verdict::EncryptedArchive, 0},
        {"a wrong password", {QStringLiteral("archivepwd1: not-the-password")}, tesk::Verdict::EncryptedArchive, 0},
        {"the password", {QStringLiteral("archivepwd1: ") + QString::fromLatin1(PASSWORD)}, tesk::Verdict::Infected, 2},
    };
    // A missing and a wrong password must end alike: blocked as encrypted, no member listed and
    // the decryption noted as failed. With the right one the two members are scanned, and the
    // infected one decides the archive's verdict.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dataId = scanned(encrypted, QStringLiteral("locked.zip"), c.headers);
        const auto archive = request(dataId);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->verdict, c.verdict);
        EXPECT_TRUE(archive->blocked);
        if (c.members > 0) {
            const auto byName = members(dataId, c.members);
            ASSERT_TRUE(byName.contains(QStringLiteral("notes.txt")));
            EXPECT_EQ(byName.value(QStringLiteral("notes.txt"))->verdict, tesk::Verdict::NoThreatDetected);
            EXPECT_EQ(byName.value(QStringLiteral("eicar.com"))->verdict, tesk::Verdict::Infected);
            // The engines cannot look into the encrypted zip: its worst is the member.
            EXPECT_EQ(archive->worstRequestId, byName.value(QStringLiteral("eicar.com"))->requestId);
            // The same fact read through the REST reply: the database names the worst member by
            // request id, the reply by data id.
            const QJsonObject extracted = getObject(QStringLiteral("/file/") + dataId)
                                              .value(QStringLiteral("extracted_files"))
                                              .toObject();
            EXPECT_EQ(extracted.value(QStringLiteral("worst_data_id")).toString(),
                      byName.value(QStringLiteral("eicar.com"))->dataId);
        } else {
            EXPECT_EQ(road.scanDb->queryExtracted(dataId, 0, 10).size(), 0);
            EXPECT_EQ(detailsOf(dataId).value(QStringLiteral("decrypted_status")).toString(), QStringLiteral("Failed"));
        }
        expectNothingLeft();
    }
    // Runs after the three uploads, so the one that carried the real password is covered. Two
    // sources are searched: the lines captured by the fixture and the road's own log.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(QString::fromLatin1(PASSWORD))) << line.toStdString();
    EXPECT_FALSE(road.log().contains(QString::fromLatin1(PASSWORD)));
}

// A damaged archive is never "No Threat Detected": the members read whole
// before the damage are scanned, and the archive itself fails, blocked, as
// partially extracted or corrupted, unless its rule lets that failure pass;
// then it keeps the verdict of what was scanned, its engines' own result
// standing, with the damage described.
TEST_F(ArchiveRoadIT, ADamagedArchiveIsNeverNoThreatDetected)
{
    // The fixed seed gives the same bytes on each run, so the cuts below fall in the same kind of
    // place. Random bytes hardly compress: the 1 MiB stays about that size in an archive, and
    // cutting 100 or 200 bytes off the end leaves the small first member whole.
    QRandomGenerator generator(138);
    QByteArray noise(1 << 20, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    // Four hundred lines with different numbers make long.txt far larger than short.txt even when
    // compressed. Half of that zip therefore ends inside its first member, and no member can be
    // read whole.
    QByteArray varied;
    for (int line = 0; line < 400; ++line)
        varied += QByteArray::number(line * 7919) + " a line that does not repeat exactly\n";
    // The order matters: the small file comes first and the noise last, so damage at the end hits
    // the noise. The two lists differ in whether that first file is the test file or clean text.
    const QList<ArchiveEntry> infected{{QStringLiteral("eicar.com"), testsupport::eicar(), {}},
                                       {QStringLiteral("noise.bin"), noise, {}}};
    const QList<ArchiveEntry> clean{{QStringLiteral("clean.txt"), CLEAN, {}}, {QStringLiteral("noise.bin"), noise, {}}};
    // Writes through a numbered file in the test's folder, using the counter that zipOf() also
    // raises, so no two archives share a path. Without a filter the format is written as it is;
    // pax with xz or gzip gives a compressed tar.
    const auto archiveOf = [&](const QList<ArchiveEntry>& entries, const char* format, const char* filter = nullptr) {
        return testsupport::writtenArchive(folder.filePath(QStringLiteral("written-%1").arg(++written)), entries,
                                           nullptr, format, filter);
    };
    const QByteArray text = archiveOf({{QStringLiteral("long.txt"), varied, {}}, {QStringLiteral("short.txt"), CLEAN, {}}},
                                      "zip");
    // These texts are compared with the stored description and also decide below whether the rule
    // "partial allowed" applies, so the table must use them unchanged.
    const QString partially = QStringLiteral("Partially Extracted Archive");
    const QString corrupted = QStringLiteral("Corrupted Archive");
    struct Case
    {
        const char* name;
        QByteArray bytes;
        // The damage described; none when the archive was read whole.
        QString description;
        // The members scanned, and whether the test file is among them.
        int members;
        bool infectedMember;
        // The verdict when the rule lets the failure pass.
        tesk::Verdict passed;
    };
    const Case cases[] = {
        {"a zip cut at its end", archiveOf(infected, "zip").chopped(200), partially, 1, true, tesk::Verdict::Infected},
        {"a tar.xz cut at its end", archiveOf(infected, "pax", "xz").chopped(100), partially, 1, true,
         tesk::Verdict::Infected},
        {"a zip cut at its central directory", testsupport::zipWithoutCentralDirectory(archiveOf(clean, "zip")),
         partially, 1, false, tesk::Verdict::NoThreatDetected},
        {"a zip cut in half", text.left(text.size() / 2), corrupted, 0, false, tesk::Verdict::NoThreatDetected},
        {"a 7z cut at its end", archiveOf(clean, "7zip").chopped(100), corrupted, 0, false,
         tesk::Verdict::NoThreatDetected},
        {"a tar.gz cut at its end", archiveOf(clean, "pax", "gzip").chopped(100), partially, 1, false,
         tesk::Verdict::NoThreatDetected},
        {"a zip with spoilt checksums", testsupport::zipWithSpoiltChecksums(archiveOf(clean, "zip")), corrupted, 0,
         false, tesk::Verdict::NoThreatDetected},
        {"a zip behind 4 KiB of junk", noise.left(4096) + archiveOf(infected, "zip"), QString(), 2, true,
         tesk::Verdict::Infected},
        // Read as a reader of local headers reads them: whole, the test
        // file among the members.
        {"a zip whose central directory omits a deflated EICAR member",
         testsupport::zipWithoutFirstDirectoryRecord(archiveOf(infected, "zip")), QString(), 2, true,
         tesk::Verdict::Infected},
        // Two members of the same name: three names.
        {"a zip with the test file followed by a clean zip, joined", archiveOf(infected, "zip") + archiveOf(clean, "zip"),
         QString(), 3, true, tesk::Verdict::Infected},
    };
    // Ten archives under three rules make thirty scans. An archive with an empty description was
    // read whole and must come out the same under the three rules.
    for (const Case& c : cases) {
        for (const char* rule : {"open", "failures allowed", "partial allowed"}) {
            SCOPED_TRACE(std::string(c.name) + ", rule " + rule);
            const QString dataId =
                scanned(c.bytes, QStringLiteral("damaged"), {QStringLiteral("rule: ") + QLatin1String(rule)});
            const auto archive = request(dataId);
            ASSERT_NE(archive, nullptr);
            // "failures allowed" lets both kinds of failure pass, "partial allowed" just the
            // partial one. The cut tar.gz is partial and passes under both; the cut 7z is
            // corrupted and passes under the first alone.
            const bool passes = c.description.isEmpty() || qstrcmp(rule, "failures allowed") == 0
                             || (qstrcmp(rule, "partial allowed") == 0 && c.description == partially);
            // The test file outranks the failure.
            const tesk::Verdict expected = passes           ? c.passed
                                         : c.infectedMember ? tesk::Verdict::Infected
                                                            : tesk::Verdict::Failed;
            EXPECT_EQ(archive->verdict, expected);
            EXPECT_EQ(archive->blocked, expected != tesk::Verdict::NoThreatDetected);
            // An archive read whole stores no description; the missing key reads as an empty
            // string, which equals the empty one in the table.
            EXPECT_EQ(detailsOf(dataId).value(QStringLiteral("description")).toString(), c.description)
                << archive->extractionDetails.toStdString();
            // With a count of zero the wait is over at the first query, and the exact comparison
            // inside members() then demands that nothing is listed.
            const auto byName = members(dataId, c.members);
            if (c.infectedMember) {
                ASSERT_TRUE(byName.contains(QStringLiteral("eicar.com")));
                EXPECT_EQ(byName.value(QStringLiteral("eicar.com"))->verdict, tesk::Verdict::Infected);
            }
            // When a failure is let through, or there was none, and the outcome is clean, the
            // archive must hold exactly one engine result with that same verdict. The failure may
            // not replace it or add a second one.
            if (passes && c.passed == tesk::Verdict::NoThreatDetected) {
                const QList<tesk::core::ScanResult> results =
                    road.scanDb->queryScanResults(dataId, archive->requestId, road.scanDb->getInstanceId(), false);
                ASSERT_EQ(results.size(), 1);
                EXPECT_EQ(results.first().verdict, tesk::Verdict::NoThreatDetected);
            }
            // Inside both loops, so the next scan starts on an empty queue and files left in the
            // kernel are reported under the case and rule that left them.
            expectNothingLeft();
        }
    }
}

} // namespace

} // namespace archiveroad_it
