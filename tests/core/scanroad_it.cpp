// The scan road as a client meets it: Debian's nginx on loopback in front of
// the shipped definitions, the real database and engine-kernel modules, and
// fixture rules.

#include "outputstores.h"
#include "roadcases.h"
#include "scanharness.h"
#include "scandbtestaccess.h"

#include "ekm/scriptedekm.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/yamlstream.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/status/statusconstants.h"
#include "rest/baseconfig.h"
#include "support/eventloopwait.h"
#include "support/packagefolder.h"
#include "support/samplefiles.h"
#include "support/testcertificates.h"
#include "support/testsignatures.h"
#include "support/updatetestsupport.h"
#include "users/defaultworkflowoptions.h"

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace scanroad_it {

namespace {

using tesk::Verdict;
using testsupport::CannedCallers;
using testsupport::HttpReply;

// A reference instead of a copy: this name and the harness's stand for one object, so results are
// compared with the very id the harness uses.
const QString& SIGNATURE_ENGINE = coretest::ROAD_SIGNATURE_ENGINE;
// The file most tests upload when its content does not matter. It matches neither the block list,
// the signature engine nor the YARA marker, so the verdict under the rule "open" is
// NoThreatDetected.
const QByteArray CLEAN = "A plain text file of the scan road.\n";
// The rule "blocklist" takes the hash from these bytes through sha256Of, so the text can be edited
// without touching the policy. It must differ from CLEAN, which is expected to pass elsewhere.
const QByteArray BLOCKED = "A file whose hash the block list names.\n";
// The name of the certificate the rule "certified" signs batch certificates with.
const QString ROAD_SIGNER = QStringLiteral("road-signer");

// Gives 64 hexadecimal digits in lower case. The tests compare this form with the stored sha256
// and use it as the id of a quarantined file; the "/hash/" route is also asked with the upper-case
// form and finds the same file.
QString sha256Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Wraps the list as {"items": [...]}, the same shape as the zones literal in roadPolicy(), since
// all three texts go to scanPolicy together.
QByteArray itemsJson(const QVariantList& items)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(items)}}).toJson();
}

// A rule of the loopback zone with its own settings over those of its workflow.
QVariantMap rule(int id, const QString& name, const QVariantMap& settings = {}, int workflow = 1)
{
    // zone_id 1 is the loopback zone that roadPolicy() defines, so a request from curl on this
    // machine falls under the rule. workflow_id has to be one of the ids 1 to 3 given there.
    return {{"id", id}, {"name", name}, {"active", true}, {"zone_id", 1}, {"workflow_id", workflow},
            {"option_values", settings}};
}

// The rule issuing certificates for its batches, signed by ROAD_SIGNER and valid for a day.
QVariantMap certifying(QVariantMap rule)
{
    // The map is taken by value, so the caller's rule stays as it was. The certificate keys go in
    // at the top level of the rule, beside "id" and "name", not into its "option_values".
    rule.insert(QVariantMap{{"allow_cert", true}, {"allow_cert.cert", ROAD_SIGNER}, {"allow_cert.cert_validity", 24}});
    return rule;
}

// Sanitized docx files keep their source's password; an encrypted document
// is decrypted as an archive unless told not to. Whether archives of its
// type are rebuilt has no part in it.
QVariantMap encryptedDocumentSettings(bool extract, bool rebuildArchives = false)
{
    // The extract flag is what separates rule 16 from rule 17: with true the document is opened
    // with the request's password, with false it reaches the sanitization as it came.
    QVariantMap settings{{"ds.filescan", true},
                         {"ds.filescan.docx.group.convert", true},
                         {"ds.filescan.docx.group.convert_to", "docx"},
                         {"ds.filescan.retain_password", true},
                         {"ds.filescan.retain_password.support_docx", true},
                         {"archive.archive_handling.extract_encrypt", extract}};
    // QMap's insert of another map adds its entries and overwrites equal keys. None of these two
    // keys is set above, so the settings differ from the plain case just by the archive
    // rebuilding, which rule 18 uses to show that it changes nothing for a document.
    if (rebuildArchives)
        settings.insert({{"compression.docx.group.compress", true}, {"compression.docx.group.compress_to", "docx"}});
    return settings;
}

// Workflow items hold the default definition (the schema store's
// pre-processors will put it there) and the settings of the built-in
// workflows; rules choose among them by name through the "rule" header.
QVariantMap roadPolicy()
{
    // Built once and shared by the three workflows, which therefore run the same blocks and differ
    // in their options alone.
    const QVariantMap definition = coretest::defaultScanDefinition();
    const auto workflow = [&](int id, const QString& name, const QVariantMap& options) {
        return QVariantMap{{"id", id}, {"name", name}, {"active", true}, {"workflow", definition},
                           {"option_values", options}};
    };
    const QVariantList workflows{
        workflow(1, tesk::rest::DEFAULT_WF, tesk::rest::DEFAULT_WF_OPTS),
        workflow(2, tesk::rest::EXECUTABLES_ONLY_WF, tesk::rest::getDefaultOnlyExecutablesWorkflowOptions()),
        workflow(3, tesk::rest::SKIP_IMAGES_WF, tesk::rest::getDefaultWOImagesWorkflowOptions())};
    // The expression is anchored at the end of the name: notes.txt matches, notes.bin does not. In
    // the C++ literal the backslash is doubled, so the policy receives \.txt$ with a literal dot.
    const QVariantList textFilter{QVariantMap{{"extension", "\\.txt$"}, {"size_check", false}, {"size_check.size", 0}}};
    // Tests pick a rule by its name through the "rule" header, so the names here are part of the
    // tests. A file uploaded without that header lands under "open":
    // ResultQueriesAnswerTheOwnerUnknownFilesBadValuesAndOtherUsers finds such a file with
    // ?rule=open. Rules 5 and 11 differ only in the number of engines asked for, five against the
    // one the harness has.
    const QVariantList rules{
        rule(1, "open"),
        rule(2, "blocklist", {{"blacklist.hash", true}, {"blacklist.hash.filter", QStringList{sha256Of(BLOCKED)}}}),
        rule(3, "texts allowed",
             {{"whitelist.whitelist_filename", true}, {"whitelist.whitelist_filename.filter_scan_files", textFilter}}),
        rule(4, "one mebibyte", {{"scan.filescan.max_file_size", 1}}),
        rule(5, "five engines",
             {{"scan.filescan.check_av_engine", true}, {"scan.filescan.check_av_engine.av_engine_number", 5}}),
        rule(6, "executables", {}, 2),
        rule(7, "no images", {}, 3),
        rule(8, "stop when infected",
             {{"scan.filescan.skip_further_processing", true},
              {"scan.filescan.skip_further_processing.infected_result", true}}),
        rule(9, "external",
             {{"external_scanner.engines", QStringList{"hash-scanner"}},
              {"external_action.scripts", QStringList{"hash-action"}}}),
        rule(10, "quarantine", {{"process_info.quarantine", true}}),
        rule(11, "one engine",
             {{"scan.filescan.check_av_engine", true}, {"scan.filescan.check_av_engine.av_engine_number", 1}}),
        rule(12, "sanitize",
             {{"ds.filescan", true}, {"ds.filescan.txt.group.convert", true},
              {"ds.filescan.txt.group.convert_to", "pdf"}}),
        rule(13, "dlp", {{"dlp.filescan", true}, {"dlp.filescan.ccn", true}}),
        rule(14, "sanitize or block",
             {{"ds.filescan", true}, {"ds.filescan.txt.group.convert", true},
              {"ds.filescan.txt.group.convert_to", "pdf"}, {"ds.filescan.block_when_sanitize_failed", true},
              {"ds.filescan.timeout", 0}, {"ds.filescan.retry", 1}}),
        certifying(rule(15, "certified")),
        rule(16, "encrypted documents", encryptedDocumentSettings(true)),
        rule(17, "encrypted documents kept", encryptedDocumentSettings(false)),
        rule(18, "encrypted documents, archives rebuilt", encryptedDocumentSettings(true, true)),
        rule(19, "no executables",
             {{"blacklist.filename", true},
              {"blacklist.filename.filter_scan_files",
               QVariantList{QVariantMap{{"extension", "\\.exe$"}, {"size_check", false}, {"size_check.size", 0}}}}}),
        rule(20, "yara", {{"yara.filescan", true}}),
    };
    const QByteArray zones = R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(itemsJson(rules), itemsJson(workflows), zones);
}

// While alive the status manager knows no engine, as before the kernel
// reports its own; then it learns the kernel's engines again.
class EnginesUnknown
{
public:
    // Works as a scope: the constructor empties the status manager, the destructor fills it again.
    // The harness is held by reference and so has to outlive this object.
    explicit EnginesUnknown(coretest::ScanHarness& road)
        : m_road(road)
    {
        // An empty map for the whole module takes away the engines it had reported; the kernel
        // itself is untouched and can be asked for them later.
        m_road.status.setEngineStatus(QString(), {});
    }
    ~EnginesUnknown()
    {
        QVariantMap engines;
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a destructor. After a failed fetch the map is whatever fetchEngineStatus left,
        // and the failure is on record.
        EXPECT_TRUE(m_road.kernel.fetchEngineStatus(QString(), engines));
        m_road.status.setEngineStatus(QString(), engines);
    }
    // A copy would bring a second destructor, which would give the engines back while the first
    // object still counts on their absence.
    EnginesUnknown(const EnginesUnknown&) = delete;
    EnginesUnknown& operator=(const EnginesUnknown&) = delete;

private:
    coretest::ScanHarness& m_road;
};

// A reply the road gave, and the status and the whole body it should have.
struct ExpectedReply
{
    // Shown through SCOPED_TRACE and held as a bare pointer, so it should be a string literal.
    const char* what;
    // Holds a finished reply, not a request to make. The requests are sent while the vector is
    // being built, and a braced list is evaluated from left to right, so they reach the server in
    // the order of the rows.
    HttpReply reply;
    int status;
    QByteArray body;
};

void expectReplies(const std::vector<ExpectedReply>& replies)
{
    // The whole body is compared, so an empty expected body here demands an empty reply. A table
    // that wants to leave a body unchecked needs its own loop, as in
    // BatchMetadataHoldingU0000IsRefused400AndOpensNoBatch.
    for (const ExpectedReply& c : replies) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body.toStdString();
        EXPECT_EQ(c.reply.body, c.body);
    }
}

// GoogleTest makes a new fixture object for each test, so every test has its own harness, folder,
// log capture and upload counter. Derived fixtures choose another module folder and database
// through the constructor and wrap SetUp and TearDown around the ones here.
class ScanRoadIT : public testing::Test
{
protected:
    // Each suite has its own database: ctest runs suites at once.
    explicit ScanRoadIT(QString libraryFolder = QStringLiteral(QUILLON_MODULE_DIR),
                        QString database = QStringLiteral("scanroad_it"))
        : road(std::move(libraryFolder))
        , m_database(std::move(database))
    {
    }

    void SetUp() override
    {
        // unavailable() gives the reason why the road cannot run on this machine, and an empty
        // string when it can. The skip ends this function only; a derived SetUp goes on and has to
        // ask IsSkipped() itself.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        // start() returns an error text, empty on success, so a failing comparison prints the
        // cause. The assertion is fatal: with no road running, the test body is not entered.
        ASSERT_EQ(road.start(m_database, roadPolicy()), QString());
    }

    void TearDown() override
    {
        // Runs before road.stop() and also after a SetUp that failed, in which case the nginx log
        // may be the best hint there is.
        if (HasFailure()) {
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
            // sync() gives the captured lines. Without SCANROAD_ALL_LINES set just those
            // containing WARNING or ERROR are printed, because a scan logs far more than a failing
            // test needs.
            for (const QString& line : log.sync()) {
                if (qEnvironmentVariableIsSet("SCANROAD_ALL_LINES") || line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR")))
                    std::cerr << line.toStdString() << std::endl;
            }
        }
        road.stop();
    }

    // POSTs the bytes as a file of that name to the path, with the headers.
    HttpReply upload(const QByteArray& bytes, const QString& name, const QStringList& headers = {},
                     const QString& path = QStringLiteral("/file"))
    {
        // The counter gives each upload of a test its own file name, so a later upload does not
        // overwrite an earlier one's bytes.
        const QString file = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closing flushes the buffered bytes to disk. curl is another process and would otherwise
        // read a short or empty file.
        out.close();
        // The @ makes curl read the body from the file, so bytes such as U+0000, which cannot
        // stand in a program argument, arrive unchanged. The name travels in a header, where a
        // test writes special characters percent-encoded, as in evil.exe%20.
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                              QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: ") + name};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return road.request(arguments, path);
    }

    static QString dataIdOf(const HttpReply& reply)
    {
        // A soft check, since the function returns a value and a fatal assertion could not return
        // one. After a refusal the result is an empty string, so a caller that goes on with the id
        // meets its own failure next.
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
    }

    // A POST of the path (no body) as the caller of the key, with the headers.
    HttpReply post(const QString& path, const QString& key = QString(), const QStringList& headers = {}) const
    {
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST")};
        // An empty key adds no credential, which makes the default argument an anonymous request.
        arguments << testsupport::CannedCallers::as(key);
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return road.request(arguments, path);
    }

    // Opens a batch; its id, empty after a failure.
    QString openBatch(const QString& key = QString(), const QStringList& headers = {})
    {
        const HttpReply reply = post(QStringLiteral("/file/batch"), key, headers);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString batchId =
            QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("batch_id")).toString();
        // Compares the whole body with one rebuilt from the id, so a further member or other
        // spacing in the reply fails here. For a refused request the id is empty and this check
        // fails beside the one on the status.
        EXPECT_EQ(reply.body, QStringLiteral(R"({"batch_id":"%1"})").arg(batchId).toUtf8());
        // The length the tests also use for the made-up id 0123456789abcdef0123456789abcdef: an
        // unknown batch is thus refused for being unknown, not for its form.
        EXPECT_EQ(batchId.size(), 32);
        return batchId;
    }

    // The batch's report as the caller of the key sees it; empty after a failure.
    QJsonObject batchReport(const QString& batchId, const QString& key = QString()) const
    {
        // The id is put straight into the path, so a caller may append a query to it; the paging
        // check passes the id followed by ?page_size=1&first_index=1.
        const HttpReply reply = get(QStringLiteral("/file/batch/") + batchId, key);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).object();
    }

    // The data ids the report lists, in its order.
    static QStringList filesOf(const QJsonObject& report)
    {
        // Absent members turn into empty objects and arrays on the way, so an error document gives
        // an empty list without a crash. The status has to be checked by whoever fetched the
        // report.
        QStringList ids;
        for (const QJsonValue& file :
             report.value(QStringLiteral("batch_files")).toObject().value(QStringLiteral("files_in_batch")).toArray())
            ids << file.toObject().value(QStringLiteral("data_id")).toString();
        return ids;
    }

    // The report's "process_info" "result" and "scan_results" "scan_all_result_a".
    static QStringList outcomeOf(const QJsonObject& report)
    {
        // Returned as a pair in a list, so one comparison covers both texts, for example Blocked
        // and Infected. They belong together: a cancelled batch and a failed one are both Blocked
        // and differ in the second text.
        return {report.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
                report.value(QStringLiteral("scan_results"))
                    .toObject()
                    .value(QStringLiteral("scan_all_result_a"))
                    .toString()};
    }

    static QString batchHeader(const QString& batchId) { return QStringLiteral("batch: ") + batchId; }

    // The request once its run has ended (the queue counter is back at 0
    // and its processing time is stored); null when that takes a minute.
    std::unique_ptr<tesk::core::ScanRequest> finished(const QString& dataId)
    {
        // Waits for the end of the run in the core, which is not the same moment as the one when
        // the client sees 100 percent; polledResult() waits for that one.
        auto request = road.finishedRequest(dataId);
        // Adds a failure but still returns null, so a test has to follow with ASSERT_NE before it
        // reads a member of the request.
        if (!request)
            ADD_FAILURE() << "the scan of " << dataId.toStdString() << " did not finish";
        return request;
    }

    // A GET of the path as the caller of the key (none for an empty key).
    HttpReply get(const QString& path, const QString& key = QString()) const
    {
        return road.request(testsupport::CannedCallers::as(key), path);
    }

    // The result document GET "/file/<id>" shows once the processing is
    // complete; empty, after a failure, when that takes a minute.
    QJsonObject polledResult(const QString& dataId, const QString& key = QString())
    {
        // Filled by the lambda on each try, so after the wait it holds the last document received,
        // which is the complete one.
        QJsonObject document;
        bool refused = false;
        // Asks the route again and again, up to a minute with 50 as the pause, until the document
        // says 100. The request goes through nginx like a client's, so the test sees what a
        // polling client would see.
        const bool complete = testsupport::spinUntil(
            [&] {
                const HttpReply reply = get(QStringLiteral("/file/") + dataId, key);
                if (reply.status != 200) {
                    ADD_FAILURE() << "GET /file/" << dataId.toStdString() << ": " << reply.status << " "
                                  << reply.body.toStdString();
                    // Returning true ends the wait at once: a refusal does not turn into a result
                    // by asking again, and a further round would add the same failure once more.
                    // The flag tells this end apart from a completed scan.
                    refused = true;
                    return true;
                }
                document = QJsonDocument::fromJson(reply.body).object();
                return document.value(QStringLiteral("process_info"))
                           .toObject()
                           .value(QStringLiteral("progress_percentage"))
                       == 100;
            },
            60000, 50);
        // Has to come before the test of complete, which is true for a refusal as well.
        if (refused)
            return {};
        if (!complete) {
            // The document at hand is a half-finished one; returning an empty object keeps the
            // caller's checks from passing on it by chance.
            ADD_FAILURE() << "GET /file/" << dataId.toStdString() << " never showed the processing complete";
            return {};
        }
        return document;
    }

    // What GET "/file/<id>" shows of a finished file: its verdict, the
    // decision and one member of "scan_details" per engine result.
    static void expectShown(const QJsonObject& shown, const QString& dataId, Verdict verdict, bool blocked,
                            int engines)
    {
        const QJsonObject scanResults = shown.value(QStringLiteral("scan_results")).toObject();
        EXPECT_EQ(shown.value(QStringLiteral("data_id")).toString(), dataId);
        // The expected text comes from the same conversion the core offers, so this checks which
        // verdict is shown. Tests that care for the wording itself compare with a literal such as
        // Infected.
        EXPECT_EQ(scanResults.value(QStringLiteral("scan_all_result_a")).toString(),
                  tesk::verdictToString(verdict, false));
        EXPECT_EQ(shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
                  blocked ? QStringLiteral("Blocked") : QStringLiteral("Allowed"));
        // Counts the members of "scan_details", one for each engine that gave a result. A file
        // decided by a block or allow list has 0, because no engine was asked.
        EXPECT_EQ(scanResults.value(QStringLiteral("scan_details")).toObject().size(), engines)
            << QJsonDocument(shown).toJson().toStdString();
    }

    // Waits until the core is done with every request it was given: the
    // queue counter back at 0 and the kernel's resource folder empty; false
    // when that takes a minute.
    // Until it goes, the database refuses every new file's record (no taken data id).
    std::unique_ptr<testsupport::ScopedSql> refuseNewFiles() const
    {
        // The trigger raises a plain exception, which PostgreSQL reports with another code than a
        // unique violation. The test that plays a taken data id raises unique_violation instead.
        // The DROP statements say IF EXISTS, so the undoing does not fail when there is nothing
        // left. The caller has to keep the returned pointer: dropping it lets new files in again.
        return std::make_unique<testsupport::ScopedSql>(
            road.setup,
            QStringLiteral("CREATE FUNCTION scan.refuse_new_file() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'file refused by the test'; END$$; "
                           "CREATE TRIGGER refuse_new_file BEFORE INSERT ON scan.file "
                           "FOR EACH ROW EXECUTE FUNCTION scan.refuse_new_file()"),
            QStringLiteral("DROP TRIGGER IF EXISTS refuse_new_file ON scan.file; "
                           "DROP FUNCTION IF EXISTS scan.refuse_new_file()"));
    }

    bool drained()
    {
        // Both halves count: the queue place can be free while the kernel still holds a file, and
        // the other way round. The result has to be checked by the caller, since running out of
        // time just returns false.
        return testsupport::spinUntil(
            [&] { return road.status.getScanQueueInformation() == 0 && road.kernelFiles().isEmpty(); }, 60000);
    }

    QList<tesk::core::ScanResult> resultsOf(const tesk::core::ScanRequest& request)
    {
        // Results are found by the data id together with the request id and the instance id, so
        // the request must be one already stored, as finished() returns it.
        return road.scanDb->queryScanResults(request.dataId, request.requestId, road.scanDb->getInstanceId(), false);
    }

    // Configures ROAD_SIGNER, the certificate of the rule "certified", as
    // a new key pair of the PKI it returns; a failure adds one.
    testsupport::TestPki configureRoadSigner()
    {
        // A new key pair is made for each call, and the PKI is returned so that a test can check a
        // signature with the matching public certificate. Callers that only need certificates to
        // be issued ignore it.
        testsupport::TestPki pki = testsupport::makeTestPki(testsupport::TestKeyKind::Rsa);
        // Writes the PEM text into the test's temporary folder and gives back the full path,
        // because the configuration names files and not their content. The files last as long as
        // the fixture. The QFile goes out of scope at the end, which closes it and flushes the
        // bytes before the configuration is set.
        const auto written = [&](const QString& name, const QByteArray& content) {
            QFile out(folder.filePath(name));
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(content);
            return out.fileName();
        };
        // The name has to equal ROAD_SIGNER, which the rule "certified" carries as
        // allow_cert.cert; that text is the link between rule and key.
        const QVariantMap signer{{"name", ROAD_SIGNER},
                                 {"cert", written(QStringLiteral("signer.pem"), pki.server.certificate.toPem())},
                                 {"key", written(QStringLiteral("signer.key"), pki.server.key.toPem())}};
        QString error;
        // Goes through the call that can refuse, with its reason in error. The failure is a soft
        // one, so tests ask HasFailure() right after this function and stop there.
        EXPECT_TRUE(road.callers->store.setConfiguration(QStringLiteral("/admin/config/certs"),
                                                         {{"certs", QVariantList{signer}}}, QString(), error))
            << error.toStdString();
        return pki;
    }

    // The data ids of the files a batch certificate lists, in its order;
    // empty for a body that is no certificate.
    static QStringList filesOfCertificate(const QByteArray& body)
    {
        QStringList ids;
        try {
            // A certificate is a stream of two YAML documents, first the report and then the
            // signature. A JSON refusal such as {"err":"OPEN"} is itself valid YAML but a single
            // document, so the count of two is what turns it into an empty list.
            const std::vector<YAML::Node> documents = YAML::LoadAll(body.toStdString());
            if (documents.size() != 2)
                return {};
            for (const YAML::Node& file : documents[0]["batch_files"]["files_in_batch"])
                ids << QString::fromStdString(file["data_id"].as<std::string>());
        } catch (const YAML::Exception&) {
            // Thrown for text that is no YAML as well as for an entry without "data_id". Ids
            // collected so far are dropped, so a damaged certificate does not pass as a shorter
            // one.
            return {};
        }
        return ids;
    }

    // What the access log shows of a batch id: the first six bytes of its
    // SHA-1 in hexadecimal.
    static QString loggedBatchId(const QString& batchId)
    {
        // Six bytes of the twenty give 12 hexadecimal digits. The hash is taken over the 32
        // characters of the id as text, not over the bytes they stand for.
        return QString::fromLatin1(
            QCryptographicHash::hash(batchId.toLatin1(), QCryptographicHash::Sha1).left(6).toHex());
    }

    // Waits until nginx has logged the text; false after ten seconds.
    bool logged(const QString& text) const
    {
        // nginx writes the access line after the reply has gone out, so a look right after the
        // request could come too early. For the opposite question, that a text is absent, tests
        // read road.log() directly once an expected line has arrived.
        return testsupport::spinUntil([&] { return road.log().contains(text); }, 10000);
    }

    // The core's log, shown at warnings and above when a test fails (every
    // line with SCANROAD_ALL_LINES set in the environment).
    testsupport::LogCapture log;
    // Removed with its content when the fixture goes; SetUp checks isValid(), since making the
    // folder can fail.
    QTemporaryDir folder;
    int uploads = 0;
    // Declared after log and folder and therefore destroyed before them: what the harness logs or
    // reads while it goes still finds both.
    coretest::ScanHarness road;

private:
    // Kept from the constructor until SetUp, where the database is made. It is private, so a
    // derived fixture can set the name through the constructor alone.
    const QString m_database;
};

// Checks the ground the other tests stand on. If this one fails, the engine, the policy or the
// clean start of the kernel folder is at fault, and failures elsewhere are likely to follow from
// it.
TEST_F(ScanRoadIT, TheHarnessKnowsTheModulesEnginesAndServesTheRules)
{
    bool found = false;
    // getEngineStatus reports through found whether it knows the engine, which keeps an unknown
    // engine apart from one with an empty status.
    road.status.getEngineStatus(SIGNATURE_ENGINE, &found);
    ASSERT_TRUE(found);
    EXPECT_TRUE(road.status.isEngineOnline(SIGNATURE_ENGINE));
    // Exactly one engine counts here. The rules "one engine" and "five engines" rely on that
    // number: one is enough for the first and too few for the second.
    EXPECT_EQ(road.status.countAvailableAvEngines({}), 1);
    const HttpReply rules = road.request({}, QStringLiteral("/file/rules"));
    EXPECT_EQ(rules.status, 200) << rules.body.toStdString();
    EXPECT_TRUE(rules.body.contains("\"open\"")) << rules.body.toStdString();
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(ScanRoadIT, AnInfectedFileIsBlockedAndACleanOneAllowedOnBothRoutes)
{
    // The shared case runs its own checks as a client and returns the data ids of its four
    // uploads. This test then adds what a client cannot see: the stored request, the engine's
    // result and the log line.
    coretest::HarnessRoad client(road);
    const QStringList dataIds = coretest::roadcases::anInfectedFileIsBlockedAndACleanOneAllowedOnBothRoutes(client);
    // Fatal, because the loop below reads four entries by index.
    ASSERT_EQ(dataIds.size(), 4);
    // What the shared case saw, as stored: the request and its engine result.
    struct Stored
    {
        QByteArray bytes;
        Verdict verdict;
        bool blocked;
        QString threat;
    };
    // In the order in which the shared case uploads: infected and clean on one route, then the
    // same two on the other. A change of that order there has to be made here too.
    const Stored stored[] = {
        {testsupport::eicar(), Verdict::Infected, true, coretest::ROAD_EICAR_THREAT},
        {CLEAN, Verdict::NoThreatDetected, false, QString()},
        {testsupport::eicar(), Verdict::Infected, true, coretest::ROAD_EICAR_THREAT},
        {CLEAN, Verdict::NoThreatDetected, false, QString()},
    };
    for (int i = 0; i < 4; ++i) {
        const Stored& c = stored[i];
        const QString& dataId = dataIds.at(i);
        SCOPED_TRACE(dataId.toStdString());
        // nginx writes the access line once the reply has gone out.
        const QString logged = QStringLiteral("data_id:") + dataId;
        // The local name logged hides the fixture's method of that name, so the wait is spelled
        // out here with the same ten seconds.
        EXPECT_TRUE(testsupport::spinUntil([&] { return road.log().contains(logged); }, 10000));
        const auto request = finished(dataId);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
        EXPECT_EQ(request->blocked, c.blocked);
        EXPECT_EQ(request->sha256, sha256Of(c.bytes));
        EXPECT_EQ(request->displayName, QStringLiteral("sample.txt"));
        const QList<tesk::core::ScanResult> results = resultsOf(*request);
        // Fatal, since first() on an empty list is not allowed. One result also shows that a file
        // was not scanned twice on its way.
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.first().engineId, SIGNATURE_ENGINE);
        EXPECT_EQ(results.first().verdict, c.verdict);
        // For a clean file the threat is an empty QString, so the row also checks that no
        // description was left over from another scan.
        EXPECT_EQ(results.first().scanDescription, c.threat);
    }
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(ScanRoadIT, TheRulesSettingsDecideWhatIsScanned)
{
    struct Case
    {
        const char* rule;
        QByteArray bytes;
        const char* name;
        Verdict verdict;
        bool blocked;
        int engineResults;
    };
    // A real program of the machine serves as the executable. Uploaded under the name "true",
    // which has no extension, it can be told as a program by its bytes alone.
    QFile program(QStringLiteral("/bin/true"));
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    const QByteArray elf = program.readAll();
    // A minimal document: the %PDF header, a catalog object and a trailer. It goes through the
    // workflow for executables, which lets it pass unscanned.
    const QByteArray pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    // A PNG starting with the eight signature bytes 89 50 4e 47 0d 0a 1a 0a, followed by a header
    // chunk that gives a width and height of 1.
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                               "1f15c4890000000d49444154789c6300010000000500010d0a2db40000"
                                               "000049454e44ae426082");
    // The last column tells how far a file got. Block and allow lists decide without an engine,
    // hence 0; a scanned file has the one result of the signature engine. The two rows with CLEAN
    // under "texts allowed" differ in the name only, so the name is what decides there.
    const Case cases[] = {
        {"blocklist", BLOCKED, "listed.bin", Verdict::Blacklisted, true, 0},
        {"texts allowed", CLEAN, "notes.txt", Verdict::Whitelisted, false, 0},
        {"texts allowed", CLEAN, "notes.bin", Verdict::NoThreatDetected, false, 1},
        {"executables", elf, "true", Verdict::NoThreatDetected, false, 1},
        {"executables", pdf, "paper.pdf", Verdict::Whitelisted, false, 0},
        {"no images", png, "dot.png", Verdict::Whitelisted, false, 0},
        // Stopping after an infected verdict still finalizes the file.
        {"stop when infected", testsupport::eicar(), "eicar.com", Verdict::Infected, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + ": " + c.name);
        const QString dataId = dataIdOf(upload(c.bytes, QString::fromLatin1(c.name),
                                               {QStringLiteral("rule: ") + QLatin1String(c.rule)}));
        // The result as the client polls it is checked first, then the stored request below, so
        // that a difference between the two shows up as such.
        expectShown(polledResult(dataId), dataId, c.verdict, c.blocked, c.engineResults);
        const auto request = finished(dataId);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
        EXPECT_EQ(request->blocked, c.blocked);
        // Compares the rows in the database with the number that expectShown found in the
        // document.
        EXPECT_EQ(resultsOf(*request).size(), c.engineResults);
        // Inside the loop, so that a kernel file left behind is reported under the row that left
        // it.
        EXPECT_EQ(road.kernelFiles(), QStringList());
    }
}

// A name rule judges the name a file system would keep: a client cannot pass
// an executable by a trailing blank or dot, a control character, a folder or
// an encoded dot, and a name the file system cannot keep is refused.
TEST_F(ScanRoadIT, NameRulesJudgeTheNameAFileSystemKeeps)
{
    struct Case
    {
        // The names are written as the client would send them in the header, with %20, %5C or %3A
        // for characters that are to be decoded by the server.
        const char* rule;
        const char* name;
        Verdict verdict;
        bool blocked;
        // Refused with 400 before the body is read.
        bool refused = false;
    };
    // The rule's expression is \.exe$, so a name has to be reduced before it can match:
    // evil.exe.%20. loses its dots and blank and becomes evil.exe, x/evil.exe loses the folder,
    // and evil.exe:x.txt:$DATA loses all from the first colon on. evil.exe.txt has nothing to lose
    // and stays a text file. The bytes are CLEAN in every row, so a Blacklisted verdict can come
    // from the name alone.
    const Case cases[] = {
        {"no executables", "evil.exe%20", Verdict::Blacklisted, true},
        {"no executables", "evil.exe.", Verdict::Blacklisted, true},
        {"no executables", "evil.exe.%20.", Verdict::Blacklisted, true},
        {"no executables", "evil.exe%00", Verdict::Failed, true, true},
        {"no executables", "x/evil.exe", Verdict::Blacklisted, true},
        {"no executables", "x%5Cevil.exe", Verdict::Blacklisted, true},
        {"no executables", "evil.exe/", Verdict::Blacklisted, true},
        {"no executables", "evil%2Eexe", Verdict::Blacklisted, true},
        {"no executables", "evil.exe%0D", Verdict::Blacklisted, true},
        {"no executables", "evil.exe%1B", Verdict::Blacklisted, true},
        {"no executables", "evil.exe::$DATA", Verdict::Blacklisted, true},
        {"no executables", "evil.exe:$DATA", Verdict::Blacklisted, true},
        {"no executables", "evil.exe:stream", Verdict::Blacklisted, true},
        {"no executables", "evil.exe:x.txt:$DATA", Verdict::Blacklisted, true},
        {"no executables", "evil.exe%3A%3A%24DATA", Verdict::Blacklisted, true},
        {"no executables", "C:evil.exe", Verdict::Blacklisted, true},
        {"no executables", "evil.exe.txt", Verdict::NoThreatDetected, false},
        // The rule's expression holds the case it asks for.
        {"no executables", "evil.EXE::$DATA", Verdict::NoThreatDetected, false},
        // A folder a file system would make is no part of the name.
        {"no executables", "evil.exe/notes", Verdict::NoThreatDetected, false},
        // The allow list reads the same name.
        {"texts allowed", "notes.txt%20", Verdict::Whitelisted, false},
        {"texts allowed", "notes.txt::$DATA", Verdict::Whitelisted, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + ": " + c.name);
        const HttpReply reply =
            upload(CLEAN, QString::fromLatin1(c.name), {QStringLiteral("rule: ") + QLatin1String(c.rule)});
        if (c.refused) {
            // A refused row has no data id, so its verdict column is not read. The wait for the
            // queue shows that the refused upload gave its place back before the next row starts.
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, R"({"err":"Invalid file name"})");
            EXPECT_TRUE(drained());
            continue;
        }
        const QString dataId = dataIdOf(reply);
        // The stored request is read instead of the polled document: the stored decision is the
        // subject here, and the way names are shown has a test of its own below.
        const auto request = finished(dataId);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
        EXPECT_EQ(request->blocked, c.blocked);
    }
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

// The name is shown as given, its control characters escaped, in the
// result and in the history alike.
TEST_F(ScanRoadIT, ANameWithControlCharactersIsShownEscapedInTheResultAndTheHistory)
{
    const QString reader = QStringLiteral("d0");
    // "scanlog" lets the caller open the history and "anyone" lets it list files of others, so the
    // shared case can look for the name in both places with one key.
    road.callers->add(reader, QStringLiteral("reader"),
                      {{"scanlog", QStringList{"read"}}, {"fetch", QStringList{"read", "anyone"}}});
    coretest::HarnessRoad client(road, reader);
    const QString dataId =
        coretest::roadcases::aNameWithControlCharactersIsShownEscapedInTheResultAndTheHistory(client);
    const auto request = finished(dataId);
    ASSERT_NE(request, nullptr);
    // The backslashes are doubled in the literal: the stored name holds the visible characters
    // \x1b and \r, not an escape or a carriage return. The blank at its end is kept, so the
    // displayed name is not the reduced one that name rules judge.
    EXPECT_EQ(request->displayName, QStringLiteral("red\\x1b[31m\\rreport.txt "));
}

TEST_F(ScanRoadIT, ABlockedFileIsQuarantinedOnceForAllItsRequestsAndACleanOneNot)
{
    const QStringList quarantining{QStringLiteral("rule: quarantine")};
    // A quarantined file is stored under the hash of its content, which is why two uploads of the
    // same bytes share one entry.
    const QString fileId = sha256Of(testsupport::eicar());
    QStringList blocked;
    // The loop variable has the name of the method and hides it, hence this->upload. The second
    // upload is sent without waiting for the first scan, so the two runs may overlap.
    for (int upload = 0; upload < 2; ++upload)
        blocked << dataIdOf(this->upload(testsupport::eicar(), QStringLiteral("eicar.com"), quarantining));
    const QString clean = dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), quarantining));

    for (const QString& dataId : blocked) {
        SCOPED_TRACE(dataId.toStdString());
        ASSERT_NE(finished(dataId), nullptr);
        const QJsonObject shown = polledResult(dataId);
        expectShown(shown, dataId, Verdict::Infected, true, 1);
        // Both requests say Quarantined, although the content is stored once: the action is
        // reported for the request, whichever run put the file there.
        EXPECT_EQ(shown.value(QStringLiteral("process_info"))
                      .toObject()
                      .value(QStringLiteral("post_processing"))
                      .toObject()
                      .value(QStringLiteral("actions_ran"))
                      .toString(),
                  QStringLiteral("Quarantined"));
    }
    ASSERT_NE(finished(clean), nullptr);
    // Read from the database and compared with an empty text: the clean file went through the same
    // rule, so what keeps it out of the quarantine is its verdict.
    EXPECT_EQ(road.scanDb->queryScanRequest(clean)->actionRan, QString());

    // string_agg joins all rows with commas. A second entry for the same content, or one for the
    // clean file, would make the text longer than a single hash and fail the comparison.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT string_agg(file_id, ',') FROM quarantine.file")),
              fileId);
    tesk::core::QuarantinedFile stored;
    ASSERT_TRUE(road.quarantine->getQuarantinedFile(fileId, &stored, false));
    // Two runs competed to store the content, so the test accepts the data id of either upload.
    EXPECT_TRUE(blocked.contains(stored.dataId));
    EXPECT_EQ(stored.displayName, QStringLiteral("eicar.com"));
    QByteArray content;
    bool last = false;
    // The content comes in chunks, and last tells when the final one has been read. The fatal
    // check inside also ends the loop when a read fails, which would otherwise leave last at false
    // for good.
    while (!last) {
        QByteArray chunk;
        ASSERT_TRUE(road.quarantine->readFromFile(fileId, QStringLiteral("test"), chunk, last, false));
        content += chunk;
    }
    // The comparison is with the uploaded bytes, so the quarantine has to hand out the original
    // content whatever form it keeps on disk.
    EXPECT_EQ(content, testsupport::eicar());
    EXPECT_TRUE(drained());
}

TEST_F(ScanRoadIT, BadRequestsAreRefusedAndLeaveNothingBehind)
{
    struct Case
    {
        const char* what;
        QStringList headers;
        QByteArray bytes;
        int status;
        QByteArray body;
        // Set for a single row; the default keeps the other rows short.
        bool withoutEngines = false;
    };
    // The same message serves both engine rows, so a client cannot tell too few engines from none
    // at all.
    const QByteArray tooFewEngines =
        R"({"err":"Failed to request scan. Insufficient number of anti-malware engines active. Try again later."})";
    const Case cases[] = {
        {"metadata that is no object", {QStringLiteral("metadata: [1]")}, CLEAN, 400,
         R"({"err":"Invalid format metadata"})"},
        {"metadata holding U+0000", {QStringLiteral(R"(metadata: {"note": "a\u0000b"})")}, CLEAN, 400,
         R"({"err":"Invalid format metadata"})"},
        {"a rule nobody has", {QStringLiteral("rule: nobody's")}, CLEAN, 403,
         R"({"err":"No scan rule accepts this request"})"},
        {"too few engines", {QStringLiteral("rule: five engines")}, CLEAN, 503, tooFewEngines},
        {"no active engine at all", {QStringLiteral("rule: one engine")}, CLEAN, 503, tooFewEngines, true},
        {"a body above the limit", {QStringLiteral("rule: one mebibyte")}, QByteArray(1048577, 'x'), 413,
         R"({"err":"File is too large"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empty for most rows. Where it is filled, it goes at the end of that round of the loop
        // and gives the engines back, so a following row starts with them known.
        std::optional<EnginesUnknown> noEngines;
        if (c.withoutEngines)
            noEngines.emplace(road);
        const HttpReply reply = upload(c.bytes, QStringLiteral("refused.bin"), c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        EXPECT_EQ(reply.body, c.body);
        // The queue place is released by the core after the reply, so the counter is polled. A
        // place that stayed taken would count against later uploads.
        EXPECT_TRUE(testsupport::spinUntil([&] { return road.status.getScanQueueInformation() == 0; }, 30000));
        EXPECT_EQ(road.kernelFiles(), QStringList());
    }
    // A body just at the limit passes.
    const auto request = finished(dataIdOf(upload(QByteArray(1048576, 'x'), QStringLiteral("limit.bin"),
                                                  {QStringLiteral("rule: one mebibyte")})));
    ASSERT_NE(request, nullptr);
    // 1048576 is the limit itself, one byte less than the refused body, so the two checks together
    // fix the limit as inclusive.
    EXPECT_EQ(request->size, 1048576u);
    // One active engine is enough for the rule that asks for one.
    EXPECT_NE(finished(dataIdOf(upload(CLEAN, QStringLiteral("one.bin"), {QStringLiteral("rule: one engine")}))),
              nullptr);
}

// A data id goes out only once its record is stored: an id without one
// would answer "Not Found" after a restart.
TEST_F(ScanRoadIT, AnUploadTheDatabaseRefusesToStoreGetsNoDataIdAndLeavesNoKernelFile)
{
    // The database takes every new file's data id for one it holds.
    const testsupport::ScopedSql taken(
        road.setup,
        QStringLiteral("CREATE FUNCTION scan.refuse_new_file() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE unique_violation USING MESSAGE = 'data id taken by the test'; END$$; "
                       "CREATE TRIGGER refuse_new_file BEFORE INSERT ON scan.file "
                       "FOR EACH ROW EXECUTE FUNCTION scan.refuse_new_file()"),
        QStringLiteral("DROP TRIGGER IF EXISTS refuse_new_file ON scan.file; "
                       "DROP FUNCTION IF EXISTS scan.refuse_new_file()"));
    // The trigger stays in force until the end of the test, so a new attempt with another data id
    // is refused in the same way.
    const HttpReply refused = upload(CLEAN, QStringLiteral("refused.txt"));
    EXPECT_EQ(refused.status, 500) << refused.body.toStdString();
    EXPECT_EQ(refused.body, R"({"err":"Upload failed"})");
    // The upload had already reached the kernel when the database refused it. This waits until the
    // resource is gone and names what is left when it is not.
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(log.countId(133), 1);
}

TEST_F(ScanRoadIT, AnUploadWhoseRecordTheDatabaseRefusesIsNeverScannedAndCountsInItsBatchAsFailed)
{
    // The batch is opened first, because the trigger in this test concerns scan.file and the batch
    // has to exist for the file to count in it.
    const QString batchId = openBatch();
    ASSERT_FALSE(batchId.isEmpty());
    // Any refusal but a taken data id: the row is not there to scan for.
    const auto refused = refuseNewFiles();
    // The variable has the name of the method, which it already hides inside its own initializer,
    // hence this->upload.
    const HttpReply upload = this->upload(CLEAN, QStringLiteral("unrecorded.txt"), {batchHeader(batchId)});
    EXPECT_EQ(upload.status, 500) << upload.body.toStdString();
    EXPECT_EQ(upload.body, R"({"err":"Upload failed"})");
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(log.countId(3491), 0);

    // Reported finished as failed: the batch closes with the file's verdict.
    const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(batchId));
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    // The file has no row of its own, yet the batch ends as Blocked and Failed. A batch that
    // forgot the file would have to be told apart from an empty one, which ends the same way, by
    // the close being possible at all.
    EXPECT_EQ(outcomeOf(batchReport(batchId)), (QStringList{QStringLiteral("Blocked"), QStringLiteral("Failed")}));
}

TEST_F(ScanRoadIT, ResultQueriesAnswerTheOwnerUnknownFilesBadValuesAndOtherUsers)
{
    // Callers known by API keys: the uploader, another user, and one who may
    // read anyone's results.
    const QString owner = QStringLiteral("a0");
    const QString other = QStringLiteral("b0");
    const QString auditor = QStringLiteral("c0");
    const QStringList read{QStringLiteral("read")};
    // The owner and the other user hold the same rights. What separates their answers below is
    // thus the ownership of the file.
    road.callers->add(owner, QStringLiteral("owner"), {{"fetch", read}});
    road.callers->add(other, QStringLiteral("other"), {{"fetch", read}});
    road.callers->add(auditor, QStringLiteral("auditor"), {{"fetch", QStringList{QStringLiteral("read"),
                                                                                 QStringLiteral("anyone")}}});
    // The key is sent as an ordinary header here, since upload() has no parameter for it. The
    // request then belongs to the owner.
    const QString dataId = dataIdOf(upload(CLEAN, QStringLiteral("owned.txt"), {QStringLiteral("apikey: ") + owner}));
    expectShown(polledResult(dataId, owner), dataId, Verdict::NoThreatDetected, false, 1);
    // Waits for the core to let go of the file, so that the queries below meet a settled result
    // and not a run in its last steps.
    ASSERT_TRUE(drained());

    const QString file = QStringLiteral("/file/") + dataId;
    const QString hash = QStringLiteral("/hash/") + sha256Of(CLEAN);
    // Has the 32 digits of a real data id, so the reply is about an unknown file and not about a
    // malformed value.
    const QString unknownId = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString unknownHash = sha256Of("never uploaded");
    const QByteArray refused = R"({"err":"Permission denied"})";
    struct Case
    {
        const char* what;
        QString path;
        QString caller;
        int status;
        // The whole body; empty: the file's document.
        QByteArray body;
    };
    // An unknown file answers 200 with "Not Found" under the id asked for, also without
    // credential, while a known file of someone else answers 403. Asked with another rule, the
    // owner's file counts as not found, too: the rule narrows the search. A refused value is tried
    // as the owner, whose right to the file is proven by the first rows.
    const Case cases[] = {
        {"the owner", file, owner, 200, {}},
        {"the owner by hash", hash, owner, 200, {}},
        {"the owner by hash in upper case", QStringLiteral("/hash/") + sha256Of(CLEAN).toUpper(), owner, 200, {}},
        {"another user", file, other, 403, refused},
        {"another user by hash", hash, other, 403, refused},
        {"nobody", file, QString(), 403, refused},
        {"anyone's reader", file, auditor, 200, {}},
        {"an unknown data id", QStringLiteral("/file/") + unknownId, QString(), 200,
         QStringLiteral(R"({"%1":"Not Found"})").arg(unknownId).toUtf8()},
        {"an unknown hash", QStringLiteral("/hash/") + unknownHash, QString(), 200,
         QStringLiteral(R"({"%1":"Not Found"})").arg(unknownHash).toUtf8()},
        {"a page size that is no number", file + QStringLiteral("?page_size=abc"), owner, 400,
         R"({"err":"Invalid value type for option 'page_size'"})"},
        {"a first index below 0", file + QStringLiteral("?first_index=-1"), owner, 400,
         R"({"err":"Invalid value type for option 'first_index'"})"},
        {"page values as numbers", file + QStringLiteral("?page_size=10&first_index=0"), owner, 200, {}},
        {"a time range that is no number", hash + QStringLiteral("?timerange=abc"), owner, 400,
         R"({"err":"TIME_RANGE_INVALID"})"},
        {"a time range of an hour", hash + QStringLiteral("?timerange=1"), owner, 200, {}},
        {"the file's rule", hash + QStringLiteral("?rule=open"), owner, 200, {}},
        {"another rule", hash + QStringLiteral("?rule=blocklist"), owner, 200,
         QStringLiteral(R"({"%1":"Not Found"})").arg(sha256Of(CLEAN)).toUtf8()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = get(c.path, c.caller);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        // Documents hold times and other values that change from run to run, so a shown file is
        // recognised by its data id alone. Error texts are fixed and compared whole.
        if (c.body.isEmpty()) {
            EXPECT_EQ(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString(), dataId)
                << reply.body.toStdString();
        } else {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

// The REST workers identify callers from their own threads: keyed
// requests on eight connections at once each reach their own caller.
TEST_F(ScanRoadIT, EightCallersUploadingAtOnceEachOwnTheirFileAndSeeNoOtherOne)
{
    // The number of threads of the test, of callers and of files; caller i has the key e followed
    // by i, from e0 to e7.
    constexpr int CALLERS = 8;
    QStringList keys;
    QStringList files;
    // The files are prepared on the test's own thread. upload() could not be called from the
    // threads below, because it increments uploads, a plain int, without a lock.
    for (int i = 0; i < CALLERS; ++i) {
        keys << QStringLiteral("e%1").arg(i);
        road.callers->add(keys.last(), QStringLiteral("caller %1").arg(i), {{"fetch", QStringList{"read"}}});
        files << folder.filePath(QStringLiteral("parallel-%1").arg(i));
        QFile out(files.last());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArrayLiteral("The file of caller ") + QByteArray::number(i) + '\n');
    }
    std::vector<std::future<HttpReply>> uploads;
    for (int i = 0; i < CALLERS; ++i) {
        // Built before the thread starts and then copied into the lambda, so a thread does not
        // read the lists of the test while it runs.
        const QStringList arguments = CannedCallers::as(keys.at(i))
            + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                          QLatin1Char('@') + files.at(i), QStringLiteral("-H"),
                          QStringLiteral("filename: parallel-%1.txt").arg(i)};
        // launch::async forces a thread for each request; the default policy would allow the call
        // to wait until get(), which would send the uploads one after the other.
        uploads.push_back(std::async(std::launch::async, [this, arguments] {
            return road.request(arguments, QStringLiteral("/file"));
        }));
    }
    QStringList dataIds;
    // get() waits for the thread. Taking the futures in their order keeps dataIds.at(i) the file
    // of caller i, whichever upload ended first.
    for (auto& upload : uploads)
        dataIds << dataIdOf(upload.get());
    ASSERT_EQ(dataIds.size(), CALLERS);

    std::vector<std::future<std::pair<int, int>>> reads;
    for (int i = 0; i < CALLERS; ++i) {
        const QString own = QStringLiteral("/file/") + dataIds.at(i);
        // The neighbour's file, with the last caller going round to the first: for i = 7 it is (7
        // + 1) % 8 = 0. So each file is asked for once by its owner and once by a stranger.
        const QString next = QStringLiteral("/file/") + dataIds.at((i + 1) % CALLERS);
        const QString key = keys.at(i);
        reads.push_back(std::async(std::launch::async, [this, own, next, key] {
            // A braced list is evaluated from left to right, so the own file is asked for first
            // and the foreign one second on the same thread.
            return std::pair{get(own, key).status, get(next, key).status};
        }));
    }
    for (int i = 0; i < CALLERS; ++i) {
        SCOPED_TRACE(keys.at(i).toStdString());
        // 200 for the own file and 403 for the neighbour's. A mix-up of callers between the
        // connections would turn one into the other.
        EXPECT_EQ(reads.at(size_t(i)).get(), (std::pair{200, 403}));
        const auto request = finished(dataIds.at(i));
        ASSERT_NE(request, nullptr);
        // Users get their ids in the order in which they were added, and the first one added here
        // has the id 2, so caller i is user i + 2.
        EXPECT_EQ(request->userId, quint32(i + 2));
        EXPECT_EQ(request->displayName, QStringLiteral("parallel-%1.txt").arg(i));
    }
    // asked() holds the key at index 0 of each entry; value(0) gives an empty string for an entry
    // without one.
    QStringList askedKeys;
    for (const QStringList& asked : road.callers->handler->asked())
        askedKeys << asked.value(0);
    // One upload and two reads make three requests with each key, so at least three questions have
    // to have reached the session check; a smaller number would mean that a request was let
    // through on another's answer.
    for (const QString& key : keys)
        EXPECT_GE(askedKeys.count(key), 3) << key.toStdString();
    EXPECT_TRUE(drained());
}

// What a client gets wrong answers 4xx, never a server error: downloads of
// outputs that are not there or not the caller's, quarantine item requests
// without their instance or with bodies that cannot be stored, and page sizes
// beyond what a listing gives.
TEST_F(ScanRoadIT, ClientErrorsAnswerTheirOwnStatusCodesOnEveryRoute)
{
    const QString owner = QStringLiteral("f0");
    const QString other = QStringLiteral("f1");
    const QString admin = QStringLiteral("f2");
    // The owner may download and fetch, the other user may download but holds no fetch right and
    // does not own the file. That makes the 403 of the other one a matter of the file, not of the
    // download right.
    road.callers->add(owner, QStringLiteral("owner"),
                      {{"download", QStringList{"read"}}, {"fetch", QStringList{"read"}}});
    road.callers->add(other, QStringLiteral("other"), {{"download", QStringList{"read"}}});
    road.callers->add(admin, QStringLiteral("admin"),
                      {{"quarantine", QStringList{"read", "write"}}, {"scanlog", QStringList{"read"}},
                       {"fetch", QStringList{"read", "anyone"}}});
    const QString dataId = dataIdOf(upload(CLEAN, QStringLiteral("owned.txt"), {QStringLiteral("apikey: ") + owner}));
    ASSERT_NE(finished(dataId), nullptr);
    const QString fileId = sha256Of(testsupport::eicar());
    // Puts one item into the quarantine, so the item requests below are refused for their own
    // faults and not because there is nothing there.
    ASSERT_NE(finished(dataIdOf(upload(testsupport::eicar(), QStringLiteral("eicar.com"),
                                       {QStringLiteral("rule: quarantine")}))),
              nullptr);
    ASSERT_TRUE(drained());
    const QString item = QStringLiteral("/admin/quarantine/") + fileId;
    // The instance the item belongs to. Rows that leave it out are refused for that; the rows
    // about the body include it, so that the body is what fails.
    const QString instance = QStringLiteral("?instance_id=") + QString::number(road.quarantine->getInstanceId());
    const QString download = QStringLiteral("/file/download/") + dataId;
    // This text has a blank after the colon, unlike the other error bodies, and is compared byte
    // for byte.
    const QByteArray notFound = R"({"err": "File could not be found"})";
    const QByteArray invalidInput = R"({"err":"INVALID INPUT"})";
    const QByteArray pageSize = R"({"err":"Invalid value type for option 'page_size'"})";
    struct Case
    {
        // Two kinds of nothing are told apart in this table: {} gives a null QByteArray, while ""
        // gives an empty one that is not null. The row with the empty body depends on it, since a
        // null body would send no body option to curl at all.
        const char* what;
        QString method;
        QString path;
        QString key;
        // Null: no body sent.
        QByteArray body;
        int status;
        // Null: not compared (a HEAD reply has none).
        QByteArray reply;
    };
    // The stranger's download is refused with 403 before the question whether an output exists,
    // the owner gets 404 for the same path. On the page sizes 1000 passes and 1001 does not, in
    // the quarantine and in the scan log alike, and -1 is refused as well.
    const Case cases[] = {
        {"HEAD of another user's download", "HEAD", download, other, {}, 403, {}},
        {"HEAD of a user's download by nobody", "HEAD", download, QString(), {}, 403, {}},
        {"HEAD of one's own download without output", "HEAD", download, owner, {}, 404, {}},
        {"GET of another user's download", "GET", download, other, {}, 403, R"({"err":"Permission denied"})"},
        {"GET of one's own download without output", "GET", download, owner, {}, 404, notFound},
        {"GET of one's own watermarked copy without output", "GET", download + QStringLiteral("/watermarked"), owner,
         {}, 404, notFound},
        {"a quarantine download without instance", "GET", item + QStringLiteral("/download"), admin, {}, 400,
         R"({"err":"Invalid value type for option 'instance_id'"})"},
        {"a quarantine change without instance", "PUT", item, admin, R"({"comment": "x"})", 400,
         R"({"err":"Invalid value type for option 'instance_id'"})"},
        {"a quarantine change with an empty body", "PUT", item + instance, admin, "", 400,
         R"({"err":"Invalid JSON body"})"},
        {"a quarantine comment holding U+0000", "PUT", item + instance, admin, R"({"comment": "a\u0000b"})", 400,
         invalidInput},
        {"a quarantine listing of 1001", "GET", QStringLiteral("/admin/quarantine?page_size=1001"), admin, {}, 400,
         pageSize},
        {"a scan log of 1001", "GET", QStringLiteral("/admin/scanlog?page_size=1001"), admin, {}, 400, pageSize},
        {"a scan log of -1", "GET", QStringLiteral("/admin/scanlog?page_size=-1"), admin, {}, 400, pageSize},
        {"a result page of 1001", "GET", QStringLiteral("/file/") + dataId + QStringLiteral("?page_size=1001"),
         owner, {}, 400, pageSize},
        {"the children of 1001", "GET", QStringLiteral("/file/") + dataId + QStringLiteral("/children?page_size=1001"),
         owner, {}, 400, pageSize},
        {"a quarantine listing of 1000", "GET", QStringLiteral("/admin/quarantine?page_size=1000"), admin, {}, 200, {}},
        {"a scan log of 1000", "GET", QStringLiteral("/admin/scanlog?page_size=1000"), admin, {}, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList arguments = CannedCallers::as(c.key);
        // HEAD goes out with curl's -I and not with -X HEAD: with -X curl changes just the
        // method's name and would still wait for the body that Content-Length announces.
        if (c.method == QLatin1String("HEAD"))
            arguments << QStringLiteral("-I");
        else
            arguments << QStringLiteral("-X") << c.method;
        // isNull, not isEmpty: the row with the empty body has to send its --data-binary option.
        if (!c.body.isNull())
            arguments << QStringLiteral("--data-binary") << QString::fromUtf8(c.body);
        const HttpReply reply = road.request(arguments, c.path);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        if (!c.reply.isNull()) {
            EXPECT_EQ(reply.body, c.reply);
        }
    }
    // Nothing refused changed the item.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT comment FROM quarantine.file")), QString());
}

TEST_F(ScanRoadIT, AClientThatBreaksOffItsUploadLeavesNoPendingRequestAndNoKernelFile)
{
    // Taken before the upload, so that an entry left by the broken run shows as a difference at
    // the end, whatever the cache held before.
    const QStringList cachedBefore = tesk::core::ScanDbTestAccess::cachedIds(*road.scanDb);
    const QString file = folder.filePath(QStringLiteral("broken-off"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // Four mebibytes at 256 KiB a second would take 16 seconds. Within curl's two seconds about
    // half a mebibyte can go out, so the break falls into the middle of the body.
    out.write(QByteArray(4 * 1048576, 'x'));
    out.close();
    // At a quarter of a mebibyte a second the upload is far from done when
    // curl gives up after two seconds and closes its connection.
    const HttpReply reply = testsupport::curl({QStringLiteral("-X"), QStringLiteral("POST"),
                                               QStringLiteral("--data-binary"), QLatin1Char('@') + file,
                                               QStringLiteral("-H"), QStringLiteral("filename: broken-off.bin"),
                                               QStringLiteral("--limit-rate"), QStringLiteral("256K"),
                                               road.url(QStringLiteral("/file"))},
                                              2);
    // No reply was received, so there is no status and curl's result holds 0.
    EXPECT_EQ(reply.status, 0) << reply.body.toStdString();
    // The core learns of it at its next read of the body ("User aborted scan").
    ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(4728) != 0; }, 60000, 200));
    // Waiting ends at the first such line; this check then makes sure that there was one and not
    // several, as one broken upload should be reported once. It is fatal, because the checks below
    // make sense only after the core has noticed.
    ASSERT_EQ(log.countId(4728), 1);
    EXPECT_TRUE(drained());
    EXPECT_EQ(road.kernelFiles(), QStringList());
    // The pending request must leave the cache of the scan database too; an entry with no run
    // behind it would stay without an end.
    EXPECT_EQ(tesk::core::ScanDbTestAccess::cachedIds(*road.scanDb), cachedBefore);
}

TEST_F(ScanRoadIT, AConfiguredScannerBlocksTheFileAndAConfiguredActionRunsAfterTheVerdict)
{
    // The action's script gets this path and leaves its input there, so the test can read
    // afterwards what the action was told.
    const QString actionInput = folder.filePath(QStringLiteral("action-input.json"));
    tesk::rest::ConfigDb& store = road.callers->store;
    // Sets the value in the running store alone. "cmd_hash" is the link to the policy: the rule
    // "external" lists hash-scanner as its engine, and this entry gives that name a command. The
    // script prints the JSON it gets, which plays the answer of a scanner that found a threat.
    store.setConfigurationWithoutSavingDb(
        tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH,
        {{"external_scanners",
          QVariantList{QVariantMap{{"id", "1"},
                                   {"name", "quickscan"},
                                   {"command", QStringLiteral(EXTERNAL_PROGRAMS_DIR "/print.sh "
                                                              R"('{"def_time":0,"threat_found":"Road.Threat","scan_result_i":1}' 0)")},
                                   {"cmd_hash", "hash-scanner"}}}}});
    // The same link for the action: the rule lists hash-action, the entry gives it record.sh with
    // the path of the input file. The name "notify" is what the result shows as the action that
    // ran.
    store.setConfigurationWithoutSavingDb(
        tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH,
        {{"external_actions",
          QVariantList{QVariantMap{{"id", "1"},
                                   {"name", "notify"},
                                   {"command", QStringLiteral(EXTERNAL_PROGRAMS_DIR "/record.sh %1 0").arg(actionInput)},
                                   {"cmd_hash", "hash-action"}}}}});

    const auto request =
        finished(dataIdOf(upload(CLEAN, QStringLiteral("clean.txt"), {QStringLiteral("rule: external")})));
    ASSERT_NE(request, nullptr);
    // The uploaded bytes are CLEAN, for which the signature engine finds nothing. The verdict can
    // therefore come from the external scanner alone, and it is enough to block the file.
    EXPECT_EQ(request->verdict, Verdict::Infected);
    EXPECT_TRUE(request->blocked);
    EXPECT_EQ(request->actionRan, QStringLiteral("notify"));
    // Keyed by the engine's name, because the file has results of more than one engine and their
    // order is not the subject here. value() on a missing name gives a default result, which then
    // fails the comparison.
    QMap<QString, tesk::core::ScanResult> byEngine;
    for (const tesk::core::ScanResult& result : resultsOf(*request))
        byEngine.insert(result.engineName, result);
    EXPECT_EQ(byEngine.value(QStringLiteral("quickscan")).verdict, Verdict::Infected);
    EXPECT_EQ(byEngine.value(QStringLiteral("quickscan")).scanDescription, QStringLiteral("Road.Threat"));

    // The document is asked for after finished(), so it includes the action, which runs at the
    // end.
    const QVariantMap document = polledResult(request->dataId).toVariantMap();
    const QVariantMap details =
        document.value(QStringLiteral("scan_results")).toMap().value(QStringLiteral("scan_details")).toMap();
    EXPECT_EQ(details.value(QStringLiteral("quickscan")).toMap().value(QStringLiteral("threat_found")),
              QStringLiteral("Road.Threat"));
    EXPECT_EQ(document.value(QStringLiteral("process_info"))
                  .toMap()
                  .value(QStringLiteral("post_processing"))
                  .toMap()
                  .value(QStringLiteral("actions_ran")),
              QStringLiteral("notify"));
    // The action ran after the verdict: its input tells it.
    QFile input(actionInput);
    // Fails when the script did not run at all, since then the file does not exist.
    ASSERT_TRUE(input.open(QIODevice::ReadOnly));
    const QVariantMap told = QJsonDocument::fromJson(input.readAll()).object().toVariantMap();
    EXPECT_EQ(told.value(QStringLiteral("scan_results")).toMap().value(QStringLiteral("scan_all_result_a")),
              QStringLiteral("Infected"));
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(ScanRoadIT, ABatchReportsItsUploadsClosesOnceTheyFinishedAndRefusesLaterOnes)
{
    const QString batchId = openBatch();
    ASSERT_FALSE(batchId.isEmpty());
    // The front end's batch log reads the id from the reply, and keeps its digest.
    EXPECT_TRUE(logged(QStringLiteral("\"POST /file/batch HTTP/1.1\" 200 ")));
    EXPECT_TRUE(logged(QStringLiteral("batch_id:") + loggedBatchId(batchId)));

    // Both uploads name the batch through this header and no rule, as the batch was opened without
    // one.
    const QStringList inBatch{batchHeader(batchId)};
    const QString clean = dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), inBatch));
    const QString infected = dataIdOf(upload(testsupport::eicar(), QStringLiteral("eicar.com"), inBatch));
    // Waits until both scans have ended. A close while a file is in progress would be refused, as
    // the scripted test below shows.
    ASSERT_TRUE(drained());
    const QJsonObject open = batchReport(batchId);
    QStringList listed = filesOf(open);
    // Both lists are sorted before they are compared: the two scans may finish in either order,
    // and the test makes no claim about the order of the report.
    listed.sort();
    QStringList uploaded{clean, infected};
    uploaded.sort();
    EXPECT_EQ(listed, uploaded);
    EXPECT_FALSE(open.value(QStringLiteral("is_closed")).toBool());
    // Both files are done, one of them infected, but the open batch still reads as in progress:
    // its outcome is settled by the close, since more files could come.
    EXPECT_EQ(outcomeOf(open), (QStringList{QStringLiteral("Processing"), QStringLiteral("In Progress")}));
    EXPECT_EQ(open.value(QStringLiteral("batch_files")).toObject().value(QStringLiteral("batch_count")).toInt(), 2);

    const QString close = QStringLiteral("/file/batch/%1/close").arg(batchId);
    const HttpReply closed = post(close);
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    EXPECT_EQ(closed.body, R"({"result":"Success"})");
    const QJsonObject report = batchReport(batchId);
    EXPECT_TRUE(report.value(QStringLiteral("is_closed")).toBool());
    // One infected file among two is enough: the batch takes the worse verdict and is blocked,
    // with the same word as its reason.
    EXPECT_EQ(outcomeOf(report), (QStringList{QStringLiteral("Blocked"), QStringLiteral("Infected")}));
    EXPECT_EQ(report.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("blocked_reason")),
              QStringLiteral("Infected"));
    EXPECT_EQ(filesOf(report).size(), 2);

    const QString rows = QStringLiteral("SELECT count(*) FROM scan.file");
    // The number of rows before the late upload, kept as text since it is just compared with
    // itself later.
    const QString stored = testsupport::runSql(road.setup, rows);
    const HttpReply late = upload(CLEAN, QStringLiteral("late.txt"), inBatch);
    // An upload to a closed batch is told that the batch is not found, while closing or cancelling
    // it again answers 409 with CLOSED: batches that take no more files are looked up as absent by
    // the upload route.
    EXPECT_EQ(late.status, 404) << late.body.toStdString();
    EXPECT_EQ(late.body, R"({"err":"Batch not found"})");
    EXPECT_TRUE(drained());
    EXPECT_EQ(testsupport::runSql(road.setup, rows), stored);

    const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Replies are collected while the list is built. The data id of a file is no batch id even
    // though both have the same length, and the page size is refused although the batch exists.
    const std::vector<ExpectedReply> cases = {
        {"closing again", post(close), 409, R"({"err":"CLOSED"})"},
        {"cancelling the closed batch", post(QStringLiteral("/file/batch/%1/cancel").arg(batchId)), 409,
         R"({"err":"CLOSED"})"},
        {"an unknown batch's report", get(QStringLiteral("/file/batch/") + unknown), 404,
         R"({"err":"Batch not found"})"},
        {"closing an unknown batch", post(QStringLiteral("/file/batch/%1/close").arg(unknown)), 404,
         R"({"err":"Batch not found"})"},
        {"a file's data id as a batch", get(QStringLiteral("/file/batch/") + clean), 404,
         R"({"err":"Batch not found"})"},
        {"a page size that is no number", get(QStringLiteral("/file/batch/%1?page_size=abc").arg(batchId)), 400,
         R"({"err":"Invalid value type for option 'page_size'"})"},
    };
    expectReplies(cases);
    // Index 1 with a page of one gives the second of the two files. "page_size" in the report
    // counts the files on the page.
    const QJsonObject page = batchReport(batchId + QStringLiteral("?page_size=1&first_index=1"));
    EXPECT_EQ(filesOf(page).size(), 1);
    EXPECT_EQ(page.value(QStringLiteral("batch_files")).toObject().value(QStringLiteral("page_size")).toInt(), 1);

    // Every batch route logged the id's digest in its place, never the id.
    const QString digest = loggedBatchId(batchId);
    // Looks for the request line with the digest in the place of the id. Waiting for these lines
    // also makes sure that the log is written before the next check asks for the absence of the
    // id.
    EXPECT_TRUE(logged(QStringLiteral("\"GET /file/batch/%1 HTTP/1.1\" 200 ").arg(digest)));
    EXPECT_TRUE(logged(QStringLiteral("\"POST /file/batch/%1/close HTTP/1.1\" 409 ").arg(digest)));
    EXPECT_TRUE(logged(QStringLiteral("\"POST /file/batch/%1/cancel HTTP/1.1\" 409 ").arg(digest)));
    // Read after the lines above have arrived; before them an absent id would prove nothing. It
    // covers the whole log of the test, including the uploads.
    EXPECT_FALSE(road.log().contains(batchId)) << road.log().toStdString();
}

TEST_F(ScanRoadIT, AnUploadWhoseBatchEndsWhileItsBodyArrivesIsRefusedAndNotScanned)
{
    const QString batchId = openBatch();
    ASSERT_FALSE(batchId.isEmpty());
    const QString file = folder.filePath(QStringLiteral("slow-body"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // One mebibyte at 256 KiB a second takes four seconds, which leaves the main thread time to
    // cancel the batch while the body is on its way.
    out.write(QByteArray(1048576, 'x'));
    out.close();
    // At a quarter of a mebibyte a second the body takes about four seconds.
    auto uploading = std::async(std::launch::async, [&] {
        // Runs on its own thread with references to locals of the test. The future of std::async
        // waits for its thread when it is destroyed, so the locals outlive the upload even if a
        // fatal check below leaves the test early.
        return testsupport::curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                  QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: slow.bin"),
                                  QStringLiteral("-H"), batchHeader(batchId), QStringLiteral("--limit-rate"),
                                  QStringLiteral("256K"), road.url(QStringLiteral("/file"))});
    });
    // The upload has passed the batch check once it holds a queue place.
    QDeadlineTimer admitted(30000);
    // Ends as soon as the upload has its queue place, or after 30 seconds. A cancel before that
    // moment would be met by the first batch check, and the test would not reach the later one it
    // is about.
    while (road.status.getScanQueueInformation() == 0 && !admitted.hasExpired())
        QThread::msleep(10);
    // Fails when the deadline ran out. The count of one also shows that no other request could be
    // taken for the slow upload.
    ASSERT_EQ(road.status.getScanQueueInformation(), 1u);
    const HttpReply cancelled = post(QStringLiteral("/file/batch/%1/cancel").arg(batchId));
    EXPECT_EQ(cancelled.status, 200) << cancelled.body.toStdString();

    const HttpReply refused = uploading.get();
    // 409 and not the 404 of an upload that comes to an ended batch: this one had been accepted,
    // and its batch ended under it.
    EXPECT_EQ(refused.status, 409) << refused.body.toStdString();
    EXPECT_EQ(refused.body, R"({"err":"CLOSED"})");
    EXPECT_TRUE(drained());
    // Neither a record nor an entry in the batch is made for the refused body, so the client has
    // no data id to ask for.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.file")), QStringLiteral("0"));
    EXPECT_EQ(log.countId(3528), 1);
    EXPECT_EQ(filesOf(batchReport(batchId)), QStringList());
}

TEST_F(ScanRoadIT, BatchMetadataHoldingU0000IsRefused400AndOpensNoBatch)
{
    // The number is read first, so the check at the end is about the batches of this test and not
    // about a table that happens to be empty.
    const QString before = testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.batch"));
    // Shows where the check of the metadata looks. In the first row U+0000 is the second
    // character; in the other one it follows 1024 letters, falls behind the kept length and is
    // gone before it could matter.
    const std::vector<ExpectedReply> cases = {
        {"an encoded U+0000", post(QStringLiteral("/file/batch"), QString(), {QStringLiteral("metadata: a%00b")}), 400,
         R"({"err":"Invalid format metadata"})"},
        {"one past the kept length is cut away, not refused",
         post(QStringLiteral("/file/batch"), QString(),
              {QStringLiteral("metadata: ") + QString(1024, QLatin1Char('m')) + QStringLiteral("%00")}),
         200, {}},
    };
    // A loop of its own instead of expectReplies(), because the accepted row has a batch id in its
    // body that the table cannot know. An empty body here means not compared.
    for (const ExpectedReply& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body.toStdString();
        if (!c.body.isEmpty()) {
            EXPECT_EQ(c.reply.body, c.body);
        }
    }
    // One of the two requests opens a batch, so the count grows by exactly one: the refused one
    // left no row.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.batch")),
              QString::number(before.toInt() + 1));
}

TEST_F(ScanRoadIT, AnOwnedBatchAnswersOnlyItsOwnerAndTakesUploadsOnlyUnderItsRule)
{
    const QString owner = QStringLiteral("a0");
    const QString other = QStringLiteral("b0");
    const QStringList read{QStringLiteral("read")};
    road.callers->add(owner, QStringLiteral("owner"), {{"fetch", read}});
    // Another user who may read only their own results.
    road.callers->add(other, QStringLiteral("other"), {{"fetch", QStringList{QStringLiteral("selfonly")}}});
    // The metadata is percent-encoded on its way, %3D for the equals sign, and shows up decoded as
    // tag=1 in the report's "user_data".
    const QString batchId = openBatch(owner, {QStringLiteral("rule: open"), QStringLiteral("metadata: tag%3D1")});
    ASSERT_FALSE(batchId.isEmpty());
    const QString status = QStringLiteral("/file/batch/") + batchId;
    const QString close = status + QStringLiteral("/close");
    const QString cancel = status + QStringLiteral("/cancel");
    // A credential of the wrong user gives 403, no credential at all gives 401, for reading as for
    // closing and cancelling. The upload comes from the owner with the right batch, so the other
    // rule is the one thing wrong with it, and the answer is that of a rule that does not fit.
    const std::vector<ExpectedReply> cases = {
        {"another user's report", get(status, other), 403, R"({"err":"APIKEY_INVALID"})"},
        {"a report without credential", get(status), 401, R"({"err":"APIKEY_MISSING"})"},
        {"another user's close", post(close, other), 403, R"({"err":"APIKEY_INVALID"})"},
        {"a cancel without credential", post(cancel), 401, R"({"err":"APIKEY_MISSING"})"},
        {"an upload under another rule",
         upload(CLEAN, QStringLiteral("other-rule.txt"),
                {batchHeader(batchId), QStringLiteral("rule: blocklist"), QStringLiteral("apikey: ") + owner}),
         403, R"({"err":"No scan rule accepts this request"})"},
    };
    expectReplies(cases);
    ASSERT_TRUE(drained());
    const QJsonObject report = batchReport(batchId, owner);
    // Asked as the owner: the refused upload is not listed, and none of the refused calls closed
    // or cancelled the batch, as the successful close below shows.
    EXPECT_EQ(filesOf(report), QStringList());
    EXPECT_EQ(report.value(QStringLiteral("user_data")).toString(), QStringLiteral("tag=1"));
    EXPECT_EQ(report.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("profile")).toString(),
              QStringLiteral("open"));
    const HttpReply closed = post(close, owner);
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    // Closed without a file: blocked.
    EXPECT_EQ(outcomeOf(batchReport(batchId, owner)), (QStringList{QStringLiteral("Blocked"), QStringLiteral("Failed")}));
}

TEST_F(ScanRoadIT, AnOwnedBatchTakesFilesOnlyFromItsOwnerAndListsOnlyTheirs)
{
    // The returned keys are not needed, since this test reads the certificate's list and leaves
    // the signature to another one. HasFailure() stops the test when the certificate could not be
    // configured, as later refusals would then have a misleading cause.
    configureRoadSigner();
    ASSERT_FALSE(HasFailure());
    const QString owner = QStringLiteral("a0");
    const QString other = QStringLiteral("b0");
    const QString anyone = QStringLiteral("c0");
    road.callers->add(owner, QStringLiteral("owner"), {{"fetch", QStringList{QStringLiteral("read")}}});
    road.callers->add(other, QStringLiteral("other"), {{"fetch", QStringList{QStringLiteral("read")}}});
    // Reading anyone's batches gives no right to add to them.
    road.callers->add(anyone, QStringLiteral("anyone"), {{"fetch", QStringList{QStringLiteral("anyone")}}});
    const QStringList certified{QStringLiteral("rule: certified")};
    const QString batchId = openBatch(owner, certified);
    ASSERT_FALSE(batchId.isEmpty());
    // The rule has to be named in the upload too: an owned batch takes files under its own rule
    // alone, and without the header the refusals below could be about the rule instead of the
    // caller.
    const QStringList inBatch{batchHeader(batchId), QStringLiteral("rule: certified")};
    // Adds the key to the common headers, so the rows differ in the caller and in nothing else.
    const auto as = [&](const QString& key) { return inBatch + QStringList{QStringLiteral("apikey: ") + key}; };

    // Infected files are used on purpose: one that slipped in would turn the outcome of the batch
    // to Blocked below. An upload without credential answers 403 here, where reading an owned
    // batch without one answers 401.
    const std::vector<ExpectedReply> cases = {
        {"another user's upload", upload(testsupport::eicar(), QStringLiteral("planted.com"), as(other)), 403,
         R"({"err":"APIKEY_INVALID"})"},
        {"anyone's reader's upload", upload(testsupport::eicar(), QStringLiteral("planted.com"), as(anyone)), 403,
         R"({"err":"APIKEY_INVALID"})"},
        {"an upload without credential", upload(testsupport::eicar(), QStringLiteral("planted.com"), inBatch), 403,
         R"({"err":"APIKEY_MISSING"})"},
        {"an upload with a key nobody has", upload(testsupport::eicar(), QStringLiteral("planted.com"), as("ffff")),
         403, R"({"err":"APIKEY_INVALID"})"},
    };
    expectReplies(cases);
    const QString mine = dataIdOf(upload(CLEAN, QStringLiteral("mine.txt"), as(owner)));
    ASSERT_TRUE(drained());
    // One row in the whole table, the owner's: the refused uploads were not scanned outside the
    // batch either.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT string_agg(data_id, ',') FROM scan.file")), mine);

    const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(batchId), owner);
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    const QJsonObject report = batchReport(batchId, owner);
    EXPECT_EQ(filesOf(report), QStringList{mine});
    // The planted infected files would have blocked it.
    EXPECT_EQ(outcomeOf(report), (QStringList{QStringLiteral("Allowed"), QStringLiteral("No Threat Detected")}));
    const HttpReply certificate = get(QStringLiteral("/file/batch/%1/certificate").arg(batchId), owner);
    ASSERT_EQ(certificate.status, 200) << certificate.body.toStdString();
    // The certificate has to list the same file as the report; it is what a third person would be
    // shown.
    EXPECT_EQ(filesOfCertificate(certificate.body), QStringList{mine});

    // A batch without owner still takes anyone's files.
    const QString nobodys = openBatch();
    ASSERT_FALSE(nobodys.isEmpty());
    // The id is not used, but dataIdOf() still checks that the upload was accepted with 200.
    dataIdOf(upload(CLEAN, QStringLiteral("anonymous.txt"), {batchHeader(nobodys)}));
    dataIdOf(upload(CLEAN, QStringLiteral("keyed.txt"), {batchHeader(nobodys), QStringLiteral("apikey: ") + other}));
    ASSERT_TRUE(drained());
    EXPECT_EQ(filesOf(batchReport(nobodys)).size(), 2);

    EXPECT_TRUE(logged(QStringLiteral("\"GET /file/batch/%1/certificate HTTP/1.1\" 200 ").arg(loggedBatchId(batchId))));
    // These two lines come from the last requests, so once they are in the log the absence of both
    // ids can be judged.
    EXPECT_TRUE(logged(QStringLiteral("\"GET /file/batch/%1 HTTP/1.1\" 200 ").arg(loggedBatchId(nobodys))));
    for (const QString& id : {batchId, nobodys})
        EXPECT_FALSE(road.log().contains(id)) << road.log().toStdString();
}

TEST_F(ScanRoadIT, AnotherUsersFilesBatchesAndHistoryNeedTheFetchScopeAnyone)
{
    configureRoadSigner();
    ASSERT_FALSE(HasFailure());
    const QStringList read{QStringLiteral("read")};
    const QString owner = QStringLiteral("a0");
    const QString reader = QStringLiteral("b0");
    const QString anyone = QStringLiteral("c0");
    const QString noFetch = QStringLiteral("d0");
    // A null string stands for a request without credential in the table of callers.
    const QString nobody;
    // The owner, the reader and the anyone caller hold "scanlog" with the same scope, so the rows
    // they get from the history differ by their fetch right.
    road.callers->add(owner, QStringLiteral("owner"), {{"fetch", read}, {"scanlog", read}});
    road.callers->add(reader, QStringLiteral("reader"), {{"fetch", read}, {"scanlog", read}});
    // As the administrator's role holds the right.
    road.callers->add(anyone, QStringLiteral("anyone"), {{"fetch", QStringList{QStringLiteral("anyone")}},
                                                         {"scanlog", read}});
    road.callers->add(noFetch, QStringLiteral("no fetch"), {{"scanlog", read}});

    // The rule "certified" is needed because one of the six routes below is the certificate of the
    // batch.
    const QString batchId = openBatch(owner, {QStringLiteral("rule: certified")});
    ASSERT_FALSE(batchId.isEmpty());
    const QStringList inBatch{batchHeader(batchId), QStringLiteral("rule: certified"),
                              QStringLiteral("apikey: ") + owner};
    const QString infected = dataIdOf(upload(testsupport::eicar(), QStringLiteral("eicar.com"), inBatch));
    const QString clean = dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), inBatch));
    // Everything has to have ended before the close, and the close has to succeed, since the
    // certificate of an open batch is refused with 409.
    ASSERT_TRUE(drained());
    const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(batchId), owner);
    ASSERT_EQ(closed.status, 200) << closed.body.toStdString();
    QStringList both{infected, clean};
    both.sort();
    // The history lists the batch beside its files.
    QStringList owners = both + QStringList{batchId};
    owners.sort();
    // A file of the reader's own, so that the history has something to show to a caller who may
    // see just that. Its verdict does not matter.
    const QString readers = road.scanned(CLEAN, QStringLiteral("readers.txt"), reader);

    // The data ids a reply shows of the owner's files, sorted.
    enum class Shows { Result, Children, Leaves, Report, Certificate, History };
    // Turns six different documents into one sorted list, so the table can give a route's content
    // as plain ids. The kind says where in the document the ids stand, since each route has its
    // own shape.
    const auto shown = [&](Shows kind, const HttpReply& reply) {
        const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
        QStringList ids;
        const auto collect = [&](const QJsonArray& files) {
            for (const QJsonValue& file : files)
                ids << file.toObject().value(QStringLiteral("data_id")).toString();
        };
        switch (kind) {
        case Shows::Result:
            ids << body.value(QStringLiteral("data_id")).toString();
            break;
        case Shows::Children:
        case Shows::Leaves:
            collect(body.value(QStringLiteral("details")).toArray());
            break;
        case Shows::Report:
            ids = filesOf(body);
            break;
        case Shows::Certificate:
            ids = filesOfCertificate(reply.body);
            break;
        case Shows::History:
            // The history covers the whole database and so also has the reader's file, which is no
            // part of what the table expects.
            collect(body.value(QStringLiteral("scans")).toArray());
            // Only the owner's rows count here.
            ids.removeAll(readers);
            break;
        }
        // A member that is missing is read as an empty string; such entries are dropped, so an
        // empty document compares as an empty list.
        ids.removeAll(QString());
        ids.sort();
        return ids;
    };
    struct Route
    {
        const char* what;
        QString path;
        Shows kind;
        // What the owner and anyone's reader see.
        QStringList everything;
    };
    // The order of the rows is used below: refusals of a caller are matched by index. The blocked
    // file is a leaf itself, so asking for the blocked files under it gives the file back.
    const Route routes[] = {
        {"the result", QStringLiteral("/file/") + infected, Shows::Result, {infected}},
        {"the batch's children", QStringLiteral("/file/%1/children").arg(batchId), Shows::Children, both},
        {"the blocked leaves", QStringLiteral("/file/%1/blocked").arg(infected), Shows::Leaves, {infected}},
        {"the batch report", QStringLiteral("/file/batch/") + batchId, Shows::Report, both},
        {"the batch certificate", QStringLiteral("/file/batch/%1/certificate").arg(batchId), Shows::Certificate, both},
        {"the scan history", QStringLiteral("/admin/scanlog"), Shows::History, owners},
    };
    struct Refusal
    {
        int status;
        QByteArray body;
    };
    // The routes word the same refusal in different ways, and clients read these texts, so they
    // are listed one by one and compared whole.
    const Refusal denied{403, R"({"err":"Permission denied"})"};
    const Refusal permission{403, R"({"err":"PERMISSION"})"};
    const Refusal invalid{403, R"({"err":"APIKEY_INVALID"})"};
    const Refusal missing{401, R"({"err":"APIKEY_MISSING"})"};
    const Refusal unauthenticated{401, R"({"err":"Authentication required"})"};
    struct Caller
    {
        const char* what;
        QString key;
        // Per route, in the order of routes; none: 200 with everything.
        std::vector<std::optional<Refusal>> refusals;
    };
    // A column for each route, an empty optional meaning that the route answers. The scope "read"
    // gives no sight of another user's files or batches, and lets the history through with the
    // caller's own rows. Without a credential the batch routes and the history answer 401, the
    // file routes 403.
    const Caller callers[] = {
        {"the owner", owner, {{}, {}, {}, {}, {}, {}}},
        {"another user with read", reader, {denied, permission, permission, invalid, invalid, {}}},
        {"another user with anyone", anyone, {{}, {}, {}, {}, {}, {}}},
        {"another user without fetch", noFetch, {denied, permission, permission, invalid, invalid, denied}},
        {"no credential", nobody, {denied, permission, permission, missing, missing, unauthenticated}},
    };
    for (const Caller& caller : callers) {
        for (size_t r = 0; r < std::size(routes); ++r) {
            const Route& route = routes[r];
            SCOPED_TRACE(std::string(caller.what) + ", " + route.what);
            const HttpReply reply = get(route.path, caller.key);
            // at() checks the index, so a row with fewer columns than there are routes throws here
            // and is not read past its end.
            if (const std::optional<Refusal>& refusal = caller.refusals.at(r)) {
                EXPECT_EQ(reply.status, refusal->status) << reply.body.toStdString();
                EXPECT_EQ(reply.body, refusal->body);
                continue;
            }
            EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
            // The reader lists only their own history, in which the owner's files have no row.
            const bool ownHistory = route.kind == Shows::History && caller.key == reader;
            // For the reader the own file has already been removed by shown(), so an empty list is
            // expected; the check that this file is really listed follows after the loop.
            EXPECT_EQ(shown(route.kind, reply), ownHistory ? QStringList() : route.everything)
                << reply.body.toStdString();
        }
    }
    // Unlike shown(), this keeps all rows, with the reader's file among them, so the three calls
    // below can compare whole histories.
    const auto history = [&](const QString& key) {
        QStringList ids;
        for (const QJsonValue& row :
             QJsonDocument::fromJson(get(QStringLiteral("/admin/scanlog"), key).body).object().value("scans").toArray())
            ids << row.toObject().value(QStringLiteral("data_id")).toString();
        ids.sort();
        return ids;
    };
    EXPECT_EQ(history(reader), QStringList{readers});
    EXPECT_EQ(history(owner), owners);
    QStringList all = owners + QStringList{readers};
    all.sort();
    // Everybody's rows: the owner's two files and batch together with the reader's file. It shows
    // that "anyone" widens the list and the narrower scopes cut it.
    EXPECT_EQ(history(anyone), all);
}

TEST_F(ScanRoadIT, AClosedBatchsSignedCertificateComesWholeWhereItsRuleAndTheCallersFetchRightAllowIt)
{
    // Kept here, since the signature at the end is checked with the certificate of this key pair.
    const testsupport::TestPki pki = configureRoadSigner();
    ASSERT_FALSE(HasFailure());
    const QString noFetch = QStringLiteral("c0");
    // Has some right, but not "fetch". The batch has no owner and is open even to a request
    // without credential, so the refusal below is about the missing right of a known caller.
    road.callers->add(noFetch, QStringLiteral("no fetch"), {{"users", QStringList{QStringLiteral("read")}}});

    const QStringList certifiedRule{QStringLiteral("rule: certified")};
    // Three batches without owner: one to be closed and certified, one left open, and one under
    // the default rule, which issues no certificates.
    const QString batchId = openBatch(QString(), certifiedRule);
    const QString stillOpen = openBatch(QString(), certifiedRule);
    const QString uncertified = openBatch();
    ASSERT_FALSE(batchId.isEmpty() || stillOpen.isEmpty() || uncertified.isEmpty());
    const QStringList inBatch{batchHeader(batchId), QStringLiteral("rule: certified")};
    const QString clean = dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), inBatch));
    const QString infected = dataIdOf(upload(testsupport::eicar(), QStringLiteral("eicar.com"), inBatch));
    ASSERT_TRUE(drained());
    // The second batch is left out on purpose, as it has to be still open when its certificate is
    // asked for. The one without certificates is closed, so its refusal is not the one for an open
    // batch.
    for (const QString& id : {batchId, uncertified}) {
        const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(id));
        EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    }

    const QString path = QStringLiteral("/file/batch/%1/certificate");
    const HttpReply certificate = get(path.arg(batchId));
    ASSERT_EQ(certificate.status, 200) << certificate.body.toStdString();
    EXPECT_EQ(certificate.header("content-type"), "application/x-yaml; charset=utf-8");
    // Fatal on the number of documents, because both are read by index: the report first, the
    // signature second.
    const std::vector<YAML::Node> documents = YAML::LoadAll(certificate.body.toStdString());
    ASSERT_EQ(documents.size(), 2u) << certificate.body.toStdString();
    EXPECT_EQ(QString::fromStdString(documents[0]["batch_id"].as<std::string>()), batchId);
    // Blocked because of the infected file: a certificate is issued for a blocked batch too and
    // tells its outcome.
    EXPECT_EQ(QString::fromStdString(documents[0]["process_info"]["result"].as<std::string>()),
              QStringLiteral("Blocked"));
    EXPECT_EQ(QString::fromStdString(documents[0]["process_info"]["profile"].as<std::string>()),
              QStringLiteral("certified"));
    QStringList listed;
    for (const YAML::Node& file : documents[0]["batch_files"]["files_in_batch"])
        listed << QString::fromStdString(file["data_id"].as<std::string>());
    listed.sort();
    QStringList uploaded{clean, infected};
    uploaded.sort();
    EXPECT_EQ(listed, uploaded);
    // A copy that can be changed, because QBuffer takes a pointer to a non-const QByteArray, and
    // certificate is const.
    QByteArray body = certificate.body;
    QBuffer device(&body);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    // Takes the raw bytes in front of the second document. The signature is over the text as sent,
    // so the parsed document could not be used: writing it out again might give other spacing.
    const QByteArray signedBytes = tesk::readUntilDocument(&device, 1);
    const QByteArray signature =
        QByteArray::fromHex(QByteArray::fromStdString(documents[1]["signature"].as<std::string>()));
    // The signature is stored as hexadecimal digits and turned into bytes above. The check uses
    // the public certificate, as a receiver of the document would.
    EXPECT_TRUE(testsupport::verifiesSha256(pki.server.certificate, signedBytes, signature));

    // Each row fails for one reason. The open batch has the certified rule, and the batch without
    // certificates is closed and has no owner.
    const std::vector<ExpectedReply> cases = {
        {"an open batch", get(path.arg(stillOpen)), 409, R"({"err":"OPEN"})"},
        {"a caller without the fetch right", get(path.arg(batchId), noFetch), 403, R"({"err":"PERMISSION_DENIED"})"},
        {"a batch of a rule without certificates", get(path.arg(uncertified)), 403, R"({"err":"CERT_NOT_ALLOWED"})"},
        {"an unknown batch", get(path.arg(QStringLiteral("0123456789abcdef0123456789abcdef"))), 404,
         R"({"err":"Batch not found"})"},
    };
    expectReplies(cases);
}

// The module's YARA engine with a database package of the test's rule: a
// file holding the marker is matched where the rule turns YARA on.
TEST_F(ScanRoadIT, AYaraRuleMatchGivesItsVerdictAndTheResultShowsTheYaraDetails)
{
    const QByteArray marker = "QUILLON-ROAD-YARA-MARKER";
    // Builds the source of a rule whose single string is the marker, and loads it as the engine's
    // database. An empty text means that it was loaded; without it the rows below would pass or
    // fail for lack of a rule.
    ASSERT_EQ(road.loadYaraRules("rule RoadMarker\n{\n  strings:\n    $a = \"" + marker
                                 + "\"\n  condition:\n    $a\n}\n"),
              QString());

    // The marker stands in the middle of the text, so the match is one on content, not on the
    // beginning of the file.
    const QByteArray matching = "A text with " + marker + " inside.\n";
    struct Case
    {
        const char* rule;
        QByteArray bytes;
        Verdict verdict;
        bool details;
    };
    // Two things have to come together for a match: the marker and the rule's yara.filescan. The
    // second row has the switch without the marker, the third the marker without the switch.
    for (const Case& c : {Case{"yara", matching, Verdict::YaraRuleMatched, true},
                          Case{"yara", CLEAN, Verdict::NoThreatDetected, true},
                          Case{"open", matching, Verdict::NoThreatDetected, false}}) {
        SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(int(c.verdict)));
        const auto request =
            finished(dataIdOf(upload(c.bytes, QStringLiteral("text.txt"), {QStringLiteral("rule: ") + c.rule})));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
        // The details are kept as JSON text in the request and as "yara_info" in the document a
        // client gets; both are checked.
        const QVariantMap details = tesk::jsonToMap(request->yaraDetails);
        const QVariantMap info = polledResult(request->dataId).toVariantMap().value(QStringLiteral("yara_info")).toMap();
        // Where YARA was not asked, both places stay empty. That differs from the second row,
        // where it was asked and found nothing and the verdict member is 0.
        if (!c.details) {
            EXPECT_TRUE(details.isEmpty()) << request->yaraDetails.toStdString();
            EXPECT_TRUE(info.isEmpty());
            continue;
        }
        const int expected = c.verdict == Verdict::YaraRuleMatched ? 21 : 0;
        EXPECT_EQ(details.value(QStringLiteral("verdict")).toInt(), expected) << request->yaraDetails.toStdString();
        EXPECT_EQ(info.value(QStringLiteral("verdict")).toInt(), expected);
        // Hits are keyed by the name of the matching rule, so the key has to equal the name in the
        // source loaded above.
        EXPECT_EQ(info.value(QStringLiteral("hits")).toMap().keys(),
                  expected == 21 ? QStringList{QStringLiteral("RoadMarker")} : QStringList());
    }
}

// The road over the test build of our engine-kernel module: scripted engines
// of the kinds our module lacks beside its real ones.
class ScriptedScanRoadIT : public ScanRoadIT
{
protected:
    // Hands over another module folder and a database of its own name, and lets a derived fixture
    // choose the name again.
    explicit ScriptedScanRoadIT(QString database = QStringLiteral("scanroad_scripted_it"))
        : ScanRoadIT(QStringLiteral(SCRIPTED_EKM_DIR), std::move(database))
    {
    }

    void SetUp() override
    {
        ScanRoadIT::SetUp();
        // A return or skip inside the base's SetUp ends that function alone. Without this test the
        // code below would use road.modules of a road that did not start.
        if (IsSkipped() || HasFatalFailure())
            return;
        scripts = std::make_unique<ekmtest::EkmControl>(road.modules.get());
        // Starts from a module without scripts, so that answers or held replies of an earlier test
        // do not reach this one.
        scripts->reset();
    }

    void TearDown() override
    {
        // Null when SetUp ended early. The reset comes before the base's TearDown because the
        // control works through the modules of the road, and because held replies could keep runs
        // from ending.
        if (scripts)
            scripts->reset();
        ScanRoadIT::TearDown();
    }

    std::unique_ptr<ekmtest::EkmControl> scripts;
};

TEST_F(ScriptedScanRoadIT, AVulnerabilityTheEngineReportsMakesTheFilePotentiallyVulnerableButAllowed)
{
    const QString engine = QStringLiteral("quenta_5_scripted");
    // Registers the engine in the status manager alone; its answers are scripted below under the
    // same id. Without the entry no assessment would be booked, as there is no engine of this
    // kind.
    ekmtest::ScriptedEkm::registerEngines(
        road.status, {{engine, ekmtest::ScriptedEkm::engineStatus(tesk::core::VULNERABILITY_ENGINE, "Quenta")}});
    const QVariantMap found{{tesk::ekm::key::rawFile(), QVariantMap{{tesk::ekm::key::hasVulnerability(), true}}},
                            {QStringLiteral("cve"), QStringLiteral("CVE-2024-0001")}};
    // The finding is wrapped twice: found goes under "result" into a JSON text, and that text goes
    // as a string into the engine's answer.
    const QString resultDocument = tesk::mapToJson({{QStringLiteral("result"), found}});
    // The first map is the reply to the booking itself, the list holds what the engine answers
    // afterwards, and the last map says which engine the script is for.
    scripts->scriptBooking(
        tesk::ekm::event::DetermineVulnerability, {{"rc", 0}},
        {ekmtest::EkmControl::answerOf({{"rc", 0},
                                        {"result", QVariantMap{{tesk::ekm::key::result(), resultDocument},
                                                               {tesk::ekm::key::duration(), 7},
                                                               {tesk::ekm::key::scanComplete(), true}}}})},
        {{"engine_id", engine}});

    const auto request = finished(dataIdOf(upload(CLEAN, QStringLiteral("old-library.txt"))));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, Verdict::PotentiallyVulnerableFile);
    // A vulnerability changes the verdict, but the rule "open" does not block on it.
    EXPECT_FALSE(request->blocked);
    const QList<QVariantMap> sent = scripts->bookingInputs(tesk::ekm::event::DetermineVulnerability);
    ASSERT_EQ(sent.size(), 1);
    // The default workflow's settings: the lowest severity, one minute.
    EXPECT_EQ(sent.first().value(QStringLiteral("severity_threshold")).toString(), QStringLiteral("LOW"));
    // One minute in milliseconds. The value was not set by the test, so this holds the default of
    // the workflow.
    EXPECT_EQ(sent.first().value(QStringLiteral("timeout")).toLongLong(), 60000);

    const QVariantMap details = tesk::jsonToMap(request->vulnerabilityDetails);
    EXPECT_EQ(details.value(QStringLiteral("verdict")).toInt(), 1);
    // The duration of 7 from the scripted answer is stored as "vul_time" with the request. The
    // document shown to a client leaves this member out, as the check further down says.
    EXPECT_EQ(details.value(QStringLiteral("vul_time")).toInt(), 7);
    const QVariantMap document = polledResult(request->dataId).toVariantMap();
    EXPECT_EQ(document.value(QStringLiteral("scan_results")).toMap().value(QStringLiteral("scan_all_result_a")),
              QStringLiteral("Potentially Vulnerable File"));
    const QVariantMap info = document.value(QStringLiteral("vulnerability_info")).toMap();
    EXPECT_EQ(info.value(QStringLiteral("result")).toMap().value(QStringLiteral("cve")),
              QStringLiteral("CVE-2024-0001"));
    EXPECT_EQ(info.value(QStringLiteral("verdict")).toInt(), 1);
    EXPECT_FALSE(info.contains(QStringLiteral("vul_time")));
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(ScriptedScanRoadIT, StoppingWhenInfectedBooksNoVulnerabilityAssessmentOfAnInfectedFile)
{
    const QString engine = QStringLiteral("quenta_5_scripted");
    ekmtest::ScriptedEkm::registerEngines(
        road.status, {{engine, ekmtest::ScriptedEkm::engineStatus(tesk::core::VULNERABILITY_ENGINE, "Quenta")}});
    // The engine has an answer ready in all rows, one without a finding, so a skipped assessment
    // is due to the rule and not to a missing script.
    const QVariantMap nothingFound{
        {tesk::ekm::key::rawFile(), QVariantMap{{tesk::ekm::key::hasVulnerability(), false}}}};
    const QVariantMap answer{{tesk::ekm::key::result(), tesk::mapToJson({{QStringLiteral("result"), nothingFound}})},
                             {tesk::ekm::key::duration(), 3},
                             {tesk::ekm::key::scanComplete(), true}};
    struct Case
    {
        const char* rule;
        QByteArray bytes;
        Verdict verdict;
        int assessments;
    };
    // The rows after the first show that the engine is asked otherwise.
    const Case cases[] = {
        {"stop when infected", testsupport::eicar(), Verdict::Infected, 0},
        {"stop when infected", CLEAN, Verdict::NoThreatDetected, 1},
        {"open", testsupport::eicar(), Verdict::Infected, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(int(c.verdict)));
        // Scripted anew in each round, since an answer serves one booking. The expected numbers
        // are for the row alone, 0, 1 and 1, and not a running total.
        scripts->scriptBooking(tesk::ekm::event::DetermineVulnerability, {{"rc", 0}},
                               {ekmtest::EkmControl::answerOf({{"rc", 0}, {"result", answer}})},
                               {{"engine_id", engine}});
        const auto request = finished(
            dataIdOf(upload(c.bytes, QStringLiteral("sample.com"), {QStringLiteral("rule: ") + QLatin1String(c.rule)})));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->verdict, c.verdict);
        // The verdict is the same in the first and the last row; the number of bookings is where
        // the setting of the rule shows.
        EXPECT_EQ(scripts->bookingInputs(tesk::ekm::event::DetermineVulnerability).size(), c.assessments);
        EXPECT_EQ(road.kernelFiles(), QStringList());
    }
}

TEST_F(ScriptedScanRoadIT, AFileInProgressHoldsTheCloseAndACancelEndsTheBatchForGood)
{
    // Every engine booking waits until let go: the linked files stay in progress.
    scripts->holdReplies(true);
    // Two batches, so the close that is refused and the cancel that succeeds are tried on files in
    // the same state.
    const QString closing = openBatch();
    const QString cancelling = openBatch();
    ASSERT_FALSE(closing.isEmpty());
    ASSERT_FALSE(cancelling.isEmpty());
    // The upload answers with its data id while the scan is held: the reply does not wait for an
    // engine.
    const QString first = dataIdOf(upload(CLEAN, QStringLiteral("first.txt"), {batchHeader(closing)}));
    const QString second = dataIdOf(upload(CLEAN, QStringLiteral("second.txt"), {batchHeader(cancelling)}));
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());

    // A close would have to settle the outcome of the batch, which is not known while a file is in
    // progress. A cancel needs no outcome and goes through.
    const HttpReply held = post(QStringLiteral("/file/batch/%1/close").arg(closing));
    EXPECT_EQ(held.status, 409) << held.body.toStdString();
    EXPECT_EQ(held.body, R"({"err":"IN_PROGRESS"})");
    const HttpReply cancelled = post(QStringLiteral("/file/batch/%1/cancel").arg(cancelling));
    EXPECT_EQ(cancelled.status, 200) << cancelled.body.toStdString();
    EXPECT_EQ(cancelled.body, R"({"result":"Success"})");

    // Lets both scans end. Everything above depends on the hold, everything below on its release;
    // drained() would run into its time limit without it.
    scripts->holdReplies(false);
    ASSERT_TRUE(drained());
    // The same request as before now succeeds, so the earlier refusal left the batch as it was.
    const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(closing));
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    const QJsonObject report = batchReport(closing);
    EXPECT_TRUE(report.value(QStringLiteral("is_closed")).toBool());
    EXPECT_EQ(outcomeOf(report), (QStringList{QStringLiteral("Allowed"), QStringLiteral("No Threat Detected")}));
    EXPECT_EQ(filesOf(report), QStringList{first});

    // The cancelled batch's file reported afterwards and did not reopen it.
    const QJsonObject ended = batchReport(cancelling);
    EXPECT_TRUE(ended.value(QStringLiteral("is_closed")).toBool());
    // The file itself was clean, but the batch stays Cancelled: the late result does not replace
    // the outcome set by the cancel.
    EXPECT_EQ(outcomeOf(ended), (QStringList{QStringLiteral("Blocked"), QStringLiteral("Cancelled")}));
    // Looks at the row itself, beside the report: concat_ws joins the verdict and the open flag,
    // and PostgreSQL writes a false flag as f.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT concat_ws('|', verdict, open) FROM scan.batch "
                                                             "WHERE data_id = '%1'")
                                                  .arg(cancelling)),
              QStringLiteral("19|f"));
    // The upload route treats a cancelled batch like a closed one and does not find it.
    const HttpReply late = upload(CLEAN, QStringLiteral("late.txt"), {batchHeader(cancelling)});
    EXPECT_EQ(late.status, 404) << late.body.toStdString();
    EXPECT_TRUE(drained());
}

TEST_F(ScriptedScanRoadIT, AFileThatCouldNotBeHashedCountsInItsBatchAsFailedAndBlocked)
{
    // Makes the hashing command of the kernel fail. The upload itself has succeeded by then, so
    // the client still gets a data id and learns of the failure from the result.
    scripts->scriptCommand(tesk::ekm::mid::HashFile, {{"rc", -1}, {"output", QVariantMap{{"error", "disk full"}}}});
    const QString batchId = openBatch();
    ASSERT_FALSE(batchId.isEmpty());
    const QString dataId = dataIdOf(upload(CLEAN, QStringLiteral("unhashed.txt"), {batchHeader(batchId)}));
    // A scan error ends with its finish time, as a scan does.
    const auto request = finished(dataId);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(drained());
    EXPECT_EQ(request->verdict, Verdict::Failed);
    // A file that could not be examined is blocked and not let through, although no engine found
    // anything in it.
    EXPECT_TRUE(request->blocked);
    // Reported finished: the batch closes, its verdict the file's.
    const HttpReply closed = post(QStringLiteral("/file/batch/%1/close").arg(batchId));
    EXPECT_EQ(closed.status, 200) << closed.body.toStdString();
    const QJsonObject report = batchReport(batchId);
    EXPECT_EQ(outcomeOf(report), (QStringList{QStringLiteral("Blocked"), QStringLiteral("Failed")}));
    // The file stays listed in its batch, so the failed outcome can be traced to it.
    EXPECT_EQ(filesOf(report), QStringList{dataId});
}

TEST_F(ScriptedScanRoadIT, AScanThatEndsInAScanErrorIsQueuedForEvictionAsAScannedFileIs)
{
    // Room for every request of the test: nothing queued leaves before it is looked at.
    road.scanDb->notify(QStringLiteral("/admin/config/scan"), {{"max_queue_per_agent", 100}});
    // A normal scan comes first, as the measure for the other one: both have to be in the queue in
    // the same way.
    const QString scanned = dataIdOf(upload(CLEAN, QStringLiteral("scanned.txt")));
    ASSERT_NE(finished(scanned), nullptr);
    ASSERT_TRUE(drained());

    // Scripted after the first scan has drained, because it would otherwise make that one fail as
    // well.
    scripts->scriptCommand(tesk::ekm::mid::HashFile, {{"rc", -1}, {"output", QVariantMap{{"error", "disk full"}}}});
    const QString unhashed = dataIdOf(upload(CLEAN, QStringLiteral("unhashed.txt")));
    const auto failed = finished(unhashed);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->verdict, Verdict::Failed);
    ASSERT_TRUE(drained());
    // Takes the hashing fault away, so that the refused uploads below fail at the database and not
    // at the hash.
    scripts->reset();

    const QList<QString> queue = tesk::core::ScanDbTestAccess::evictionQueue(*road.scanDb);
    // Exactly once: a missing entry would keep the request in the cache, and a double one would
    // have it evicted twice.
    for (const QString& dataId : {scanned, unhashed})
        EXPECT_EQ(queue.count(dataId), 1) << dataId.toStdString();

    // A record that cannot be written is refused with no data id, and
    // leaves no entry behind that nothing would ever evict.
    const QStringList cachedBefore = tesk::core::ScanDbTestAccess::cachedIds(*road.scanDb);
    const auto refused = refuseNewFiles();
    // Both upload routes, the one that answers at once and the one that waits for the result, have
    // to clean up in the same way.
    for (const QString& route : {QStringLiteral("/file"), QStringLiteral("/file/sync")}) {
        SCOPED_TRACE(route.toStdString());
        const HttpReply unrecorded = upload(CLEAN, QStringLiteral("unrecorded.txt"), {}, route);
        EXPECT_EQ(unrecorded.status, 500) << unrecorded.body.toStdString();
        EXPECT_EQ(unrecorded.body, R"({"err":"Upload failed"})");
        ASSERT_TRUE(drained());
    }
    // Compared after both attempts. The list from before contains the two finished requests, so
    // they have to be still there and nothing may have been added.
    EXPECT_EQ(tesk::core::ScanDbTestAccess::cachedIds(*road.scanDb), cachedBefore);
}

// The scripted road with the sanitized-output and DLP-output stores, and a
// sanitization and a DLP engine of the test's scripting.
class ProcessedOutputScanRoadIT : public ScriptedScanRoadIT
{
protected:
    using ScriptedScanRoadIT::ScriptedScanRoadIT;

    // The two events under which the test scripts and counts bookings of its engines;
    // engineAnswers() and bookingInputs() have to be given the same one.
    static constexpr int SANITIZE_BOOKING = 2031;
    static constexpr int DLP_BOOKING = 2041;

    void SetUp() override
    {
        ScriptedScanRoadIT::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The stores need the running services of the road and its database, so they start after
        // the base's SetUp. Each assertion here ends the setup, and the test body is then not run.
        ASSERT_EQ(stores.start(road.services, road.services, road.setup), QString());
        // The status manager has to know the engines before a file is scanned under a rule that
        // uses them; scripting an answer alone would not make them available.
        ekmtest::ScriptedEkm::registerEngines(
            road.status,
            {{DS_ENGINE_ID, ekmtest::ScriptedEkm::engineStatus(tesk::core::DS_ENGINE, "Scripted CDR")},
             {DLP_ENGINE_ID, ekmtest::ScriptedEkm::engineStatus(tesk::core::DLP_ENGINE, "Scripted DLP")}});
    }

    void TearDown() override
    {
        // No run may reach the stores once they are gone.
        road.served.stop();
        // The order matters: first the serving ends, then the manager with its runs goes, then the
        // stores stop, and the road itself comes last. A run that finished later would write into
        // stores that no longer exist.
        road.routes.manager.reset();
        stores.stop();
        ScriptedScanRoadIT::TearDown();
    }

    // A resource of the kernel with the bytes, as an engine leaves its output.
    QString engineOutput(const QByteArray& bytes)
    {
        QString resourceId;
        QString error;
        // The size is announced at creation, then the bytes are added and the resource is closed.
        // The id has to be used up by the run: a test that ends with an empty kernel folder also
        // shows that this output was taken over and removed.
        EXPECT_TRUE(road.kernel.createResource(quint64(bytes.size()), false, resourceId, error)) << error.toStdString();
        EXPECT_TRUE(road.kernel.appendResource(resourceId, QByteArray(bytes), error)) << error.toStdString();
        EXPECT_TRUE(road.kernel.closeResource(resourceId, error)) << error.toStdString();
        return resourceId;
    }

    // The engine of the booking accepts every request and answers with the result.
    void engineAnswers(int booking, const QString& engine, const QVariantMap& answer)
    {
        // One answer in the list, so it serves one booking. A test that scans twice has to call
        // this again.
        scripts->scriptBooking(booking, {{"rc", 0}}, {answer}, {{"engine_id", engine}});
    }

    static QJsonObject postProcessingOf(const QJsonObject& shown)
    {
        return shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("post_processing")).toObject();
    }

    // Given to registerEngines in SetUp and to scriptBooking in the tests: the script reaches the
    // engine through equal ids.
    const QString DS_ENGINE_ID = QStringLiteral("cdrscripted_4_scripted");
    const QString DLP_ENGINE_ID = QStringLiteral("wardexscripted_7_scripted");
    // As a member of the derived class it is destroyed before the road of the base, whose services
    // it was started with.
    coretest::OutputStores stores;
};

TEST_F(ProcessedOutputScanRoadIT, ASanitizedFileIsShownAndDownloadedUnderItsGeneratedName)
{
    // Differs from the uploaded text, so the download can be recognised as the engine's output and
    // not the original file.
    const QByteArray sanitized = "%PDF-1.4 the rebuilt document\n";
    // The output is made first and named by its resource id in the answer, the way a real engine
    // leaves its file in the kernel. "converted_filename" gives the new extension.
    engineAnswers(SANITIZE_BOOKING, DS_ENGINE_ID,
                  ekmtest::EkmControl::answerOf({{"rc", 0},
                                                 {"result", QVariantMap{{"sanitized", 0},
                                                                        {"resource_id", engineOutput(sanitized)},
                                                                        {"converted_filename", "notes.pdf"},
                                                                        {"duration", 6},
                                                                        {"process_details", R"({"removed":[]})"}}}}));
    const QString dataId = dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), {QStringLiteral("rule: sanitize")}));
    const auto request = finished(dataId);
    ASSERT_NE(request, nullptr);
    // One booking: the output is neither requested twice nor skipped in favour of the original.
    ASSERT_EQ(scripts->bookingInputs(SANITIZE_BOOKING).size(), 1);

    const QJsonObject shown = polledResult(dataId);
    const QJsonObject post = postProcessingOf(shown);
    // Several actions are joined by " | ", so the text is split and searched for the whole word,
    // not for a part of a longer one.
    EXPECT_TRUE(post.value(QStringLiteral("actions_ran")).toString().split(QStringLiteral(" | ")).contains("Sanitized"))
        << QJsonDocument(shown).toJson().toStdString();
    EXPECT_EQ(post.value(QStringLiteral("converted_to")).toString(), QStringLiteral("pdf"));
    EXPECT_TRUE(post.value(QStringLiteral("sanitization_details")).isObject());
    // With an output present, the sanitization must not be listed among the data that has expired.
    EXPECT_FALSE(shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("outdated_data"))
                     .toArray()
                     .contains(QStringLiteral("sanitization")));

    const HttpReply download = get(QStringLiteral("/file/download/") + dataId);
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, sanitized);
    // The generated name has the stem of the upload, a fixed middle part, the data id and the
    // extension of the converted file: notes.txt was turned into a pdf, so it ends in .pdf.
    const QByteArray name = "notes_sanitized_by_Vantrel_Corvane_" + dataId.toLatin1() + ".pdf";
    // The name is sent twice, as a plain and as an encoded parameter. Both are equal here because
    // the name has no character that needs encoding.
    EXPECT_EQ(download.header("content-disposition"),
              "attachment; filename=\"" + name + "\"; filename*= UTF-8''" + name);
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(ProcessedOutputScanRoadIT, AFindingOfTheDlpEngineIsShownAndItsWatermarkedCopyDownloaded)
{
    // The copy the engine returns; like the sanitized output above it is unlike the upload, so a
    // mix-up would show.
    const QByteArray watermarked = "CONFIDENTIAL notes\n";
    // The description is itself JSON text with one hit under "ccn", the check that the rule "dlp"
    // turns on.
    engineAnswers(DLP_BOOKING, DLP_ENGINE_ID,
                  ekmtest::EkmControl::answerOf(
                      {{"rc", 0},
                       {"result", QVariantMap{{"result", 1},
                                              {"resource_id", engineOutput(watermarked)},
                                              {"description", R"({"hits": {"ccn": {"hits": [{"certainty": "High", "severity": 3}]}}})"},
                                              {"duration", 4}}}}));
    const QString dataId = dataIdOf(upload(CLEAN, QStringLiteral("card.txt"), {QStringLiteral("rule: dlp")}));
    const auto request = finished(dataId);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(scripts->bookingInputs(DLP_BOOKING).size(), 1);

    const QJsonObject shown = polledResult(dataId);
    // Searched in the whole document as text, since it is enough here that the finding is shown
    // somewhere.
    EXPECT_TRUE(QJsonDocument(shown).toJson().contains("Sensitive Data Found"))
        << QJsonDocument(shown).toJson().toStdString();
    // Built like the name of a sanitized file but with another middle part, and it keeps .txt
    // because the copy is not converted. The stored details have to give the same name as the
    // download's header below.
    const QByteArray name = "card_wardex-dlp-processed_by_Vantrel_Corvane_" + dataId.toLatin1() + ".txt";
    EXPECT_EQ(tesk::jsonToMap(request->dlpDetails).value(QStringLiteral("filename")).toByteArray(), name);

    // The copy has its own path under the download route. The plain path is for the sanitized
    // output, which this rule does not make.
    const HttpReply download = get(QStringLiteral("/file/download/%1/watermarked").arg(dataId));
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, watermarked);
    EXPECT_EQ(download.header("content-disposition"),
              "attachment; filename=\"" + name + "\"; filename*= UTF-8''" + name);
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(ProcessedOutputScanRoadIT, ASanitizationThatTimesOutBlocksTheFileWhenTheRuleSaysSo)
{
    // The engine accepts the booking and then stays silent. The rule gives it a timeout of 0 and
    // one retry, so the run gives up by itself and the test need not release anything.
    engineAnswers(SANITIZE_BOOKING, DS_ENGINE_ID, ekmtest::EkmControl::hold());
    const QString dataId =
        dataIdOf(upload(CLEAN, QStringLiteral("slow.txt"), {QStringLiteral("rule: sanitize or block")}));
    const auto request = finished(dataId);
    ASSERT_NE(request, nullptr);
    // The file is clean, so the block comes from the rule's block_when_sanitize_failed.
    EXPECT_TRUE(request->blocked);
    const QJsonObject shown = polledResult(dataId);
    EXPECT_EQ(shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("result")).toString(),
              QStringLiteral("Blocked"));
    // The reason is listed among the failed actions, in a list joined like that of the actions
    // that ran.
    EXPECT_TRUE(postProcessingOf(shown)
                    .value(QStringLiteral("actions_failed"))
                    .toString()
                    .split(QStringLiteral(" | "))
                    .contains(QStringLiteral("Sanitization Timed Out")))
        << QJsonDocument(shown).toJson().toStdString();
    // No output was made, and the original is not offered in its place.
    EXPECT_EQ(get(QStringLiteral("/file/download/") + dataId).status, 404);
}

// The road with the stores made and written under the umask of a shell,
// which would give every other account read access.
class OpenUmaskScanRoadIT : public ProcessedOutputScanRoadIT
{
protected:
    void SetUp() override
    {
        // Set before the base's SetUp, because the folders of the stores are made there. The mask
        // belongs to the whole process, so the old one is kept. Under 022 a file made with the
        // usual 0666 would get 0644 and a folder 0755, readable for all accounts.
        m_savedUmask = ::umask(022);
        ProcessedOutputScanRoadIT::SetUp();
    }

    void TearDown() override
    {
        // The mask is put back after the road has gone, so what is still written during the
        // teardown falls under the same mask as in the test. It also runs after a skip, when the
        // saved value has already been set.
        ProcessedOutputScanRoadIT::TearDown();
        ::umask(m_savedUmask);
    }

    // The permission bits of the path, as "0700".
    static std::string modeOf(const QString& path)
    {
        struct stat status {};
        // A path that does not exist gives a word instead of digits, so the comparison fails with
        // a message that says why.
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return "missing";
        // 07777 leaves at most four octal digits, 0700 for example, so eight characters have room
        // for them and the closing zero.
        char text[8];
        std::snprintf(text, sizeof text, "%04o", unsigned(status.st_mode & 07777));
        return text;
    }

    // The modes of a stored file (<root>/ab/cd/<id>) and of its two folders and the store's root.
    static std::vector<std::string> storedModes(const QString& path)
    {
        std::vector<std::string> modes;
        QString at = path;
        // Starts at the file and goes up one folder in each round: the id, then cd, then ab, then
        // the root, which makes four modes in this order.
        for (int level = 0; level < 4; ++level, at = QFileInfo(at).path())
            modes.push_back(modeOf(at));
        return modes;
    }

private:
    mode_t m_savedUmask = 022;
};

TEST_F(OpenUmaskScanRoadIT, AQuarantinedFileAndASanitizedOutputAreTheServiceAccountsAlone)
{
    // The scan that is to be sanitized needs its answer ready; the quarantined one below uses no
    // scripted engine.
    engineAnswers(SANITIZE_BOOKING, DS_ENGINE_ID,
                  ekmtest::EkmControl::answerOf({{"rc", 0},
                                                 {"result", QVariantMap{{"sanitized", 0},
                                                                        {"resource_id", engineOutput("%PDF-1.4\n")},
                                                                        {"converted_filename", "notes.pdf"},
                                                                        {"duration", 6},
                                                                        {"process_details", "{}"}}}}));
    // Two files under two rules, one ending in each store.
    const auto sanitized = finished(dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), {QStringLiteral("rule: sanitize")})));
    ASSERT_NE(sanitized, nullptr);
    ASSERT_NE(finished(dataIdOf(upload(testsupport::eicar(), QStringLiteral("eicar.com"),
                                       {QStringLiteral("rule: quarantine")}))),
              nullptr);
    ASSERT_TRUE(drained());

    tesk::core::QuarantinedFile quarantined;
    ASSERT_TRUE(road.quarantine->getQuarantinedFile(sha256Of(testsupport::eicar()), &quarantined, false));
    bool found = false;
    const tesk::core::SanitizedFile output =
        stores.sanitized->getSanitizedFile(sanitized->requestId, sanitized->instanceId, &found);
    // getSanitizedFile returns a record in either case, so found has to be checked before its path
    // is used.
    ASSERT_TRUE(found);
    // The file first, then its three folders from the inside out, as storedModes() lists them.
    // With 022 in force these values can only come from the stores setting the modes themselves.
    const std::vector<std::string> fileAndFolders{"0600", "0700", "0700", "0700"};
    EXPECT_EQ(storedModes(quarantined.path), fileAndFolders) << quarantined.path.toStdString();
    EXPECT_EQ(storedModes(output.path), fileAndFolders) << output.path.toStdString();
    // Goes up three levels from the file and has to arrive at the store's own folder; otherwise
    // the fourth mode checked above would be that of some other folder.
    EXPECT_EQ(QFileInfo(QFileInfo(QFileInfo(output.path).path()).path()).path(), stores.sanitized->folder());
}

// The scripted road with engines that handle a password-protected docx: a
// file-type engine that reports it as an encrypted document, an archive
// engine that decrypts it with the request's password, the sanitization
// engine and a compression engine that encrypts docx files again.
class EncryptedDocumentScanRoadIT : public ProcessedOutputScanRoadIT
{
protected:
    // The events of the three further kinds of booking; the sanitization uses the one of the base
    // fixture.
    static constexpr int FILETYPE_BOOKING = 2011;
    static constexpr int ARCHIVE_BOOKING = 2081;
    static constexpr int COMPRESS_BOOKING = 2091;

    void SetUp() override
    {
        ProcessedOutputScanRoadIT::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QVariantMap archive = ekmtest::ScriptedEkm::engineStatus(tesk::core::ARCHIVE_ENGINE, "Scripted decryption");
        // Tells that the engine can extract docx. The document is taken to the archive engine just
        // when it is listed as able to open the type.
        archive.insert(tesk::ekm::status::engineFeatures(), R"({"extraction_support": ["docx"]})");
        QVariantMap compression =
            ekmtest::ScriptedEkm::engineStatus(tesk::core::COMPRESSION_ENGINE, "Scripted encryption");
        // The types the engine can encrypt. Without docx here the sanitized copy could not get its
        // password back.
        compression.insert(tesk::ekm::status::encryptedSupportedTypes(), QStringList{"docx"});
        QVariantMap types = ekmtest::ScriptedEkm::engineStatus(tesk::core::FILETYPE_ENGINE, "Scripted types");
        // The list of types the engine knows, as JSON text by group. The answers scripted in
        // detectionAnswers() use its ids docx and txt.
        types.insert(tesk::ekm::status::engineFeatures(),
                     R"({"D": {"description": "Documents", "types": [
                            {"id": "docx", "description": "Office Open XML document", "extensions": "docx"}]},
                         "T": {"description": "Text", "types": [
                            {"id": "txt", "description": "Plain text", "extensions": "txt"}]}})");
        // Each sorts before the module's own engine of its kind, so it is
        // the one the blocks use and the status manager lists.
        ekmtest::ScriptedEkm::registerEngines(
            road.status, {{FILETYPE_ENGINE_ID, types}, {ARCHIVE_ENGINE_ID, archive}, {COMPRESS_ENGINE_ID, compression}});
        for (const quint32 kind :
             {tesk::core::FILETYPE_ENGINE, tesk::core::ARCHIVE_ENGINE, tesk::core::COMPRESSION_ENGINE}) {
            // Two engines of each kind, the module's and the scripted one. If the module gained or
            // lost one, the tests could run against the wrong engine without saying so.
            ASSERT_EQ(road.status.getEngineStatus(kind).size(), 2) << "the module's engine beside the scripted one";
            // The scripted ids end in _aes. That they come first in the list is what makes the
            // blocks choose them.
            ASSERT_TRUE(road.status.getEngineStatus(kind).first().id.endsWith(QLatin1String("_aes")));
        }
        detectionAnswers();
    }

    // The file-type engine reports the document first, then its decrypted content.
    void detectionAnswers()
    {
        // The description is a JSON text inside the answer, so the type is given as a map and
        // turned into compact JSON here.
        const auto detection = [](const QVariantMap& type) {
            return ekmtest::EkmControl::answerOf(
                {{"rc", 0},
                 {"result", QVariantMap{{"description", QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(
                                                                              type)).toJson(QJsonDocument::Compact))},
                                        {"duration", 1}}}});
        };
        // Two answers for two detections, given out in this order: the uploaded document, marked
        // as encrypted and in the group D_ENC, and then the entry found in it, reported as plain
        // text so that the scan of the child ends there.
        scripts->scriptBooking(FILETYPE_BOOKING, {{"rc", 0}},
                               {detection({{"typeID", "docx"},
                                           {"type_ids", QStringList{"docx"}},
                                           {"groupID", "D_ENC"},
                                           {"encrypted", true},
                                           {"extensions", "docx"},
                                           {"type", "Encrypted Office Open XML document"}}),
                                detection({{"typeID", "txt"},
                                           {"type_ids", QStringList{"txt"}},
                                           {"groupID", "T"},
                                           {"extensions", "txt"},
                                           {"type", "Plain text"}})},
                               {{"engine_id", FILETYPE_ENGINE_ID}});
    }

    // The archive engine decrypts the document into its one entry, in the
    // order the extraction asks: open, password, next, next, stop.
    void decryptionAnswers(const QByteArray& content)
    {
        // Wraps a result map into an answer that reports success of the call itself; the inner
        // "result" tells how the step of the extraction went.
        const auto result = [](const QVariantMap& map) {
            return ekmtest::EkmControl::answerOf({{"rc", 0}, {"result", map}});
        };
        // Five answers for five tasks. The opening names one file and its size, the next one
        // confirms the password, the third hands over the entry as a kernel resource, the fourth
        // ends the listing with 4, and the last confirms the stop. With another number of tasks
        // the answers would shift against the questions.
        scripts->scriptBooking(
            ARCHIVE_BOOKING, {{"rc", 0}},
            {result({{"result", 0}, {"extracted_files", 1}, {"extracted_size", content.size()}}),
             result({{"result", 0}, {"password", PASSWORD}}),
             result({{"result", 0},
                     {"file_name", "report.docx"},
                     {"file_size", quint64(content.size())},
                     {"resource_id", engineOutput(content)}}),
             result({{"result", 4}}), result({{"result", 0}})},
            {{"engine_id", ARCHIVE_ENGINE_ID}});
    }

    // The sanitization engine rebuilds the document into the output.
    void sanitizationAnswers(const QByteArray& output)
    {
        // "converted_filename" keeps the name of the upload, since the rule converts docx to docx.
        engineAnswers(SANITIZE_BOOKING, DS_ENGINE_ID,
                      ekmtest::EkmControl::answerOf({{"rc", 0},
                                                     {"result", QVariantMap{{"sanitized", 0},
                                                                            {"resource_id", engineOutput(output)},
                                                                            {"converted_filename", "report.docx"},
                                                                            {"duration", 2},
                                                                            {"process_details", "{}"}}}}));
    }

    // The types of the archive tasks among the messages, in order.
    static QStringList archiveTaskTypes(const QList<QVariantMap>& inputs)
    {
        // Reduces the bookings to their "type", so that one comparison checks the number, kind and
        // order of the steps.
        QStringList types;
        for (const QVariantMap& input : inputs)
            types << input.value(QStringLiteral("type")).toString();
        return types;
    }

    HttpReply uploadDocument(const QString& rule)
    {
        // The password goes along in a header of the upload. The document's bytes are no real
        // docx; the scripted file-type engine decides what they are taken for.
        return upload(ENCRYPTED_DOCUMENT, QStringLiteral("report.docx"),
                      {QStringLiteral("rule: ") + rule, QStringLiteral("archivepwd1: ") + PASSWORD});
    }

    // Scans the document under the rule, expecting its sanitized output
    // encrypted again with its password and nothing left behind.
    void expectStoredEncrypted(const QString& rule);

    // The 9 and the name are chosen so that these ids sort in front of the module's own;
    // detection, extraction and encryption find the scripted engines by that order.
    const QString FILETYPE_ENGINE_ID = QStringLiteral("filetype_9_aes");
    const QString ARCHIVE_ENGINE_ID = QStringLiteral("archive_9_aes");
    const QString COMPRESS_ENGINE_ID = QStringLiteral("compress_9_aes");
    // Contains a blank and is unlike any other text of the tests, so it can be searched for in the
    // log.
    const QString PASSWORD = QStringLiteral("road s3cret");
    // Plain text that stands in for a protected file, different from the decrypted, sanitized and
    // encrypted contents, so each stage can be told from the others.
    const QByteArray ENCRYPTED_DOCUMENT = "password-protected docx bytes\n";
};

void EncryptedDocumentScanRoadIT::expectStoredEncrypted(const QString& rule)
{
    // SetUp has scripted these answers once already. They are used up by one scan, and this
    // function runs more than once in a test.
    detectionAnswers();
    decryptionAnswers("the decrypted document\n");
    // The bytes the compression engine returns. They differ from the sanitized ones, so the
    // download shows which of the two was stored.
    const QByteArray encrypted = "the sanitized document under its password\n";
    sanitizationAnswers("sanitized\n");
    engineAnswers(COMPRESS_BOOKING, COMPRESS_ENGINE_ID,
                  ekmtest::EkmControl::answerOf(
                      {{"rc", 0}, {"result", QVariantMap{{"result", 0}, {"resource_id", engineOutput(encrypted)}}}}));

    const QString dataId = dataIdOf(uploadDocument(rule));
    const auto request = finished(dataId);
    ASSERT_NE(request, nullptr);
    // Taken once, and filtered for each kind of booking by the lambda below.
    const QVariantList messages = scripts->messages();
    const auto inputsOf = [&](int event) {
        QList<QVariantMap> inputs;
        for (const QVariant& message : messages) {
            if (message.toMap().value(QStringLiteral("event")).toInt() == event)
                inputs.append(message.toMap().value(QStringLiteral("input")).toMap());
        }
        return inputs;
    };
    // The complete course of an extraction with one entry: the second "next" is the one that
    // learns there are no more.
    EXPECT_EQ(archiveTaskTypes(inputsOf(ARCHIVE_BOOKING)), (QStringList{"open", "password", "next", "next", "stop"}));
    // value(0) gives an empty map when there was no booking, so a missing one fails the comparison
    // and does not crash.
    EXPECT_EQ(inputsOf(ARCHIVE_BOOKING).value(0).value(QStringLiteral("passwords")).toStringList(),
              QStringList{PASSWORD});

    // Encrypted again only because the decryption counted as done.
    const QList<QVariantMap> encryptions = inputsOf(COMPRESS_BOOKING);
    ASSERT_EQ(encryptions.size(), 1);
    // The password is the one the client sent for opening the document, and the format is that of
    // the output.
    EXPECT_EQ(encryptions[0].value(QStringLiteral("password")).toString(), PASSWORD);
    EXPECT_EQ(encryptions[0].value(QStringLiteral("format")).toString(), QStringLiteral("docx"));
    // The list to compress has a single file under its own name, report.docx.
    EXPECT_EQ(encryptions[0].value(QStringLiteral("file_list")).toMap().keys(), QStringList{"report.docx"});

    const HttpReply download = get(QStringLiteral("/file/download/") + dataId);
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, encrypted);
    const QJsonObject shown = polledResult(dataId);
    // The encrypted output alone would not show a failure reported beside it, so the list of
    // failed actions is checked for the word as well.
    EXPECT_FALSE(postProcessingOf(shown).value(QStringLiteral("actions_failed")).toString().contains("Encryption"))
        << QJsonDocument(shown).toJson().toStdString();
    // The compress list, the decrypted entry, the unencrypted output: nothing is left.
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
    // Goes through all lines of the log, not just warnings, since the password has passed through
    // detection, extraction and encryption by now.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(PASSWORD)) << line.toStdString();
}

TEST_F(EncryptedDocumentScanRoadIT, ADecryptedDocumentsSanitizedOutputIsStoredEncryptedWithItsPassword)
{
    // The second rule also rebuilds docx archives. The expectations are the same for both, which
    // shows that the setting does not lead to another encryption of the document.
    for (const char* rule : {"encrypted documents", "encrypted documents, archives rebuilt"}) {
        SCOPED_TRACE(rule);
        expectStoredEncrypted(QLatin1String(rule));
    }
}

// The sanitized copy was made from the decrypted content: when it cannot be
// encrypted again it is not offered at all.
TEST_F(EncryptedDocumentScanRoadIT, AnEncryptionThatFailsOffersNoSanitizedOutput)
{
    // Decryption and sanitization succeed, so the encryption is the one step that goes wrong.
    decryptionAnswers("the decrypted document\n");
    sanitizationAnswers("sanitized\n");
    // The call itself succeeds with "rc" 0, and the inner result reports the failure without an
    // output to go with it.
    engineAnswers(COMPRESS_BOOKING, COMPRESS_ENGINE_ID,
                  ekmtest::EkmControl::answerOf({{"rc", 0}, {"result", QVariantMap{{"result", 3}}}}));
    const QString dataId = dataIdOf(uploadDocument(QStringLiteral("encrypted documents")));
    ASSERT_NE(finished(dataId), nullptr);
    // One booking: the failed encryption is not tried again.
    EXPECT_EQ(scripts->bookingInputs(COMPRESS_BOOKING).size(), 1);
    const QJsonObject shown = polledResult(dataId);
    EXPECT_TRUE(postProcessingOf(shown)
                    .value(QStringLiteral("actions_failed"))
                    .toString()
                    .split(QStringLiteral(" | "))
                    .contains(QStringLiteral("Encryption Failed")))
        << QJsonDocument(shown).toJson().toStdString();
    // The sanitized copy exists without its password at this point. Offering it would hand out
    // content that the source protected.
    EXPECT_EQ(get(QStringLiteral("/file/download/") + dataId).status, 404);
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
}

// The decryption counts as done only when the extraction ended with "DONE".
TEST_F(EncryptedDocumentScanRoadIT, ADocumentTheWrongPasswordLeavesEncryptedIsNotEncryptedAgain)
{
    // One answer, a result other than success for the opening. It is the end of the extraction, so
    // no further answers are needed.
    scripts->scriptBooking(ARCHIVE_BOOKING, {{"rc", 0}},
                           {ekmtest::EkmControl::answerOf({{"rc", 0}, {"result", QVariantMap{{"result", 6}}}})},
                           {{"engine_id", ARCHIVE_ENGINE_ID}});
    sanitizationAnswers("sanitized\n");
    const QString dataId = dataIdOf(uploadDocument(QStringLiteral("encrypted documents")));
    ASSERT_NE(finished(dataId), nullptr);
    // An archive that did not open has nothing to close.
    EXPECT_EQ(archiveTaskTypes(scripts->bookingInputs(ARCHIVE_BOOKING)), QStringList{"open"});
    // The sanitization has an output, but it was made from a document that is still encrypted, so
    // there is no password to put back.
    EXPECT_EQ(scripts->bookingInputs(COMPRESS_BOOKING), QList<QVariantMap>());
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
}

TEST_F(EncryptedDocumentScanRoadIT, WithoutDecryptionNoChildRunsAndTheOutputIsNotEncrypted)
{
    // Contains its own words, so the download can be compared with exactly what the sanitization
    // engine returned.
    const QByteArray sanitized = "sanitized as it came\n";
    sanitizationAnswers(sanitized);
    const QString dataId = dataIdOf(uploadDocument(QStringLiteral("encrypted documents kept")));
    ASSERT_NE(finished(dataId), nullptr);
    // No extraction at all, because the rule sets extract_encrypt to false, although the upload
    // brings the password along.
    EXPECT_EQ(scripts->bookingInputs(ARCHIVE_BOOKING), QList<QVariantMap>());
    EXPECT_EQ(scripts->bookingInputs(COMPRESS_BOOKING), QList<QVariantMap>());
    // The output is offered as the engine made it, since without a decryption there is nothing to
    // encrypt again.
    const HttpReply download = get(QStringLiteral("/file/download/") + dataId);
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, sanitized);
    EXPECT_TRUE(drained()) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
}

// The processed-output road with our network-storage module loaded, as in a
// hub deployment, whose runs the broker starts ("activated_by"
// "message_queue", given to every run here) and whose submitted files lie on
// network storage ("nas_file_id").
class HubStorageScanRoadIT : public ProcessedOutputScanRoadIT
{
protected:
    HubStorageScanRoadIT()
        : ProcessedOutputScanRoadIT(QStringLiteral("scanroad_hub_it"))
    {
        // Has to be set in the constructor: SetUp starts the road, and the module is loaded there
        // or not at all.
        road.withNetworkStorage = true;
    }

    // Every later run as the broker starts it, with the variables.
    void startedByBroker(const QVariantMap& variables = {})
    {
        // The chunk size is listed again with the harness's value, so that runs started this way
        // take the body in the same portions as the others.
        QVariantMap added{{QStringLiteral("internal.body_transfer_chunk_size"), coretest::ScanHarness::CHUNK_MIB},
                          {QStringLiteral("activated_by"), QStringLiteral("message_queue")}};
        // The variables of the test come last and would overwrite the defaults with the same key.
        added.insert(variables);
        road.routes.manager->setAddToContext(added);
    }

    // The files of an area of the storage ("files" or "quarantine").
    QStringList onStorage(const char* area) const
    {
        // Lists the names sorted, which lets a test compare with a plain list. A folder that does
        // not exist gives an empty list, so an empty area and a missing one look the same.
        return QDir(road.networkStorageFolder() + QLatin1Char('/') + QLatin1String(area))
            .entryList(QDir::Files, QDir::Name);
    }

    // Like the sanitizationAnswers() of the encrypted-document fixture, but with the name
    // notes.pdf, since the rule "sanitize" turns text files into pdf.
    void sanitizerAnswers(const QByteArray& output)
    {
        engineAnswers(SANITIZE_BOOKING, DS_ENGINE_ID,
                      ekmtest::EkmControl::answerOf({{"rc", 0},
                                                     {"result", QVariantMap{{"sanitized", 0},
                                                                            {"resource_id", engineOutput(output)},
                                                                            {"converted_filename", "notes.pdf"},
                                                                            {"duration", 6},
                                                                            {"process_details", "{}"}}}}));
    }

    // A blocked file quarantined under a rule with quarantine on; its record.
    tesk::core::QuarantinedFile quarantinedEicar()
    {
        EXPECT_NE(finished(dataIdOf(upload(testsupport::eicar(), QStringLiteral("eicar.com"),
                                           {QStringLiteral("rule: quarantine")}))),
                  nullptr);
        tesk::core::QuarantinedFile stored;
        // Looked up by the hash of the content. After a failure the record returned is the empty
        // one, whose path no check will accept.
        EXPECT_TRUE(road.quarantine->getQuarantinedFile(sha256Of(testsupport::eicar()), &stored, false));
        return stored;
    }

    // A sanitized output of a rule with sanitization; the request's record.
    tesk::core::SanitizedFile sanitizedNotes(const QByteArray& output, QString& dataId)
    {
        // The answer has to be scripted before the upload, because the scan starts on its own as
        // soon as the file has arrived.
        sanitizerAnswers(output);
        dataId = dataIdOf(upload(CLEAN, QStringLiteral("notes.txt"), {QStringLiteral("rule: sanitize")}));
        const auto request = finished(dataId);
        // finished() has already reported the failure; without this return the ids below would be
        // read through a null pointer. The empty record then fails the checks of the caller.
        if (!request)
            return {};
        bool found = false;
        return stores.sanitized->getSanitizedFile(request->requestId, request->instanceId, &found);
    }
};

TEST_F(HubStorageScanRoadIT, ABrokerStartedRunQuarantinesOnNetworkStorageAndTheRouteReadsItBack)
{
    // Puts the file where a hub would have put it before the run, and gives back its id on the
    // storage.
    const QString remote = road.putOnStorage(testsupport::eicar());
    ASSERT_TRUE(tesk::core::nas::isNasFile(remote)) << remote.toStdString();
    // The run is told where the submitted file lies. The upload of the same bytes by
    // quarantinedEicar() serves to start a run on this road.
    startedByBroker({{QStringLiteral("nas_file_id"), remote}});
    const tesk::core::QuarantinedFile stored = quarantinedEicar();
    // The record keeps the id on the storage in the place of a local path, and nasFile says how it
    // is to be read.
    EXPECT_EQ(stored.path, remote);
    EXPECT_TRUE(stored.nasFile);
    // The file moved from one area to the other under the same id: it is in "quarantine", and
    // "files" is empty.
    EXPECT_EQ(onStorage("quarantine"), QStringList{remote});
    EXPECT_TRUE(onStorage("files").isEmpty());

    const QString reader = QStringLiteral("hub-reader");
    road.callers->add(reader, QStringLiteral("reader"), {{"quarantine", QStringList{"read"}}});
    // The route needs the item and its instance. The client sees no difference between a file on
    // the storage and a local one.
    const HttpReply download =
        get(QStringLiteral("/admin/quarantine/%1/download?instance_id=%2")
                .arg(stored.id)
                .arg(road.quarantine->getInstanceId()),
            reader);
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, testsupport::eicar());
    EXPECT_TRUE(drained());
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(HubStorageScanRoadIT, ABrokerStartedRunStoresItsSanitizedOutputOnNetworkStorage)
{
    // No storage id is given here, since the subject is an output the run makes itself and not a
    // file submitted to it.
    startedByBroker();
    const QByteArray output = "%PDF-1.4 the rebuilt document on the storage\n";
    QString dataId;
    const tesk::core::SanitizedFile stored = sanitizedNotes(output, dataId);
    ASSERT_TRUE(tesk::core::nas::isNasFile(stored.path)) << stored.path.toStdString();
    // The output is the one file in the area, under the id that the record carries as its path.
    EXPECT_EQ(onStorage("files"), QStringList{stored.path});

    // Downloads through the usual path, so the reading back from the storage is covered as well as
    // the writing.
    const HttpReply download = get(QStringLiteral("/file/download/") + dataId);
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, output);
    EXPECT_TRUE(drained());
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

TEST_F(HubStorageScanRoadIT, WithoutTheBrokerTheSameUploadsTakeTheLocalStores)
{
    // The same start as in the broker test, down to the file on the storage; what is missing is
    // "activated_by".
    const QString remote = road.putOnStorage(testsupport::eicar());
    // A storage id alone does not make a run the broker's.
    road.routes.manager->setAddToContext(
        {{QStringLiteral("internal.body_transfer_chunk_size"), coretest::ScanHarness::CHUNK_MIB},
         {QStringLiteral("nas_file_id"), remote}});
    const tesk::core::QuarantinedFile quarantined = quarantinedEicar();
    EXPECT_FALSE(quarantined.nasFile);
    // The path is a local one that exists on disk, as opposed to an id on the storage.
    EXPECT_TRUE(QFile::exists(quarantined.path)) << quarantined.path.toStdString();

    QString dataId;
    const tesk::core::SanitizedFile sanitized = sanitizedNotes("%PDF-1.4 kept here\n", dataId);
    EXPECT_FALSE(tesk::core::nas::isNasFile(sanitized.path)) << sanitized.path.toStdString();
    EXPECT_TRUE(QFile::exists(sanitized.path)) << sanitized.path.toStdString();
    // The submitted file is still where it was and is the only one: neither was it moved to the
    // quarantine area nor was an output added beside it.
    EXPECT_EQ(onStorage("files"), QStringList{remote});
    EXPECT_TRUE(onStorage("quarantine").isEmpty());
    EXPECT_TRUE(drained());
    EXPECT_EQ(road.kernelFiles(), QStringList());
}

} // namespace

} // namespace scanroad_it
