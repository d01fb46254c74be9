// The scan-result document and its page of children, built from rows of a
// real scan database with the real user, rule, engine-status and
// sanitized-output services; whole documents are compared with golden
// fixtures member by member.

#include "core/results/storescanstatusblock.h"

#include "../ownscandb.h"
#include "../status/statustestsupport.h"
#include "users/scanpolicytestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/coreworkflowblockregistry.h"
#include "core/status/corestatusmanager.h"
#include "core/storage/sanitizedstorage.h"
#include "support/cannedcallers.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "users/rulefeature.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace scanresultdocument_it {

using tesk::Verdict;
using tesk::core::ScanLookUpType;
using tesk::core::ScanRequest;
using tesk::core::StoreScanStatusBlock;

using Columns = QList<std::pair<const char*, QString>>;

const QString MD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString SHA1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString SHA256 = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// A SQL text literal.
QString text(const QString& value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QJsonObject golden(const char* name)
{
    QFile file(QStringLiteral(":/resultstest/golden/%1.json").arg(QLatin1String(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Reports each member in which actual differs from expected, by its path.
void expectSameMembers(const QJsonValue& expected, const QJsonValue& actual, const QString& path)
{
    if (expected.isObject() && actual.isObject()) {
        const QJsonObject want = expected.toObject();
        const QJsonObject got = actual.toObject();
        for (auto it = want.begin(); it != want.end(); ++it) {
            if (!got.contains(it.key()))
                ADD_FAILURE() << "missing " << QString(path + QLatin1Char('.') + it.key()).toStdString();
            else
                expectSameMembers(it.value(), got.value(it.key()), path + QLatin1Char('.') + it.key());
        }
        for (auto it = got.begin(); it != got.end(); ++it) {
            if (!want.contains(it.key()))
                ADD_FAILURE() << "unexpected " << QString(path + QLatin1Char('.') + it.key()).toStdString() << " = "
                              << QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact).toStdString();
        }
        return;
    }
    if (expected.isArray() && actual.isArray() && expected.toArray().size() == actual.toArray().size()) {
        const QJsonArray want = expected.toArray();
        const QJsonArray got = actual.toArray();
        for (qsizetype i = 0; i < want.size(); ++i)
            expectSameMembers(want.at(i), got.at(i), path + QStringLiteral("[%1]").arg(i));
        return;
    }
    EXPECT_EQ(QJsonDocument(QJsonArray{actual}).toJson(QJsonDocument::Compact).toStdString(),
              QJsonDocument(QJsonArray{expected}).toJson(QJsonDocument::Compact).toStdString())
        << path.toStdString();
}

void expectDocument(const QVariantMap& document, const char* goldenName)
{
    SCOPED_TRACE(goldenName);
    expectSameMembers(golden(goldenName), QJsonObject::fromVariantMap(document), QStringLiteral("$"));
}

// Rule 1 "Default" on workflow 1 and zone 1, changed at the given time.
QVariantMap policyChangedAt(qint64 ruleChanged)
{
    const QByteArray rules = QStringLiteral(R"({"items": [{"id": 1, "name": "Default", "active": true, "zone_id": 1,
        "workflow_id": 1, "last_modified": %1}]})")
                                 .arg(ruleChanged)
                                 .toUtf8();
    return userstest::scanPolicy(rules, R"({"items": [{"id": 1, "name": "scan", "active": true, "workflow": {}}]})",
                                 R"({"items": [{"id": 1, "name": "Anywhere", "active": true, "networks": ["*"]}]})");
}

class ScanResultDocumentIT : public testsupport::OwnScanDbIT
{
protected:
    static constexpr qint64 RECEIVED = 1700000000000;

    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("scanresultdocument_it"), QStringLiteral("document-core"));
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        sql(QStringLiteral("DELETE FROM sanitized.file"));
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
        sql(QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('ann', 'Ann', 1, '', '{}')"));
        auto* users = tesk::workflow::entityStore<tesk::rest::UserFeature>(&callers.store, tesk::rest::USER);
        ASSERT_NE(users, nullptr);
        ann = users->getUserIdByName(QStringLiteral("LOCAL/ann"));
        ASSERT_NE(ann, 0u);
        registry.add(db.get());
        registry.add(&status);
        ASSERT_TRUE(outputFolder.isValid());
        sanitized = std::make_unique<tesk::core::SanitizedStorage>(&registry, outputFolder.path());
        sanitized->init();
        registry.add(sanitized.get());
        context.m_services = &registry;
    }

    static void file(quint64 requestId, const QString& dataId, const Columns& columns)
    {
        QStringList names;
        QStringList values;
        for (const auto& [name, value] : columns) {
            names.append(QLatin1String(name));
            values.append(value);
        }
        insertFile(requestId, dataId, names.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")));
    }

    static void linkToArchive(quint64 child, quint64 archive)
    {
        sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "VALUES (%1, %2, %3)")
                .arg(OWN)
                .arg(child)
                .arg(archive));
    }

    static void linkToBatch(quint64 child, quint64 batch)
    {
        sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, "
                           "batch_request_id) VALUES (%1, %2, %1, %3)")
                .arg(OWN)
                .arg(child)
                .arg(batch));
    }

    static void result(quint64 requestId, const QString& engine, Verdict verdict, const Columns& more = {})
    {
        QString names = QStringLiteral("instance_id, request_id, engine_id, engine_name, verdict");
        QString values = QStringLiteral("%1, %2, %3, %4, %5")
                             .arg(OWN)
                             .arg(requestId)
                             .arg(text(engine.toLower()), text(engine))
                             .arg(int(verdict));
        for (const auto& [name, value] : more) {
            names += QStringLiteral(", ") + QLatin1String(name);
            values += QStringLiteral(", ") + value;
        }
        sql(QStringLiteral("INSERT INTO scan.result (%1) VALUES (%2)").arg(names, values));
    }

    // The finished, blocked child c-file of archive b-archive, itself
    // extracted from a-root, with two engine results; every detail section,
    // and a user, a rule and engine definitions that changed since.
    void storeFinishedExtractedFile()
    {
        file(1, QStringLiteral("a-root"),
             {{"request_type", "'rest'"}, {"display_name", "'outer.zip'"}, {"duration", "2000"}, {"verdict", "0"}});
        file(2, QStringLiteral("b-archive"), {{"request_type", "'extracted'"}, {"display_name", "'inner.zip'"}});
        file(3, QStringLiteral("c-file"),
             {
                 {"filetype_details",
                  text(R"({"filetype_info": {"file_info": {"type": "EXE", "description": "Windows executable",
                       "groupIDs": ["E"], "typeID": "exe"}, "file_info_details": {"arch": "x64"}},
                       "filetype_time": 10})")},
                 {"request_type", "'extracted'"},
                 {"user_agent", "'agent/1'"},
                 {"upload_timestamp", QString::number(RECEIVED + 250)},
                 {"start_time", QString::number(RECEIVED + 400)},
                 {"duration", "900"},
                 {"verdict", "1"},
                 {"blocked", "true"},
                 {"blocked_reason", "'[1]'"},
                 {"rule_id", "1"},
                 {"rule", "'Default'"},
                 {"user_id", QString::number(ann)},
                 {"md5", text(MD5)},
                 {"sha1", text(SHA1)},
                 {"sha256", text(SHA256)},
                 {"display_name", "'evil.exe'"},
                 {"size", "4096"},
                 {"action_ran", "'Sanitized'"},
                 {"vulnerability_details", text(R"({"vul_time": 5, "detected": false})")},
                 {"sanitized_details", text(R"({"cdr_time": 30, "mode": "pdf"})")},
                 {"dlp_details", text(R"({"dlp_time": 7, "hits": 0})")},
                 {"yara_details", text(R"({"yara_time": 3, "matched": []})")},
                 {"cloud_details", text(R"({"cloud_lookup_time": 12})")},
                 {"av_engine_count", "2"},
                 {"current_av_verdict", "1"},
                 {"receive_data_timestamp", QString::number(RECEIVED)},
                 {"hash_time", "20"},
                 {"signer_infos", text(R"([{"signer": "ACME"}])")},
                 {"engine_stat", text(R"({"av": [{"eng_name": "ClamAV", "def_time": "2023-11-14T00:00:00.000Z",
                       "eng_id": "clamav"}]})")},
             });
        linkToArchive(2, 1);
        linkToArchive(3, 2);
        result(3, QStringLiteral("ClamAV"), Verdict::Infected,
               {{"scan_description", "'Eicar-Test-Signature'"},
                {"scan_duration", "120"},
                {"engine_db_timestamp", "1699990000000"},
                {"wait_time", "5"}});
        result(3, QStringLiteral("Remote"), Verdict::NoThreatDetected,
               {{"location", "'agent-1'"}, {"scan_duration", "300"}});
        QVariantMap clamav = statustest::engineStatus(1);
        clamav.insert(tesk::ekm::status::definitionTime(), quint64(1699995000000ull));
        status.setEngineStatus(QString(), {{"clamav", clamav}});
        policy.store.loadNewConfigurationVariant(policyChangedAt(RECEIVED + 500));
    }

    // Archive "arch" (request 1) with three children: a finished clean one,
    // one without results or verdict, and an archive of its own still being
    // scanned whose verdict came before its time.
    static void storeArchiveOfThree()
    {
        file(1, QStringLiteral("arch"),
             {{"request_type", "'rest'"},
              {"worst_request_id", "4"},
              {"extracted_num", "1"},
              {"total_extracted_num", "7"},
              {"extraction_details",
               text(R"({"description": "Extracted", "extraction_time": 5, "wait_child_files_time": 6, "depth": 1,
                        "cdr_time": 2})")},
              {"metadata", text(R"({"ticket": "T-1"})")}});
        file(2, QStringLiteral("child-2"),
             {{"request_type", "'extracted'"},
              {"display_name", "'clean.txt'"},
              {"size", "12"},
              {"filetype_details", text(R"({"filetype_info": {"file_info": {"type": "TXT", "description": "Text",
                                          "groupIDs": ["T"], "typeID": "txt"}}})")},
              {"verdict", "0"},
              {"duration", "10"},
              {"blocked", "false"},
              {"av_engine_count", "1"}});
        result(2, QStringLiteral("ClamAV"), Verdict::NoThreatDetected);
        file(3, QStringLiteral("child-3"), {{"request_type", "'extracted'"}, {"display_name", "'waiting.bin'"}});
        file(4, QStringLiteral("child-4"),
             {{"request_type", "'extracted'"},
              {"display_name", "'nested.zip'"},
              {"filetype_details", text(R"({"type": "ZIP", "description": "Zip archive", "type_category": ["A"],
                                            "id": "zip"})")},
              {"verdict", "1"},
              {"av_engine_count", "2"},
              {"extracted_num", "2"}});
        result(4, QStringLiteral("ClamAV"), Verdict::Infected);
        result(4, QStringLiteral("Other"), Verdict::NoThreatDetected);
        for (quint64 child : {2, 3, 4})
            linkToArchive(child, 1);
    }

    std::unique_ptr<ScanRequest> request(const QString& dataId) const
    {
        std::unique_ptr<ScanRequest> found = db->queryScanRequest(dataId);
        EXPECT_NE(found, nullptr) << dataId.toStdString();
        return found;
    }

    QVariantMap document(const QString& dataId, bool completeProcess = false, bool selfOnly = false)
    {
        const std::unique_ptr<ScanRequest> stored = request(dataId);
        return StoreScanStatusBlock::createMap(dataId, stored.get(), context, completeProcess, selfOnly);
    }

    QVariantMap page(const QString& dataId, ScanLookUpType type, quint64 first, quint64 size, bool selfOnly = false)
    {
        const std::unique_ptr<ScanRequest> stored = request(dataId);
        QVariantMap output{{QStringLiteral("stale"), true}};
        StoreScanStatusBlock::createMapWithExtracted(dataId, type, stored.get(), context, output, first, size,
                                                     selfOnly);
        return output;
    }

    static QVariantMap member(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toMap(); }

    // The output stored whole, as the sanitizing run leaves it.
    void storeOutput(tesk::core::SanitizedFile output)
    {
        bool exists = false;
        ASSERT_TRUE(sanitized->addFile(output, QStringLiteral("1"), exists));
        ASSERT_TRUE(sanitized->addToFile(output.signature, QStringLiteral("1"), "%PDF"));
        ASSERT_TRUE(sanitized->finalizeFile(output.signature, QStringLiteral("1")));
    }

    testsupport::CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), policyChangedAt(0)};
    tesk::core::CoreStatusManager status;
    QTemporaryDir outputFolder;
    std::unique_ptr<tesk::core::SanitizedStorage> sanitized;
    tesk::workflow::WorkflowContext context;
    quint64 ann = 0;
};

TEST_F(ScanResultDocumentIT, AFinishedExtractedFileGivesItsGoldenDocument)
{
    storeFinishedExtractedFile();
    expectDocument(document(QStringLiteral("c-file")), "finishedextractedfile");
}

TEST_F(ScanResultDocumentIT, AnOpenBatchGivesItsGoldenDocument)
{
    insertBatch(10, QStringLiteral("batch-1"),
                QStringLiteral("user_data, user_agent, rule, receive_data_timestamp"),
                QStringLiteral("'nightly', 'batch-agent/1', 'Default', %1").arg(RECEIVED));
    file(11, QStringLiteral("in-batch"), {{"request_type", "'batched'"}, {"av_engine_count", "1"}});
    linkToBatch(11, 10);
    result(11, QStringLiteral("ClamAV"), Verdict::Infected);
    expectDocument(document(QStringLiteral("batch-1")), "batchinprogress");
}

TEST_F(ScanResultDocumentIT, ANullRequestIsTheKeyAloneMarkedNotFound)
{
    EXPECT_EQ(StoreScanStatusBlock::createMap(QStringLiteral("gone"), nullptr, context, false, false),
              (QVariantMap{{"gone", "Not Found"}}));
    QVariantMap output{{QStringLiteral("stale"), true}};
    StoreScanStatusBlock::createMapWithExtracted(QStringLiteral("gone"), ScanLookUpType::DataId, nullptr, context,
                                                 output, 0, 50, false);
    EXPECT_EQ(output, (QVariantMap{{"gone", "Not Found"}}));
}

TEST_F(ScanResultDocumentIT, AFileNotStoredYetIsShownWithoutAskingForItsStoredResultsEstimateOrWorstChild)
{
    // Registered, its body still arriving: no request id yet.
    db->addToCache(testsupport::scanRequest(QStringLiteral("pending")), false, false);
    std::vector<std::unique_ptr<testsupport::ScopedSql>> gone;
    // Any read of these would fail and log.
    for (const QString& table :
         {QStringLiteral("scan.result"), QStringLiteral("scan.batch"), QStringLiteral("cached_scan.estimate_size")}) {
        const QString bare = table.section(QLatin1Char('.'), 1);
        gone.push_back(std::make_unique<testsupport::ScopedSql>(
            setup, QStringLiteral("ALTER TABLE %1 RENAME TO %2_gone").arg(table, bare),
            QStringLiteral("ALTER TABLE %1_gone RENAME TO %2").arg(table, bare)));
    }
    testsupport::LogCapture log;
    const QVariantMap shown = page(QStringLiteral("pending"), ScanLookUpType::DataId, 0, 50);
    EXPECT_EQ(member(shown, "scan_results").value("scan_all_result_a"), "In Progress");
    EXPECT_FALSE(shown.contains("extracted_files"));
    for (const quint64 id : {4231, 4294, 4424, 4428})
        EXPECT_EQ(log.countId(id), 0) << id;
}

TEST_F(ScanResultDocumentIT, AVerdictWithoutProcessingTimeIsShownAt95AndStillProcessing)
{
    file(1, QStringLiteral("almost"), {{"request_type", "'rest'"}, {"verdict", "0"}, {"blocked", "false"}});
    QVariantMap shown = document(QStringLiteral("almost"));
    EXPECT_EQ(member(shown, "scan_results").value("progress_percentage"), 95);
    EXPECT_EQ(member(shown, "scan_results").value("scan_all_result_a"), "No Threat Detected");
    EXPECT_EQ(member(shown, "process_info").value("progress_percentage"), 95);
    EXPECT_EQ(member(shown, "process_info").value("result"), "Processing");
    EXPECT_FALSE(member(shown, "process_info").contains("processing_time_details"));

    // A caller that knows the processing is over shows it complete in the processing part only.
    shown = document(QStringLiteral("almost"), true);
    EXPECT_EQ(member(shown, "scan_results").value("progress_percentage"), 95);
    EXPECT_EQ(member(shown, "process_info").value("progress_percentage"), 100);
    EXPECT_EQ(member(shown, "process_info").value("result"), "Allowed");
    EXPECT_EQ(member(shown, "process_info").value("verdicts"), QStringList{"No Threat Detected"});
}

TEST_F(ScanResultDocumentIT, WhileInProgressTheWorstEngineVerdictAndTheEngineProgressAreReported)
{
    struct Case
    {
        const char* dataId;
        QList<Verdict> results;
        int engines;
        int verdict;
        int progress;
    };
    const Case cases[] = {
        {"two-of-four", {Verdict::NoThreatDetected, Verdict::Infected}, 4, 1, 75},
        {"suspicious-after-infected", {Verdict::Infected, Verdict::Suspicious}, 3, 1, 81},
        // Ties keep the verdict that stands first, In Progress itself included.
        {"unranked-only", {Verdict::SanitizationFailed, Verdict::SanitizationTimedOut}, 2, 255, 95},
        {"no-engines", {}, 0, 255, 5},
    };
    quint64 requestId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataId);
        const quint64 id = requestId++;
        file(id, QLatin1String(c.dataId),
             {{"request_type", "'rest'"}, {"av_engine_count", QString::number(c.engines)}});
        for (qsizetype i = 0; i < c.results.size(); ++i)
            result(id, QStringLiteral("Engine%1").arg(i), c.results.at(i));
        const QVariantMap shown = document(QLatin1String(c.dataId));
        const QVariantMap scanResults = member(shown, "scan_results");
        EXPECT_EQ(scanResults.value("scan_all_result_i"), c.verdict);
        EXPECT_EQ(scanResults.value("progress_percentage"), c.progress);
        EXPECT_EQ(member(shown, "process_info").value("progress_percentage"), c.progress);
        EXPECT_EQ(member(shown, "process_info").value("result"), "Processing");
        EXPECT_EQ(member(scanResults, "scan_details").size(), c.results.size());
    }
}

TEST_F(ScanResultDocumentIT, AnArchiveBeingExtractedShowsTheExtractedShare)
{
    file(1, QStringLiteral("unpacking"), {{"request_type", "'rest'"}});
    db->setEstimatedExtractedSize(1, QStringLiteral("unpacking"), 1000);
    db->updateExtractedFileSize(1, QStringLiteral("unpacking"), 500);
    EXPECT_EQ(member(document(QStringLiteral("unpacking")), "scan_results").value("progress_percentage"), 30);
}

TEST_F(ScanResultDocumentIT, SelfOnlyLeavesOutTheParentMembersAlone)
{
    storeFinishedExtractedFile();
    const QVariantMap whole = document(QStringLiteral("c-file"));
    QVariantMap self = document(QStringLiteral("c-file"), false, true);
    for (const char* key : {"parent_data_id", "parent_path", "parent_type"}) {
        EXPECT_TRUE(whole.contains(key)) << key;
        EXPECT_FALSE(self.contains(key)) << key;
    }
    QVariantMap rest = whole;
    for (const char* key : {"parent_data_id", "parent_path", "parent_type"})
        rest.remove(key);
    EXPECT_EQ(self, rest);
}

TEST_F(ScanResultDocumentIT, TheParentTypeFollowsTheParentsOrigin)
{
    struct Case
    {
        const char* parentType;
        const char* shown; // nullptr: no "parent_type"
    };
    const Case cases[] = {
        {"rest", "archive"}, {"extracted", "archive"}, {"batched", "archive"}, {"", nullptr}, {"unheard-of", nullptr},
    };
    quint64 requestId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parentType);
        const quint64 parent = requestId++;
        const quint64 child = requestId++;
        const QString childId = QStringLiteral("child-%1").arg(child);
        file(parent, QStringLiteral("parent-%1").arg(parent), {{"request_type", text(QLatin1String(c.parentType))}});
        file(child, childId, {{"request_type", "'extracted'"}});
        linkToArchive(child, parent);
        const QVariantMap shown = document(childId);
        EXPECT_EQ(shown.value("parent_data_id"), QStringLiteral("parent-%1").arg(parent));
        EXPECT_EQ(shown.value("parent_path"), QVariantList());
        if (c.shown) {
            EXPECT_EQ(shown.value("parent_type"), c.shown);
        } else {
            EXPECT_FALSE(shown.contains("parent_type"));
        }
    }

    insertBatch(100, QStringLiteral("the-batch"));
    file(101, QStringLiteral("batched-file"), {{"request_type", "'batched'"}});
    linkToBatch(101, 100);
    const QVariantMap shown = document(QStringLiteral("batched-file"));
    EXPECT_EQ(shown.value("parent_data_id"), "the-batch");
    EXPECT_EQ(shown.value("parent_type"), "batch");
    EXPECT_EQ(shown.value("parent_path"), QVariantList());
}

TEST_F(ScanResultDocumentIT, TheParentPathListsEveryAncestorAndStopsWhereItLoops)
{
    // root <- one <- two <- three <- leaf, every one an extracted archive but the root.
    const char* chain[] = {"root", "one", "two", "three", "leaf"};
    for (quint64 i = 0; i < 5; ++i) {
        file(i + 1, QLatin1String(chain[i]),
             {{"request_type", i == 0 ? "'rest'" : "'extracted'"},
              {"display_name", text(QStringLiteral("%1.zip").arg(QLatin1String(chain[i])))}});
        if (i > 0)
            linkToArchive(i + 1, i);
    }
    const auto entry = [](const char* name) {
        return QVariantMap{{"data_id", name}, {"display_name", QStringLiteral("%1.zip").arg(QLatin1String(name))}};
    };
    EXPECT_EQ(document(QStringLiteral("leaf")).value("parent_path"),
              (QVariantList{entry("two"), entry("one"), entry("root")}));

    // A stored link that makes the root a child of "two" again.
    sql(QStringLiteral("UPDATE scan.file SET request_type = 'extracted' WHERE request_id = 1"));
    linkToArchive(1, 3);
    testsupport::LogCapture log;
    EXPECT_EQ(document(QStringLiteral("leaf")).value("parent_path"),
              (QVariantList{entry("two"), entry("one"), entry("root")}));
    const QList<QString> lines = log.linesWithId(9131);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("repeated_data_id='two'"))) << lines.first().toStdString();
}

TEST_F(ScanResultDocumentIT, AStoredSanitizedOutputFillsTheConversionAndIsNotOutdated)
{
    file(1, QStringLiteral("cleaned"),
         {{"request_type", "'rest'"}, {"action_ran", "'Sanitized'"}, {"verdict", "0"}, {"duration", "10"},
          {"blocked", "false"}});
    tesk::core::SanitizedFile output;
    output.requestId = 1;
    output.signature = QStringLiteral("5a1e0000000000000000000000000000000000000000000000000000000000ff");
    output.fileName = QStringLiteral("cleaned.pdf");
    output.convertedTo = QStringLiteral("pdf");
    ASSERT_NO_FATAL_FAILURE(storeOutput(output));

    const QVariantMap processInfo = member(document(QStringLiteral("cleaned")), "process_info");
    const QVariantMap post = member(processInfo, "post_processing");
    EXPECT_EQ(post.value("converted_to"), "pdf");
    // The record has no destination, and its stored path is not the caller's business.
    EXPECT_EQ(post.value("converted_destination"), "");
    EXPECT_EQ(post.value("copy_move_destination"), "");
    EXPECT_FALSE(processInfo.contains("outdated_data"));

    // Gone from the store: the document says the output is outdated.
    ASSERT_TRUE(QFile::remove(sanitized->genFilePathFromFileId(output.signature)));
    EXPECT_EQ(member(document(QStringLiteral("cleaned")), "process_info").value("outdated_data"),
              QStringList{"sanitization"});
}

TEST_F(ScanResultDocumentIT, AFileRegisteredHereWithoutOutputIsShownWithoutAskingTheOutputStore)
{
    ScanRequest registered = testsupport::intakeFileRequest(QStringLiteral("plain"));
    QString error;
    db->insertScanRequest(error, registered, true);
    ASSERT_EQ(error, QString());
    {
        // A look-up would fail and log.
        testsupport::ScopedSql table(setup, QStringLiteral("ALTER TABLE sanitized.file RENAME TO file_gone"),
                                     QStringLiteral("ALTER TABLE sanitized.file_gone RENAME TO file"));
        testsupport::LogCapture log;
        const QVariantMap post = member(member(document(QStringLiteral("plain")), "process_info"), "post_processing");
        EXPECT_EQ(post.value("converted_to"), "");
        EXPECT_EQ(log.countId(4217), 0);
    }

    // Once an output is handed for it, the store is asked again and shows it.
    tesk::core::SanitizedFile output;
    output.requestId = registered.requestId;
    output.signature = QStringLiteral("5a1e0000000000000000000000000000000000000000000000000000000000ee");
    output.fileName = QStringLiteral("plain.pdf");
    output.convertedTo = QStringLiteral("pdf");
    db->addSanitizedFileToCache(registered.dataId, output);
    ASSERT_NO_FATAL_FAILURE(storeOutput(output));
    EXPECT_EQ(member(member(document(QStringLiteral("plain")), "process_info"), "post_processing")
                  .value("converted_to"),
              "pdf");
    QFile::remove(sanitized->genFilePathFromFileId(output.signature));
}

TEST_F(ScanResultDocumentIT, NothingIsOutdatedWhileDefinitionsAndRuleAreOlderThanTheScan)
{
    storeFinishedExtractedFile();
    QVariantMap clamav = statustest::engineStatus(1);
    clamav.insert(tesk::ekm::status::definitionTime(), quint64(1699990000000ull));
    // An engine that does not count and one that is not the result's.
    QVariantMap other = statustest::engineStatus(1);
    other.insert(tesk::ekm::status::definitionTime(), quint64(RECEIVED * 2));
    QVariantMap filetype = statustest::engineStatus(2);
    filetype.insert(tesk::ekm::status::definitionTime(), quint64(RECEIVED * 2));
    status.setEngineStatus(QString(), {{"clamav", clamav}, {"other", other}, {"clamav_filetype", filetype}});
    policy.store.loadNewConfigurationVariant(policyChangedAt(RECEIVED + 400));
    sql(QStringLiteral("UPDATE scan.file SET action_ran = 'Quarantined' WHERE data_id = 'c-file'"));
    EXPECT_FALSE(member(document(QStringLiteral("c-file")), "process_info").contains("outdated_data"));
}

TEST_F(ScanResultDocumentIT, AUserIdThatNamesNobodyGivesAnEmptyUserName)
{
    file(1, QStringLiteral("orphan"), {{"request_type", "'rest'"}, {"user_id", "999"}});
    file(2, QStringLiteral("anns"), {{"request_type", "'rest'"}, {"user_id", QString::number(ann)}});
    EXPECT_EQ(member(document(QStringLiteral("orphan")), "process_info").value("username"), "");
    EXPECT_EQ(member(document(QStringLiteral("anns")), "process_info").value("username"), "LOCAL/ann");
}

TEST_F(ScanResultDocumentIT, ARequestIsLookedUpByDataIdOrByTheHashItsLengthNames)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString md5b = QStringLiteral("fedcba9876543210fedcba9876543210");
    file(1, QStringLiteral("by-rule-1"),
         {{"request_type", "'rest'"}, {"md5", text(MD5)}, {"sha1", text(SHA1)}, {"sha256", text(SHA256)},
          {"rule_id", "1"}, {"duration", "5"}, {"upload_timestamp", QString::number(now - 1000)}});
    file(2, QStringLiteral("by-rule-2"),
         {{"request_type", "'rest'"}, {"md5", text(MD5)}, {"rule_id", "2"}, {"duration", "5"},
          {"upload_timestamp", QString::number(now - 2000)}});
    file(3, QStringLiteral("long-ago"),
         {{"request_type", "'rest'"},
          {"md5", text(md5b)},
          {"rule_id", "1"},
          {"duration", "5"},
          {"upload_timestamp", QString::number(now - 600000)}});

    struct Case
    {
        const char* what;
        QString key;
        ScanLookUpType type;
        quint64 timeLimit;
        qint32 ruleId;
        const char* found; // nullptr: none
    };
    // Limits are points in time (upload at or after them); 0 is none.
    const quint64 hour = quint64(now) - 3600000;
    const quint64 minute = quint64(now) - 60000;
    const Case cases[] = {
        {"data id, limits ignored", QStringLiteral("long-ago"), ScanLookUpType::DataId, 1, 0, "long-ago"},
        {"unknown data id", QStringLiteral("nobody"), ScanLookUpType::DataId, hour, -1, nullptr},
        {"md5 any rule: the latest", MD5, ScanLookUpType::Hash, hour, -1, "by-rule-1"},
        {"md5 of rule 2", MD5, ScanLookUpType::Hash, hour, 2, "by-rule-2"},
        {"sha1", SHA1, ScanLookUpType::Hash, hour, 1, "by-rule-1"},
        {"sha256", SHA256, ScanLookUpType::Hash, hour, 1, "by-rule-1"},
        {"within the time limit", md5b, ScanLookUpType::Hash, hour, -1, "long-ago"},
        {"past the time limit", md5b, ScanLookUpType::Hash, minute, -1, nullptr},
        {"no time limit", md5b, ScanLookUpType::Hash, 0, -1, "long-ago"},
        {"rule id 0", MD5, ScanLookUpType::Hash, hour, 0, nullptr},
        {"another length", MD5.left(31), ScanLookUpType::Hash, hour, -1, nullptr},
        {"a data id as a hash", QStringLiteral("by-rule-1"), ScanLookUpType::Hash, hour, -1, nullptr},
        {"type invalid", QStringLiteral("by-rule-1"), ScanLookUpType::Invalid, hour, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<ScanRequest> found =
            StoreScanStatusBlock::getScanRequest(db.get(), c.key, c.type, c.timeLimit, c.ruleId);
        if (c.found) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->dataId, QLatin1String(c.found));
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
    EXPECT_EQ(StoreScanStatusBlock::getScanRequest(nullptr, QStringLiteral("long-ago"), ScanLookUpType::DataId, 0, -1),
              nullptr);
}


// The archive of storeArchiveOfThree().
class ScanResultPageIT : public ScanResultDocumentIT
{
protected:
    void SetUp() override
    {
        ScanResultDocumentIT::SetUp();
        storeArchiveOfThree();
    }
};

TEST_F(ScanResultPageIT, APageListsTheChildrenWithTheirShortMaps)
{
    const QVariantMap shown = page(QStringLiteral("arch"), ScanLookUpType::DataId, 0, 50);
    EXPECT_FALSE(shown.contains("stale"));
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "first_index": 0, "page_size": 50, "files_extracted_count": 3, "total_extracted_files": 7,
        "worst_data_id": "child-4",
        "files_in_archive": [
            {"data_id": "child-2", "display_name": "clean.txt", "file_type": "TXT", "file_type_description": "Text",
             "type_category": ["T"], "file_type_id": "txt", "file_size": 12, "scan_all_result_i": 0,
             "scan_all_result_a": "No Threat Detected", "detected_by": 0, "scanned_with": 1,
             "progress_percentage": 100,
             "process_info": {"progress_percentage": 100, "result": "Allowed", "blocked_reason": "",
                              "blocked_reasons": [], "verdicts": ["No Threat Detected"],
                              "post_processing": {"actions_ran": "", "actions_failed": ""}}},
            {"data_id": "child-3", "display_name": "waiting.bin", "file_type": "", "file_type_description": "",
             "type_category": [], "file_type_id": "", "file_size": 0, "scan_all_result_i": 255,
             "scan_all_result_a": "In Progress", "detected_by": 0, "scanned_with": 0, "progress_percentage": 5,
             "process_info": {"progress_percentage": 5, "result": "Processing", "blocked_reason": "",
                              "blocked_reasons": [], "verdicts": [],
                              "post_processing": {"actions_ran": "", "actions_failed": ""}}},
            {"data_id": "child-4", "display_name": "nested.zip", "file_type": "ZIP",
             "file_type_description": "Zip archive", "type_category": ["A"], "file_type_id": "zip", "file_size": 0,
             "scan_all_result_i": 1, "scan_all_result_a": "Infected", "detected_by": 1, "scanned_with": 2,
             "progress_percentage": 95, "files_extracted_count": 2,
             "process_info": {"progress_percentage": 95, "result": "Processing", "blocked_reason": "",
                              "blocked_reasons": [], "verdicts": [],
                              "post_processing": {"actions_ran": "", "actions_failed": ""}}}
        ]})").object();
    expectSameMembers(expected, QJsonObject::fromVariantMap(member(shown, "extracted_files")),
                      QStringLiteral("$.extracted_files"));
    EXPECT_EQ(member(shown, "extraction_info"), (QVariantMap{{"depth", 1}, {"cdr_time", 2}}));
    EXPECT_EQ(member(shown, "metadata"), (QVariantMap{{"ticket", "T-1"}}));
    EXPECT_FALSE(shown.contains("batch_files"));
    // The rest is the document of the archive itself.
    QVariantMap rest = shown;
    QVariantMap alone = document(QStringLiteral("arch"));
    for (const char* key : {"extracted_files", "extraction_info", "metadata"})
        rest.remove(key);
    alone.remove("extraction_info");
    EXPECT_EQ(rest, alone);
}

TEST_F(ScanResultPageIT, APageIsCutByIndexAndSizeAndPastTheEndLeftOut)
{
    QVariantMap shown = page(QStringLiteral("arch"), ScanLookUpType::DataId, 1, 1);
    const QVariantMap slice = member(shown, "extracted_files");
    ASSERT_EQ(slice.value("files_in_archive").toList().size(), 1);
    EXPECT_EQ(slice.value("files_in_archive").toList().first().toMap().value("data_id"), "child-3");
    EXPECT_EQ(slice.value("first_index"), 1u);
    EXPECT_EQ(slice.value("page_size"), 1u);
    // The stored count stands while it is not below the page.
    EXPECT_EQ(slice.value("files_extracted_count"), 1);

    shown = page(QStringLiteral("arch"), ScanLookUpType::DataId, 3, 50);
    EXPECT_FALSE(shown.contains("extracted_files"));
    EXPECT_EQ(member(shown, "extraction_info"), (QVariantMap{{"depth", 1}, {"cdr_time", 2}}));
    EXPECT_TRUE(shown.contains("metadata"));
}

TEST_F(ScanResultPageIT, AHashLookUpNeverShowsTheMetadata)
{
    const QVariantMap shown = page(QStringLiteral("arch"), ScanLookUpType::Hash, 0, 50);
    EXPECT_FALSE(shown.contains("metadata"));
    EXPECT_TRUE(shown.contains("extracted_files"));
    EXPECT_TRUE(page(QStringLiteral("arch"), ScanLookUpType::Invalid, 0, 50).contains("metadata"));
}

TEST_F(ScanResultPageIT, SelfOnlyShowsNoParentAndNoPageButTheReducedDetailsAndMetadata)
{
    file(5, QStringLiteral("inner"),
         {{"request_type", "'extracted'"},
          {"metadata", text(R"({"ticket": "T-2"})")},
          {"extraction_details", text(R"({"description": "Nested", "extraction_time": 1, "depth": 2})")}});
    linkToArchive(5, 1);
    file(6, QStringLiteral("inner-child"), {{"request_type", "'extracted'"}});
    linkToArchive(6, 5);

    const QVariantMap self = page(QStringLiteral("inner"), ScanLookUpType::DataId, 0, 50, true);
    for (const char* key : {"parent_data_id", "parent_path", "parent_type", "extracted_files"})
        EXPECT_FALSE(self.contains(key)) << key;
    EXPECT_EQ(member(self, "extraction_info"), (QVariantMap{{"depth", 2}}));
    EXPECT_EQ(member(self, "metadata"), (QVariantMap{{"ticket", "T-2"}}));

    const QVariantMap whole = page(QStringLiteral("inner"), ScanLookUpType::DataId, 0, 50);
    EXPECT_EQ(whole.value("parent_data_id"), "arch");
    EXPECT_EQ(member(whole, "extracted_files").value("files_in_archive").toList().size(), 1);
}

TEST_F(ScanResultPageIT, ABatchListsItsFilesAndKeepsItsOwnDetails)
{
    insertBatch(10, QStringLiteral("batch-1"), QStringLiteral("user_data"), QStringLiteral("'nightly'"));
    for (quint64 child : {2, 3})
        linkToBatch(child, 10);
    const QVariantMap shown = page(QStringLiteral("batch-1"), ScanLookUpType::DataId, 0, 50);
    const QVariantMap files = member(shown, "batch_files");
    EXPECT_EQ(files.value("first_index"), 0u);
    EXPECT_EQ(files.value("page_size"), 50u);
    EXPECT_EQ(files.value("batch_count"), 2);
    const QVariantList listed = files.value("files_in_batch").toList();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed.at(0).toMap().value("data_id"), "child-2");
    EXPECT_EQ(listed.at(1).toMap().value("data_id"), "child-3");
    EXPECT_FALSE(shown.contains("extracted_files"));
    EXPECT_EQ(shown.value("batch_id"), "batch-1");

    EXPECT_FALSE(page(QStringLiteral("batch-1"), ScanLookUpType::DataId, 2, 50).contains("batch_files"));
}

// The bytes of a document as the routes answer it (compact JSON): key
// order, number forms, escaping and empty members, pinned for each shape.
// A row stores its rows and gives the document.
struct DocumentBytesRow
{
    const char* name;
    std::function<QVariantMap(class ScanResultDocumentBytesIT&)> build;
};

class ScanResultDocumentBytesIT : public ScanResultDocumentIT, public testing::WithParamInterface<DocumentBytesRow>
{
public:
    using ScanResultDocumentIT::document;
    using ScanResultDocumentIT::page;
    using ScanResultDocumentIT::storeArchiveOfThree;
    using ScanResultDocumentIT::storeFinishedExtractedFile;
    using ScanResultDocumentIT::storeOutput;

    using ScanResultDocumentIT::context;
    using ScanResultDocumentIT::file;
    using ScanResultDocumentIT::linkToBatch;
    using ScanResultDocumentIT::RECEIVED;
    using ScanResultDocumentIT::insertBatch;
    using ScanResultDocumentIT::result;

    // The finished file's document cut to the level.
    QVariantMap cutAt(tesk::rest::Visibility level)
    {
        storeFinishedExtractedFile();
        QVariantMap cut;
        StoreScanStatusBlock::filterMap(QStringLiteral("c-file"),
                                        page(QStringLiteral("c-file"), ScanLookUpType::DataId, 0, 50), level, &cut);
        return cut;
    }
};

QByteArray goldenBytes(const std::string& name)
{
    QFile file(QStringLiteral(":/resultstest/golden/bytes/%1.json").arg(QString::fromStdString(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll().trimmed();
}

const DocumentBytesRow DOCUMENT_BYTES_ROWS[] = {
    {"finished extracted file with its page",
     [](ScanResultDocumentBytesIT& t) {
         t.storeFinishedExtractedFile();
         return t.page(QStringLiteral("c-file"), ScanLookUpType::DataId, 0, 50);
     }},
    {"finished extracted file alone shown complete",
     [](ScanResultDocumentBytesIT& t) {
         t.storeFinishedExtractedFile();
         return t.document(QStringLiteral("c-file"), true, true);
     }},
    {"finished extracted file at the medium level", [](ScanResultDocumentBytesIT& t) { return t.cutAt(2); }},
    {"finished extracted file at the minimum level", [](ScanResultDocumentBytesIT& t) { return t.cutAt(1); }},
    {"archive with a page of children",
     [](ScanResultDocumentBytesIT& t) {
         t.storeArchiveOfThree();
         return t.page(QStringLiteral("arch"), ScanLookUpType::DataId, 0, 50);
     }},
    {"archive by hash past its last child",
     [](ScanResultDocumentBytesIT& t) {
         t.storeArchiveOfThree();
         return t.page(QStringLiteral("arch"), ScanLookUpType::Hash, 3, 50);
     }},
    {"nested archive self only in the older file type form",
     [](ScanResultDocumentBytesIT& t) {
         t.storeArchiveOfThree();
         return t.page(QStringLiteral("child-4"), ScanLookUpType::DataId, 0, 50, true);
     }},
    {"file in progress with one result of two",
     [](ScanResultDocumentBytesIT& t) {
         t.file(1, QStringLiteral("running"),
               {{"request_type", "'rest'"},
                {"av_engine_count", "2"},
                {"receive_data_timestamp", QString::number(t.RECEIVED)},
                {"upload_timestamp", QString::number(t.RECEIVED + 20)},
                {"start_time", QString::number(t.RECEIVED + 30)},
                {"hash_time", "4"},
                {"filetype_details", text(R"({"filetype_info": {"type": "PDF", "description": "PDF document",
                                            "groupIDs": ["D", "G"], "typeID": "pdf"}, "filetype_time": 8})")}});
         t.result(1, QStringLiteral("ClamAV"), Verdict::Suspicious,
                  {{"scan_description", "'Heuristic \"x\"\\\\y'"}, {"scan_duration", "7"}});
         return t.page(QStringLiteral("running"), ScanLookUpType::DataId, 0, 50);
     }},
    {"verdict before its processing time",
     [](ScanResultDocumentBytesIT& t) {
         t.file(1, QStringLiteral("almost"), {{"request_type", "'rest'"}, {"verdict", "0"}, {"blocked", "false"}});
         return t.page(QStringLiteral("almost"), ScanLookUpType::DataId, 0, 50);
     }},
    {"failed download with metadata and odd texts",
     [](ScanResultDocumentBytesIT& t) {
         t.file(1, QStringLiteral("fetched"),
               {{"request_type", "'rest'"},
                {"display_name", text(QStringLiteral(u"r\u00e9sum\u00e9 \U0001F600\t\"1\".txt"))},
                {"download_url", "'https://user:secret@example.test/a?b=1'"},
                {"download_status", "3"},
                {"download_error", "'refused'"},
                {"verdict", "0"},
                {"blocked", "false"},
                {"duration", "40"},
                {"action_ran", "'Sanitized | Quarantined'"},
                {"action_failed", "'Copied'"},
                {"metadata", text(R"({"ticket": "T-\u0001", "n": 1.5, "big": 12345678901234, "list": [true, null]})")},
                {"extraction_details", text(R"({"extraction_time": 2, "wait_child_files_time": 3})")},
                {"cloud_details", text(R"({"cloud_lookup_time": -4})")},
                {"vulnerability_details", text("not json")}});
         return t.page(QStringLiteral("fetched"), ScanLookUpType::DataId, 0, 50);
     }},
    {"stored sanitized output",
     [](ScanResultDocumentBytesIT& t) {
         t.file(1, QStringLiteral("cleaned"),
               {{"request_type", "'rest'"}, {"action_ran", "'Sanitized'"}, {"verdict", "0"}, {"duration", "10"},
                {"blocked", "false"}, {"sanitized_details", text(R"({"cdr_time": 3, "mode": "pdf"})")}});
         tesk::core::SanitizedFile output;
         output.requestId = 1;
         output.signature = QStringLiteral("5a1e0000000000000000000000000000000000000000000000000000000000dd");
         output.fileName = QStringLiteral("cleaned.pdf");
         output.convertedTo = QStringLiteral("pdf");
         t.storeOutput(output);
         return t.page(QStringLiteral("cleaned"), ScanLookUpType::DataId, 0, 50);
     }},
    {"batch with its files",
     [](ScanResultDocumentBytesIT& t) {
         t.storeArchiveOfThree();
         t.insertBatch(10, QStringLiteral("batch-1"), QStringLiteral("user_data, user_agent, rule"),
                       QStringLiteral("'nightly', 'batch-agent/1', 'Default'"));
         for (quint64 child : {2, 3})
             t.linkToBatch(child, 10);
         return t.page(QStringLiteral("batch-1"), ScanLookUpType::DataId, 0, 50);
     }},
    {"unknown data id",
     [](ScanResultDocumentBytesIT& t) {
         QVariantMap output;
         StoreScanStatusBlock::createMapWithExtracted(QStringLiteral("gone"), ScanLookUpType::DataId, nullptr,
                                                      t.context, output, 0, 50, false);
         return output;
     }},
};

TEST_P(ScanResultDocumentBytesIT, TheDocumentKeepsItsBytes)
{
    const QVariantMap shown = GetParam().build(*this);
    const std::string name = testsupport::testName(GetParam().name);
    EXPECT_EQ(tesk::compactJson(shown).toStdString(), goldenBytes(name).toStdString()) << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ScanResultDocumentBytesIT, testing::ValuesIn(DOCUMENT_BYTES_ROWS),
                         testsupport::rowName<DocumentBytesRow>);

// Rule 1 "Default" as policyChangedAt() gives it, showing everyone the
// whole document.
QVariantMap openPolicyChangedAt(qint64 ruleChanged)
{
    const QByteArray rules = QStringLiteral(R"({"items": [{"id": 1, "name": "Default", "active": true, "zone_id": 1,
        "workflow_id": 1, "last_modified": %1, "result_allowed": [{"role": "#", "visibility": 3}]}]})")
                                 .arg(ruleChanged)
                                 .toUtf8();
    return userstest::scanPolicy(rules, R"({"items": [{"id": 1, "name": "scan", "active": true, "workflow": {}}]})",
                                 R"({"items": [{"id": 1, "name": "Anywhere", "active": true, "networks": ["*"]}]})");
}

// Polls of GET "/file/<data_id>" as its definition runs them, of requests
// held in the request cache, owned by ann: the answer served from a kept
// document against the one built afresh.
class KeptResultDocumentIT : public ScanResultDocumentIT
{
protected:
    static inline const QString ANYONE_READER = QStringLiteral("b3");
    static inline const QString OWN_READER = QStringLiteral("c4");

    void SetUp() override
    {
        ScanResultDocumentIT::SetUp();
        // Takes id 2, which the callers below must not share with ann.
        callers.add(QStringLiteral("a2"), QStringLiteral("placeholder"), {});
        callers.add(ANYONE_READER, QStringLiteral("anyone-reader"),
                    {{"fetch", QStringList{QStringLiteral("read"), QStringLiteral("anyone")}}});
        callers.add(OWN_READER, QStringLiteral("own-reader"), {{"fetch", QStringList{QStringLiteral("read")}}});
        // The callers must not be ann, whose files they read.
        ASSERT_NE(ann, 3u);
        ASSERT_NE(ann, 4u);
        policy.store.loadNewConfigurationVariant(openPolicyChangedAt(RECEIVED - 1000));
    }

    // A row of ann's under rule 1 with the columns given, then cached with
    // its engine results, as a request of this core is.
    void cachedFile(quint64 requestId, const QString& dataId, Columns columns)
    {
        columns += Columns{{"user_id", QString::number(ann)},
                           {"rule_id", QStringLiteral("1")},
                           {"rule", QStringLiteral("'Default'")},
                           {"receive_data_timestamp", QString::number(RECEIVED)}};
        file(requestId, dataId, columns);
        cache(dataId);
    }

    // Files 6 and 7, clean members of archive 5.
    static void cleanMembersOfArchive5()
    {
        for (quint64 child : {6, 7}) {
            file(child, QStringLiteral("member-%1").arg(child),
                 {{"request_type", "'extracted'"}, {"verdict", "0"}, {"duration", "5"}, {"av_engine_count", "1"}});
            result(child, QStringLiteral("ClamAV"), Verdict::NoThreatDetected);
            linkToArchive(child, 5);
        }
    }

    void cache(const QString& dataId)
    {
        const std::unique_ptr<ScanRequest> stored = request(dataId);
        ASSERT_NE(stored, nullptr);
        db->addToCache(*stored, false, true);
        db->queryScanResults(dataId, stored->requestId, stored->instanceId, true);
    }

    // The body the route answers the caller (an API key, or none), or
    // "403" for the refusal.
    QByteArray poll(const QString& caller, const QString& dataId)
    {
        tesk::workflow::WorkflowContext run;
        run.m_services = &registry;
        run.insert(QStringLiteral("rest.params.1"), dataId);
        if (!caller.isEmpty())
            run.insert(QStringLiteral("rest.header.apikey"), caller);
        const QVariantMap visibility{{"type", "DataId"},
                                     {"output", "level"},
                                     {"input", "&rest.params.1"},
                                     {"store_scanrequest", true}};
        const QVariantMap query{{"type", "DataId"},
                                {"output", "result"},
                                {"input", "&rest.params.1"},
                                {"level", "&level"},
                                {"session_id", "&rest.header.apikey"}};
        for (const auto& [name, options] : {std::pair{"GetUserVisibility", visibility}, {"StoreScanStatus", query}}) {
            const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
                blocks.createWorkflowBlock(QLatin1String(name), run));
            if (!block || !block->start(options)) {
                ADD_FAILURE() << name << " failed";
                return {};
            }
        }
        if (!run.m_variables.value(QStringLiteral("permission")).toBool())
            return "403";
        return tesk::compactJson(run.m_variables.value(QStringLiteral("result")).toMap());
    }

    // The engine's definitions as of time.
    void definitionsAt(quint64 time)
    {
        QVariantMap clamav = statustest::engineStatus(1);
        clamav.insert(tesk::ekm::status::definitionTime(), time);
        status.setEngineStatus(QString(), {{"clamav", clamav}});
    }

    // No scan rows left, the definitions as of time and the rule last
    // changed before any scan.
    void startAfresh(quint64 definitions)
    {
        sql(QStringLiteral("DELETE FROM scan.file"));
        sql(QStringLiteral("DELETE FROM scan.result"));
        sql(QStringLiteral("DELETE FROM scan.archive_link"));
        sql(QStringLiteral("DELETE FROM sanitized.file"));
        definitionsAt(definitions);
        policy.store.loadNewConfigurationVariant(openPolicyChangedAt(RECEIVED - 1000));
    }

    bool kept(const QString& dataId) const
    {
        tesk::core::CacheStamp stamp;
        const std::unique_ptr<ScanRequest> cached = db->queryScanRequest(dataId, stamp);
        return cached && db->keptDocument(dataId, stamp) != nullptr;
    }

    // Drops what is kept: the next poll builds the answer afresh.
    void forget(const QString& dataId)
    {
        tesk::core::ScanDbTestAccess::update(*db, dataId, [](tesk::core::CachedScanRequest&) {});
    }

    // The answer built afresh, which leaves a document kept again.
    QByteArray fresh(const QString& caller, const QString& dataId)
    {
        forget(dataId);
        return poll(caller, dataId);
    }

    tesk::core::CoreWorkflowBlockRegistry blocks;
};

TEST_F(KeptResultDocumentIT, EveryStateAnswersAsTheDocumentBuiltAfresh)
{
    cachedFile(1, QStringLiteral("queued"), {{"request_type", "'rest'"}, {"verdict", "255"}, {"duration", "-1"}});
    cachedFile(2, QStringLiteral("running"),
               {{"request_type", "'rest'"}, {"verdict", "255"}, {"duration", "-1"},
                {"start_time", QString::number(RECEIVED + 10)}, {"av_engine_count", "2"}});
    result(2, QStringLiteral("ClamAV"), Verdict::NoThreatDetected);
    cache(QStringLiteral("running"));
    cachedFile(3, QStringLiteral("clean"),
               {{"request_type", "'rest'"}, {"verdict", "0"}, {"duration", "10"}, {"blocked", "false"},
                {"start_time", QString::number(RECEIVED + 10)}, {"av_engine_count", "1"}});
    result(3, QStringLiteral("ClamAV"), Verdict::NoThreatDetected);
    cache(QStringLiteral("clean"));
    cachedFile(4, QStringLiteral("infected"),
               {{"request_type", "'rest'"}, {"verdict", "1"}, {"duration", "10"}, {"blocked", "true"},
                {"blocked_reason", "'[1]'"}, {"start_time", QString::number(RECEIVED + 10)},
                {"av_engine_count", "1"}});
    result(4, QStringLiteral("ClamAV"), Verdict::Infected, {{"scan_description", "'Eicar-Test-Signature'"}});
    cache(QStringLiteral("infected"));
    cleanMembersOfArchive5();
    cachedFile(5, QStringLiteral("archive"),
               {{"request_type", "'rest'"}, {"verdict", "0"}, {"duration", "20"}, {"blocked", "false"},
                {"start_time", QString::number(RECEIVED + 10)}, {"extracted_num", "2"},
                {"total_extracted_num", "2"}, {"extraction_details", text(R"({"description": "Extracted"})")}});
    // Still extracting: one child so far, and one whose size estimate shows
    // the extracted share before any child is linked.
    file(9, QStringLiteral("member-9"), {{"request_type", "'extracted'"}, {"verdict", "255"}, {"duration", "-1"}});
    linkToArchive(9, 8);
    cachedFile(8, QStringLiteral("extracting"),
               {{"request_type", "'rest'"}, {"verdict", "255"}, {"duration", "-1"},
                {"start_time", QString::number(RECEIVED + 10)}, {"extracted_num", "1"}});
    cachedFile(10, QStringLiteral("unpacking"),
               {{"request_type", "'rest'"}, {"verdict", "255"}, {"duration", "-1"},
                {"start_time", QString::number(RECEIVED + 10)}});
    db->setEstimatedExtractedSize(10, QStringLiteral("unpacking"), 1000);
    db->updateExtractedFileSize(10, QStringLiteral("unpacking"), 250);

    struct Row
    {
        const char* state;
        QString dataId;
        QString caller;
        bool kept;
        const char* shows;
    };
    const Row rows[] = {
        {"queued", QStringLiteral("queued"), ANYONE_READER, true, R"("progress_percentage":5)"},
        {"in progress", QStringLiteral("running"), ANYONE_READER, true, R"("progress_percentage":75)"},
        {"extracting, no child yet", QStringLiteral("unpacking"), ANYONE_READER, true,
         R"("progress_percentage":17)"},
        // Its children change without its own entry.
        {"extracting, a child linked", QStringLiteral("extracting"), ANYONE_READER, false,
         R"("data_id":"member-9")"},
        {"final clean", QStringLiteral("clean"), ANYONE_READER, true, R"("scan_all_result_a":"No Threat Detected")"},
        {"final infected", QStringLiteral("infected"), ANYONE_READER, true, R"("threat_found":"Eicar-Test-Signature")"},
        {"archive with children", QStringLiteral("archive"), ANYONE_READER, true, R"("data_id":"member-7")"},
        // The document is built before the refusal, as the route always did.
        {"another user's", QStringLiteral("clean"), OWN_READER, true, "403"},
        {"no credential", QStringLiteral("infected"), QString(), true, "403"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        forget(row.dataId);
        const QByteArray first = poll(row.caller, row.dataId);
        EXPECT_EQ(kept(row.dataId), row.kept);
        const QByteArray again = poll(row.caller, row.dataId);
        EXPECT_TRUE(again.contains(row.shows)) << again.toStdString();
        EXPECT_EQ(again, first);
        EXPECT_EQ(again, fresh(row.caller, row.dataId));
    }
}

// A finished archive's document kept for one look-up and page, then asked
// for with each part of that changed: each answers as built afresh, and the
// kept one still answers its own.
TEST_F(KeptResultDocumentIT, AKeptDocumentAnswersOnlyTheLookUpAndPageItWasBuiltFor)
{
    cleanMembersOfArchive5();
    cachedFile(5, QStringLiteral("archive"),
               {{"request_type", "'rest'"}, {"verdict", "0"}, {"duration", "20"}, {"blocked", "false"},
                {"start_time", QString::number(RECEIVED + 10)}, {"extracted_num", "2"},
                {"total_extracted_num", "2"}, {"metadata", text(R"({"ticket": "T-3"})")}});
    result(5, QStringLiteral("ClamAV"), Verdict::NoThreatDetected);
    cache(QStringLiteral("archive"));
    struct Ask
    {
        const char* what;
        ScanLookUpType type;
        quint64 first;
        quint64 size;
        bool selfOnly;
    };
    const auto answer = [&](const Ask& ask) {
        tesk::workflow::WorkflowContext run;
        run.m_services = &registry;
        tesk::core::CacheStamp stamp;
        const std::unique_ptr<ScanRequest> cached = db->queryScanRequest(QStringLiteral("archive"), stamp);
        QVariantMap output;
        StoreScanStatusBlock::keptMapWithExtracted(QStringLiteral("archive"), ask.type, cached.get(), stamp, run,
                                                   output, ask.first, ask.size, ask.selfOnly);
        return output;
    };
    const Ask own{"the page it was built for", ScanLookUpType::DataId, 0, 50, false};
    const Ask others[] = {
        {"a hash look-up", ScanLookUpType::Hash, 0, 50, false},
        {"a later first index", ScanLookUpType::DataId, 1, 50, false},
        {"a smaller page", ScanLookUpType::DataId, 0, 1, false},
        {"the file alone", ScanLookUpType::DataId, 0, 50, true},
    };
    const QVariantMap built = answer(own);
    ASSERT_TRUE(kept(QStringLiteral("archive")));
    for (const Ask& ask : others) {
        SCOPED_TRACE(ask.what);
        const QVariantMap shown = answer(ask);
        EXPECT_FALSE(shown == built);
        EXPECT_TRUE(shown == page(QStringLiteral("archive"), ask.type, ask.first, ask.size, ask.selfOnly));
        // Keeps the document of this page in place of the first one.
        EXPECT_TRUE(answer(own) == built);
    }
}

TEST_F(KeptResultDocumentIT, AChangeAfterTheScanShowsInTheNextPoll)
{
    constexpr quint64 scanned = RECEIVED + 10;
    tesk::core::SanitizedFile output;
    output.requestId = 1;
    output.signature = QStringLiteral("5a1e0000000000000000000000000000000000000000000000000000000000ff");
    output.fileName = QStringLiteral("done.pdf");
    output.convertedTo = QStringLiteral("pdf");
    struct Case
    {
        const char* change;
        std::function<void()> apply;
    };
    const Case cases[] = {
        {"newer engine definitions", [&] { definitionsAt(scanned + 5000); }},
        {"the rule changed", [&] { policy.store.loadNewConfigurationVariant(openPolicyChangedAt(scanned + 5000)); }},
        {"the sanitized output gone",
         [&] { ASSERT_TRUE(QFile::remove(sanitized->genFilePathFromFileId(output.signature))); }},
        {"an action ran", [&] { db->addAction(QStringLiteral("done"), QStringLiteral("Quarantined"), true); }},
        {"the history emptied", [&] { d().doCleanup(0); }},
        // Last: ann stays gone.
        {"the owner gone", [&] { sql(QStringLiteral("DELETE FROM setup.shared_user WHERE name = 'ann'")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        startAfresh(scanned - 5000);
        file(2, QStringLiteral("part"),
             {{"request_type", "'extracted'"}, {"verdict", "0"}, {"duration", "5"}, {"av_engine_count", "1"}});
        linkToArchive(2, 1);
        cachedFile(1, QStringLiteral("done"),
                   {{"request_type", "'rest'"}, {"verdict", "0"}, {"duration", "10"}, {"blocked", "false"},
                    {"start_time", QString::number(scanned)}, {"action_ran", "'Sanitized'"}, {"extracted_num", "1"},
                    {"av_engine_count", "1"}});
        result(1, QStringLiteral("ClamAV"), Verdict::NoThreatDetected,
               {{"engine_db_timestamp", QString::number(scanned - 5000)}});
        cache(QStringLiteral("done"));
        ASSERT_NO_FATAL_FAILURE(storeOutput(output));

        const QByteArray before = poll(ANYONE_READER, QStringLiteral("done"));
        ASSERT_TRUE(kept(QStringLiteral("done")));
        ASSERT_EQ(poll(ANYONE_READER, QStringLiteral("done")), before);
        c.apply();
        const QByteArray after = poll(ANYONE_READER, QStringLiteral("done"));
        EXPECT_NE(after, before);
        EXPECT_EQ(after, fresh(ANYONE_READER, QStringLiteral("done")));
        QFile::remove(sanitized->genFilePathFromFileId(output.signature));
    }
}

// A file in progress keeps its document too: every input that can change
// it while the file runs is applied once between two polls, and the next
// poll answers as a document built afresh.
TEST_F(KeptResultDocumentIT, EveryChangeOfAFileInProgressShowsInTheNextPoll)
{
    constexpr quint64 started = RECEIVED + 10;
    const QString busy = QStringLiteral("busy");
    tesk::core::SanitizedFile output;
    output.requestId = 1;
    output.signature = QStringLiteral("5a1e0000000000000000000000000000000000000000000000000000000000aa");
    output.fileName = QStringLiteral("busy.pdf");
    output.convertedTo = QStringLiteral("pdf");
    const auto engineResult = [](const QString& engine, Verdict verdict) {
        tesk::core::ScanResult result;
        result.engineName = engine;
        result.engineId = engine.toLower();
        result.verdict = verdict;
        return result;
    };
    struct Case
    {
        const char* change;
        std::function<void()> apply;
        // The reply after the change, when it is a refusal.
        QByteArray refused = {};
    };
    const Case cases[] = {
        {"an engine's result", [&] { db->insertScanResult(busy, engineResult("Other", Verdict::Infected)); }},
        {"the name being scanned", [&] { db->setLatestProcessedName(busy, QStringLiteral("inner.txt")); }},
        {"the verdict", [&] { db->finishScanRequest(busy, Verdict::Infected, Verdict::Infected); }},
        {"an issue", [&] { db->addProcessIssue(busy, {{"description", "Unreadable"}}); }},
        {"an action ran", [&] { db->addAction(busy, QStringLiteral("Quarantined"), true); }},
        {"the extracted share", [&] {
             db->setEstimatedExtractedSize(1, busy, 1000);
             ASSERT_EQ(poll(ANYONE_READER, busy), fresh(ANYONE_READER, busy));
             ASSERT_TRUE(kept(busy));
             db->updateExtractedFileSize(1, busy, 400);
         }},
        {"a child linked", [&] {
             file(2, QStringLiteral("inner"), {{"request_type", "'extracted'"}, {"verdict", "0"}, {"duration", "5"}});
             db->linkExtractedToArchive(busy, QStringLiteral("inner"), 2);
         }},
        {"a sanitized output stored", [&] { storeOutput(output); }},
        {"newer engine definitions", [&] { definitionsAt(started + 5000); }},
        {"the rule changed", [&] { policy.store.loadNewConfigurationVariant(openPolicyChangedAt(started + 5000)); }},
        {"the caller's right to read others' files withdrawn", [&] {
             callers.add(ANYONE_READER, QStringLiteral("anyone-reader"), {{"fetch", QStringList{QStringLiteral("read")}}});
         }, "403"},
        // Last: ann stays gone.
        {"the owner gone", [&] { sql(QStringLiteral("DELETE FROM setup.shared_user WHERE name = 'ann'")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        startAfresh(started - 5000);
        callers.add(ANYONE_READER, QStringLiteral("anyone-reader"),
                    {{"fetch", QStringList{QStringLiteral("read"), QStringLiteral("anyone")}}});
        ASSERT_NE(ann, 5u);
        db->removeRequestFromHub(busy);
        cachedFile(1, busy,
                   {{"request_type", "'rest'"}, {"verdict", "255"}, {"duration", "-1"},
                    {"start_time", QString::number(started)}, {"action_ran", "'Sanitized'"}});
        result(1, QStringLiteral("ClamAV"), Verdict::NoThreatDetected,
               {{"engine_db_timestamp", QString::number(started - 5000)}});
        cache(busy);

        const QByteArray before = poll(ANYONE_READER, busy);
        ASSERT_TRUE(kept(busy));
        ASSERT_EQ(poll(ANYONE_READER, busy), before);
        c.apply();
        const QByteArray after = poll(ANYONE_READER, busy);
        EXPECT_NE(after, before);
        EXPECT_EQ(after, fresh(ANYONE_READER, busy));
        if (!c.refused.isEmpty()) {
            EXPECT_EQ(after, c.refused);
        }
        QFile::remove(sanitized->genFilePathFromFileId(output.signature));
    }
}

// Polls on many threads while the file keeps changing: each answer is a
// whole document of one state, and the last change shows once it is made.
// Nobody's file under no rule: nothing asks a store's owner thread.
TEST_F(KeptResultDocumentIT, PollsOnManyThreadsServeWholeDocumentsWhileTheFileChanges)
{
    file(1, QStringLiteral("busy"),
         {{"request_type", "'rest'"}, {"verdict", "0"}, {"duration", "10"}, {"blocked", "false"},
          {"start_time", QString::number(RECEIVED + 10)}, {"av_engine_count", "1"}});
    result(1, QStringLiteral("ClamAV"), Verdict::NoThreatDetected);
    cache(QStringLiteral("busy"));
    constexpr int changes = 40;
    const auto lastScanned = [](const QVariantMap& document) {
        return document.value(QStringLiteral("scan_results")).toMap().value(QStringLiteral("last_file_scanned"));
    };
    const auto pollOnce = [&] {
        tesk::workflow::WorkflowContext run;
        run.m_services = &registry;
        tesk::core::CacheStamp stamp;
        const std::unique_ptr<ScanRequest> cached = db->queryScanRequest(QStringLiteral("busy"), stamp);
        QVariantMap answer;
        StoreScanStatusBlock::keptMapWithExtracted(QStringLiteral("busy"), ScanLookUpType::DataId, cached.get(),
                                                   stamp, run, answer, 0, 50, false);
        return answer;
    };
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t) {
        pollers.emplace_back([&] {
            for (int i = 0; i < 200 || writing; ++i) {
                const QVariantMap answer = pollOnce();
                const QVariant name = lastScanned(answer);
                // A document of one state: its name is one that was set, and
                // its own data id is there.
                if ((name.isValid() && name.toInt() >= changes)
                    || answer.value(QStringLiteral("data_id")) != QStringLiteral("busy"))
                    ++torn;
            }
        });
    }
    for (int i = 0; i < changes; ++i)
        db->setLatestProcessedName(QStringLiteral("busy"), QString::number(i));
    writing = false;
    for (std::thread& poller : pollers)
        poller.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(lastScanned(pollOnce()), QString::number(changes - 1));
    const QVariantMap served = pollOnce();
    forget(QStringLiteral("busy"));
    EXPECT_EQ(served, pollOnce());
}

} // namespace scanresultdocument_it
