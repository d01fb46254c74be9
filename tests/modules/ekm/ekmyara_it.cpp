// The module's YARA engine: database packages of rule files written by the
// tests, installed and loaded through the real extension manager and the
// core's engine-kernel client, and request 2051 on stored files.

#include "common/extension/ekmwire.h"

#include "support/ekmtestsupport.h"
#include "support/packagefolder.h"
#include "support/samplefiles.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <thread>

namespace ekmyaratest {

namespace key = tesk::ekm::key;
using ekmtest::Answer;
using testsupport::ArchiveEntry;

// The same text stands in the hand-written descriptor of the generated package folder and is the
// key of the status map, so a change here has to be made there too.
const QString engineId = QStringLiteral("yara_5_linux");
// In milliseconds; a limit meant never to be reached in a passing run.
constexpr int minute = 60000;
const QByteArray marker = "QUILLON-YARA-MARKER-TEXT";

// A rule matching the text, with a tag and metadata of each kind.
QByteArray textRule(const char* name, const QByteArray& text)
{
    // The text goes into the rule as a hex string, "AB" becoming { 41 42 }, so that quotes and
    // backslashes, such as the one in the EICAR text, need no escaping. The tag and the three
    // metadata values are what the hit test compares with later.
    return QByteArray("rule ") + name + " : quillon\n{\n  meta:\n    author = \"tests\"\n    level = 3\n"
         + "    strict = true\n  strings:\n    $a = { " + text.toHex(' ') + " }\n  condition:\n    $a\n}\n";
}

// Every byte of the file, for each byte: far past any time-out on a file
// of a few hundred KiB.
const QByteArray slowRule = "rule Slow\n{\n  condition:\n    for all i in (0..filesize) : (for all j in (0..filesize) : "
                            "(uint8(j) == 0 or uint8(i) != 0))\n}\n";

ArchiveEntry entry(const QString& name, const QByteArray& data)
{
    ArchiveEntry file;
    file.name = name;
    file.data = data;
    return file;
}

// Each test writes its packages with databasePackage(), brings them in through install() or
// installAndLoad(), and then scans uploaded files with apply(), reading the matching rule names
// with hits().
class EkmYaraIT : public ekmtest::EkmFixture
{
protected:
    // The version is part of the path, so packages of two versions lie side by side, while a
    // version used again goes to the same path.
    updatetest::SignedPackage databasePackage(const QString& version, const QList<ArchiveEntry>& entries)
    {
        return updatetest::writeEnginePackage(path(QStringLiteral("yara-") + version), engineId.toUtf8(),
                                              "YARA Engine", "yara", "database", version, entries);
    }

    // Installs the rule files as a database package; the refusal text, or
    // an empty text.
    QString install(const QString& version, const QList<ArchiveEntry>& entries)
    {
        const updatetest::SignedPackage package = databasePackage(version, entries);
        QVariantMap output;
        QString error;
        if (kernel.installDatabase(QString(), package.descriptor, package.archive, minute, output, error))
            return QString();
        // Callers take an empty string for success, so a refusal that came without a text must
        // still give some text.
        return error.isEmpty() ? QStringLiteral("refused") : error;
    }

    // An ASSERT that fails here returns from this helper only. The test that called it goes on and
    // is marked as failed.
    void installAndLoad(const QString& version, const QList<ArchiveEntry>& entries)
    {
        ASSERT_EQ(install(version, entries), QString());
        QVariantMap result;
        ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("1"), minute, result));
    }

    // Sends the request through the fixture's ask(), with a lambda whose result says whether the
    // engine kernel took the request without an error text. Only the time-out test passes a limit
    // of its own.
    Answer apply(const QString& fileId, quint64 timeoutMs = minute, const QString& preference = QString())
    {
        return ask([&](auto container, QString& error) {
            kernel.applyYaraRule(container, fileId, engineId, timeoutMs, preference, error);
            return error.isEmpty();
        });
    }

    // The "hits" of the answer's description.
    static QVariantMap hits(const Answer& answer)
    {
        // The description is JSON text such as {"hits":{"Marker":{...}}}, which gives a map with
        // the key "Marker". Text that does not parse, or has no hits, gives an empty map as well,
        // so an empty map alone does not show that a scan ran. The keys come sorted by name.
        return QJsonDocument::fromJson(answer.result.value(key::description()).toString().toUtf8())
            .object()
            .toVariantMap()
            .value(key::hits())
            .toMap();
    }

    // As a member it exists before the test body writes its first package and stays until the test
    // has ended.
    updatetest::ScopedSignerCertificate signer;
};

// Nothing is installed, and the engine still has to answer with a complete scan instead of an
// error.
TEST_F(EkmYaraIT, WithoutADatabaseEveryFileGetsNoHits)
{
    const Answer answer = apply(upload(marker));
    EXPECT_FALSE(answer.failed) << answer.error.toStdString();
    EXPECT_EQ(answer.result.value(key::result()).toInt(), 0);
    // Compared as raw text, because hits() would also return an empty map for a missing
    // description.
    EXPECT_EQ(answer.result.value(key::description()).toString(), R"({"hits":{}})");
    EXPECT_TRUE(answer.result.value(key::scanComplete()).toBool());
    QVariantMap status;
    ASSERT_TRUE(kernel.fetchEngineStatus(engineId, status));
    EXPECT_EQ(status.value(engineId).toMap().value("engine_type").toInt(), 8);
    EXPECT_TRUE(status.value(engineId).toMap().value("active").toBool());
}

// The two rule files differ in ending (.yar and .yara) and in depth, one lying in a subfolder of
// the archive, and both have to end up in the set.
TEST_F(EkmYaraIT, LoadedRulesNameTheirHitsWithTagsAndMetadata)
{
    installAndLoad(QStringLiteral("2026.1"), {entry(QStringLiteral("marker.yar"), textRule("Marker", marker)),
                                             entry(QStringLiteral("database/eicar.yara"),
                                                   textRule("Eicar", testsupport::eicar()))});
    struct Row
    {
        const char* name;
        QByteArray bytes;
        QStringList rules;
    };
    // The marker stands between other bytes, so the rule must match inside a file and not only as
    // its whole content. The last row holds neither text.
    for (const Row& row : {Row{"marker", "before " + marker + " after", {"Marker"}},
                           Row{"test file", testsupport::eicar(), {"Eicar"}},
                           Row{"clean", "nothing to see", {}}}) {
        SCOPED_TRACE(row.name);
        const Answer answer = apply(upload(row.bytes));
        // Fatal, since the checks below would read an answer that is not there.
        ASSERT_FALSE(answer.failed) << answer.error.toStdString();
        EXPECT_EQ(answer.result.value(key::result()).toInt(), row.rules.isEmpty() ? 0 : 21);
        EXPECT_EQ(hits(answer).keys(), row.rules);
        EXPECT_TRUE(answer.result.value(key::scanComplete()).toBool());
    }
    const Answer answer = apply(upload(marker), minute, R"({"fast":true,"other":1})");
    // The whole entry of the rule is compared, with a preference text given. The level comes back
    // from JSON in a wider number type than the int written here, and QVariant compares the two by
    // value.
    EXPECT_EQ(hits(answer).value("Marker").toMap(),
              (QVariantMap{{"tags", QVariantList{"quillon"}},
                           {"meta", QVariantMap{{"author", "tests"}, {"level", 3}, {"strict", true}}}}));
}

// A package the core generated from rule sources: its folder holds each
// content under its hash, its descriptor lists them by source and path.
TEST_F(EkmYaraIT, AGeneratedPackageFolderGivesTheRulesOfEverySource)
{
    // Both texts contain the marker, but the prefix is part of each rule's string, so each rule
    // matches its own file and not the other's.
    const QByteArray first = textRule("First", "first-" + marker);
    const QByteArray second = textRule("Second", "second-" + marker);
    const QString folder = path(QStringLiteral("generated"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QByteArray files;
    // Stores the data under its hash and appends a list item to the descriptor text. Data added
    // under a second name rewrites the same file but still gets an item of its own.
    const auto add = [&](const QString& name, const QByteArray& data) {
        const QString hash = updatetest::sha256Hex(data);
        updatetest::writeFile(folder + u'/' + hash, data);
        files += "  - size: \"" + QByteArray::number(data.size()) + "\"\n    hash: \"" + hash.toLatin1()
               + "\"\n    name: \"" + name.toUtf8() + "\"\n    url: \"\"\n";
    };
    // Equal names in two sources, one content listed twice, and a file that
    // is no rule file.
    add(QStringLiteral("source1/rules/a.yar"), first);
    add(QStringLiteral("source0/a.yar"), second);
    // This lists the rule First a second time. YARA refuses two rules of one name within one
    // namespace, so the install below fails if both copies are compiled into the same one.
    add(QStringLiteral("source0/again/copy.yara"), first);
    // Its text is no valid rule, so compiling it would fail the package.
    add(QStringLiteral("source0/README"), "not a rule");
    // Written last, once every item is in the list. The archive's hash, name and URL are YAML
    // nulls, as there is no archive: the install below gets the folder in its place.
    updatetest::writeFile(folder + QStringLiteral("/packagedescriptor.yml"),
                          "---\narchive:\n  hash: ~\n  name: ~\n  url: ~\n  size: \"312\"\ncontent_type: \"database\"\n"
                          "update_method: \"file\"\ndb_api: \"1\"\nengine:\n  id: \"yara_5_linux\"\n  name: \"Yara\"\n"
                          "  type: \"yara\"\nfiles:\n" + files + "package_version: \"1766900000000\"\n...");
    QVariantMap output;
    QString error;
    ASSERT_TRUE(kernel.installDatabase(QString(), folder + QStringLiteral("/packagedescriptor.yml"), folder, minute,
                                       output, error, false, true))
        << error.toStdString();
    ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("1"), minute, output));
    // One key only, although the content of First is listed under two names.
    EXPECT_EQ(hits(apply(upload("first-" + marker))).keys(), QStringList{QStringLiteral("First")});
    EXPECT_EQ(hits(apply(upload("second-" + marker))).keys(), QStringList{QStringLiteral("Second")});
}

TEST_F(EkmYaraIT, ASecondPackageReplacesTheRuleSetForTheNextRequest)
{
    installAndLoad(QStringLiteral("2026.1"), {entry(QStringLiteral("marker.yar"), textRule("Marker", marker))});
    // Uploaded once and scanned under both sets, so that a different answer can only come from the
    // rules.
    const QString markerFile = upload(marker);
    EXPECT_EQ(hits(apply(markerFile)).keys(), QStringList{"Marker"});
    installAndLoad(QStringLiteral("2026.2"), {entry(QStringLiteral("eicar.yar"), textRule("Eicar", testsupport::eicar()))});
    // The new set replaces the old one and is not added to it: the marker no longer hits.
    EXPECT_EQ(apply(markerFile).result.value(key::result()).toInt(), 0);
    EXPECT_EQ(hits(apply(upload(testsupport::eicar()))).keys(), QStringList{"Eicar"});
    QVariantMap status;
    ASSERT_TRUE(kernel.fetchEngineStatus(engineId, status));
    EXPECT_EQ(status.value(engineId).toMap().value("database_version").toString(), "2026.2");
}

TEST_F(EkmYaraIT, RulesThatDoNotCompileAreRefusedAndTheOldSetKeepsAnswering)
{
    installAndLoad(QStringLiteral("2026.1"), {entry(QStringLiteral("marker.yar"), textRule("Marker", marker))});
    struct Row
    {
        const char* name;
        QList<ArchiveEntry> entries;
        const char* says;
    };
    // The second row's rule is valid by itself, so only the include can be refused; were it
    // loaded, its condition would hit every file and show up beside Marker below. The third row
    // has no file with a rule ending at all.
    for (const Row& row :
         {Row{"syntax error", {entry(QStringLiteral("bad.yar"), "rule Broken { condition: $missing }")}, "bad.yar"},
          Row{"an include", {entry(QStringLiteral("inc.yar"), "include \"/etc/hostname\"\nrule R { condition: true }")},
              "includes are disabled"},
          Row{"no rule file", {entry(QStringLiteral("readme.txt"), "text")}, "database is damaged"}}) {
        SCOPED_TRACE(row.name);
        const QString refusal = install(QStringLiteral("2026.9"), row.entries);
        // An install that succeeds gives an empty text, which contains none of the expected parts
        // and so fails here too.
        EXPECT_TRUE(refusal.contains(QLatin1String(row.says))) << refusal.toStdString();
        QVariantMap result;
        // The refused package is not what a load takes.
        ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("1"), minute, result));
        EXPECT_EQ(hits(apply(upload(marker))).keys(), QStringList{"Marker"});
    }
}

TEST_F(EkmYaraIT, AScanPastItsTimeOutIsAnsweredIncompleteAndNeverClean)
{
    installAndLoad(QStringLiteral("2026.1"), {entry(QStringLiteral("slow.yar"), slowRule)});
    // With every byte 1 the rule's condition holds for each pair of offsets inside the file, so no
    // loop ends early. 262144 offsets squared are about 69 thousand million steps, against a limit
    // of one millisecond.
    const Answer answer = apply(upload(QByteArray(256 * 1024, '\1')), 1);
    // Running out of time is an answer with a result, not a failed request.
    ASSERT_FALSE(answer.failed) << answer.error.toStdString();
    EXPECT_FALSE(answer.result.value(key::scanComplete()).toBool());
    // Differs from the 0 of a scan without hits, so a caller that reads only the result can tell
    // the two apart.
    EXPECT_EQ(answer.result.value(key::result()).toInt(), 3);
    EXPECT_TRUE(answer.result.value(key::description()).toString().contains("time-out"))
        << answer.result.value(key::description()).toString().toStdString();
}

// Under the sanitizers: no scan uses a rule set a load has freed.
TEST_F(EkmYaraIT, ScansRunningWhilePackagesLoadKeepTheSetTheyStartedOn)
{
    installAndLoad(QStringLiteral("2026.1"), {entry(QStringLiteral("marker.yar"), textRule("Marker", marker))});
    // Installed but not loaded before the scanners start. Both packages hold the Marker rule and
    // the file has no EICAR text, so the right answer is Marker alone whichever set a scan uses.
    ASSERT_EQ(install(QStringLiteral("2026.2"), {entry(QStringLiteral("marker.yar"), textRule("Marker", marker)),
                                                 entry(QStringLiteral("eicar.yar"), textRule("Eicar", testsupport::eicar()))}),
              QString());
    // The marker comes after 1 MiB of other bytes, so a scan has to go through them first, which
    // gives the reloads time to overlap with it.
    const QString fileId = upload(QByteArray(1 << 20, 'x') + marker);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> scans{0};
    std::vector<std::thread> scanners;
    for (int i = 0; i < 3; ++i) {
        // The threads use the locals above by reference, so they have to be joined before this
        // function returns.
        scanners.emplace_back([&] {
            while (!done) {
                Answer answer;
                auto container = tesk::core::EngineResultContainer::createContainer(
                    [&](const QVariantMap& result) { answer.result = result; }, {}, 1);
                QString error;
                kernel.applyYaraRule(container, fileId, engineId, minute, QString(), error);
                // The order counts: a request with an error is counted without waiting, and the
                // hits are read only after the wait has succeeded.
                if (!error.isEmpty() || !container->wait(minute) || hits(answer).keys() != QStringList{"Marker"})
                    ++wrong;
                ++scans;
            }
        });
    }
    for (int load = 0; load < 6; ++load) {
        QVariantMap result;
        // Not an ASSERT: returning here would destroy threads that are still joinable, which ends
        // the whole process.
        EXPECT_TRUE(kernel.reloadEngine(engineId, QString(), false, minute, result));
    }
    // Each scanner finishes the scan it is in and then leaves its loop.
    done = true;
    for (std::thread& scanner : scanners)
        scanner.join();
    // Without a single scan, a count of zero wrong answers would prove nothing.
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace ekmyaratest
