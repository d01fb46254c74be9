// The batch certificate against batches written as rows of the real scan
// database, the rule store over a fixture policy, callers of the test's
// making and certificates made at test time, stored in the configuration
// store that the certificate manager follows; the reply is read on the front
// end's side of a local REST socket.

#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/textutils.h"
#include "common/foundation/util/yamlstream.h"
#include "common/sign/streamsignaturegenerator.h"
#include "communication/restchannel.h"
#include "core/batch/storebatchcertblock.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflows.h"
#include "rest/cert.h"
#include "rest/certmanagernonshared.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/cannedcallers.h"
#include "support/restsocketpeer.h"
#include "support/testcertificates.h"
#include "support/testsignatures.h"
#include "users/rulefeature.h"
#include "users/scanpolicytestsupport.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/evaluationpool.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QBuffer>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tesk::core {

// Reaches into the block for the two things a test cannot steer from outside: its time and the
// moment between two chunks. Both have to be set before start(), as the whole reply is sent within
// that call.
class StoreBatchCertTestAccess
{
public:
    // With a fixed clock the expiration can be compared exactly.
    static void setClock(StoreBatchCertBlock& block, std::function<qint64()> clock)
    {
        block.m_clock = std::move(clock);
    }
    // The hook gets the generator that signs the running reply, so a test can change its state
    // between chunks. Most runs pass an empty function, which has to be allowed.
    static void onChunkSent(StoreBatchCertBlock& block, std::function<void(StreamSignatureGenerator&)> call)
    {
        block.m_chunkSent = std::move(call);
    }
};

} // namespace tesk::core

namespace batchcert_it {

namespace {

using exchangetest::BackendMsg;
using tesk::Verdict;

// The time of every request: 2026-01-02T03:04:05.006Z.
constexpr qint64 NOW = 1767323045006;
// In milliseconds, while a rule gives its validity in hours: 24 there becomes 24 * HOUR here.
constexpr qint64 HOUR = 3600000;

// Callers by API key: the owner of the owned batches (id 2) and another user
// (id 3), both with "fetch" "read".
const QString OWNER = QStringLiteral("a2");
// Holds the same permission as the owner, so a different answer for the two can only come from who
// owns the batch.
const QString OTHER = QStringLiteral("b3");
// Ids follow the order in which callers are added. SetUp adds the owner first and OTHER second, so
// a caller added before them would shift this value.
constexpr quint32 OWNER_ID = 2;
constexpr int OTHER_INSTANCE = 301;

// Rules by id.
enum RuleId : int {
    // The names tell what goes wrong with a rule's certificate. Each rule names an entry of the
    // certificate configuration that SetUp writes, so the two lists have to be changed together.
    CERTIFIED = 1,
    UNCERTIFIED = 2,
    IMMEDIATE = 3,
    // Names the certificate "nobody", for which SetUp makes no entry.
    UNKNOWN_CERTIFICATE = 4,
    UNREADABLE = 5,
    MALFORMED_KEY = 6,
    LOCKED_KEY = 7,
    NO_KEY = 8,
    // An infinite-looking validity of 1e11 hours, used for the upper limit of the expiration.
    FOREVER = 9,
    NAMED_BUT_NOT_ALLOWED = 10,
    // Has no item in the policy, so a batch can point to a rule that does not exist.
    NO_RULE = 99,
};

// Gives 32 hexadecimal digits padded with zeros: 50 becomes thirty zeros and "32". Row number and
// data id can so be derived from each other.
QString idOf(quint64 n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// A text as an SQL literal.
QString sqlText(const QString& text)
{
    // A quote inside the text is doubled, so it's becomes 'it''s'. The text is copied first
    // because replace changes the string it is called on.
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// The same shape, an object with an "items" list, as the zones text written out in
// certificatePolicy.
QByteArray itemsJson(const QVariantList& items)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(items)}}).toJson();
}

// A rule whose certificate settings are the item's own keys, as the rule
// store reads them.
QVariantMap rule(int id, const QString& name, const QVariantMap& certificate)
{
    // Zone 1 and workflow 1 have to exist in certificatePolicy. The certificate keys are merged in
    // last, so one with the same name would replace a default set here.
    QVariantMap item{{"id", id}, {"name", name}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1}};
    item.insert(certificate);
    return item;
}

QVariantMap allowing(const QString& certificate, double validityHours)
{
    // The dots belong to flat keys, so "allow_cert.cert" stands beside "allow_cert" and is not
    // nested in it.
    return {{"allow_cert", true}, {"allow_cert.cert", certificate}, {"allow_cert.cert_validity", validityHours}};
}

// One working rule, and others that each differ from it in a single respect, so that a test can
// tie its result to that difference.
QVariantMap certificatePolicy()
{
    const QVariantList rules{
        rule(CERTIFIED, "certified", allowing("signer", 24)),
        rule(UNCERTIFIED, "uncertified", {}),
        rule(IMMEDIATE, "immediate", allowing("signer", 0)),
        rule(UNKNOWN_CERTIFICATE, "unknown certificate", allowing("nobody", 24)),
        rule(UNREADABLE, "unreadable", allowing("gone", 24)),
        rule(MALFORMED_KEY, "malformed key", allowing("malformed", 24)),
        rule(LOCKED_KEY, "locked key", allowing("locked", 24)),
        rule(NO_KEY, "no key", allowing("keyless", 24)),
        rule(FOREVER, "forever", allowing("signer", 1e11)),
        rule(NAMED_BUT_NOT_ALLOWED, "named", {{"allow_cert", false}, {"allow_cert.cert", "signer"}}),
    };
    // The one workflow and the one zone that every rule refers to by id 1. The zone covers the
    // loopback addresses.
    const QVariantList workflows{QVariantMap{{"id", 1}, {"name", "default"}, {"active", true}}};
    const QByteArray zones = R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(itemsJson(rules), itemsJson(workflows), zones);
}

// A batch row's fields that the tests vary.
struct BatchRow
{
    // The defaults describe a batch that gets its certificate without any key: closed, clean,
    // owned by nobody and under the certifying rule. Each test changes only what it is about.
    int rule = CERTIFIED;
    bool open = false;
    Verdict verdict = Verdict::NoThreatDetected;
    bool blocked = false;
    // 0 means that nobody owns the batch.
    quint32 owner = 0;
    // This instance's when not given.
    std::optional<int> instance;
    QString userData = QStringLiteral("tag=1");
};

// A closed batch of the certifying rule with the verdict and blocked flag.
BatchRow closedWith(Verdict verdict, bool blocked)
{
    // The open flag keeps its default of false, and that is what makes the batch closed.
    BatchRow row;
    row.verdict = verdict;
    row.blocked = blocked;
    return row;
}

// One file of a batch.
struct FileRow
{
    QString displayName;
    Verdict verdict = Verdict::NoThreatDetected;
    bool blocked = false;
    quint64 size = 0;
    QString sha256;
};

// An allowed file of the name, its other fields empty.
FileRow fileNamed(const QString& name)
{
    FileRow row;
    row.displayName = name;
    return row;
}

// What one run of the block left and the frames the front end took.
struct Certified
{
    // What the block returned, not whether a certificate went out: refused runs are true as well.
    // Look at error() and the frames for the outcome.
    bool result = false;
    QVariantMap variables;
    // Filled by the front end's thread, so it may be read only after that thread was joined.
    std::vector<BackendMsg> frames;
    // The REST channel is still there for the definition to answer on.
    bool channelLeft = false;

    // Empty when the variable was never set, so a successful run compares equal to an empty code.
    QString error() const { return variables.value(QStringLiteral("batch_error")).toString(); }

    // Joins the chunks in the order they arrived. The signature covers these bytes, so they must
    // not be parsed and written out again before checking it.
    QByteArray body() const
    {
        QByteArray all;
        for (const BackendMsg& frame : frames)
            all += QByteArray::fromStdString(frame.response().body());
        return all;
    }

    // A whole certificate gives two: the signed statement, then its signature with the
    // certificate.
    std::vector<YAML::Node> documents() const { return YAML::LoadAll(body().toStdString()); }
};

QString textOf(const YAML::Node& node)
{
    // Throws when the node is missing or is a map or a list, so a lost key ends the test and does
    // not pass as an empty text.
    return QString::fromStdString(node.as<std::string>());
}

// The keys come in the order of the document, so comparing the list checks the order as well as
// the names.
QStringList keysOf(const YAML::Node& map)
{
    QStringList keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys << QString::fromStdString(it->first.as<std::string>());
    return keys;
}

// Each test writes rows, runs the block through certify() and looks at what the front end's end of
// the socket received. Rules, callers and certificates are set up once per test and shared by its
// runs.
class BatchCertIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("batchcert_it"), QStringLiteral("batchcert-core"));
        // Making an RSA key takes time, so one set serves the whole suite.
        pki = std::make_unique<testsupport::TestPki>(testsupport::makeTestPki(testsupport::TestKeyKind::Rsa));
    }

    static void TearDownTestSuite()
    {
        // Static, so it would otherwise live until the program ends.
        pki.reset();
        OwnScanDbIT::TearDownTestSuite();
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(folder.isValid());
        // start returns an error text, and an empty one means success.
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        const QStringList read{QStringLiteral("read")};
        // The order of these two calls gives the owner id 2 and the other user id 3.
        callers.add(OWNER, QStringLiteral("owner"), {{"fetch", read}});
        callers.add(OTHER, QStringLiteral("other"), {{"fetch", read}});
        // Made before the feature below, which keeps a pointer to its store.
        policy = std::make_unique<testsupport::PolicyStore>(userstest::scanPolicySchema(), certificatePolicy());
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy->store)}});
        registry.add(db.get());
        // The type is spelled out so that the manager is registered under its base type, the one
        // it is looked up by, and not under its own class.
        registry.add<tesk::rest::CertManager>(&certificates);

        // All entries share this one good certificate and differ only in the key file, so each
        // failure is about the key.
        const QString certificate = write("signer.pem", pki->server.certificate.toPem());
        const QByteArray key = pki->server.key.toPem();
        const auto entry = [](const QString& name, const QString& cert, const QString& keyFile) {
            return QVariantMap{{"name", name}, {"cert", cert}, {"key", keyFile}};
        };
        // "gone" names a file that is never written. "malformed" loses 60 bytes from its middle
        // (200 to 259) but keeps its first and last lines. "locked" needs a pass phrase and
        // "keyless" is an empty file.
        const QVariantList entries{
            entry("signer", certificate, write("signer.key", key)),
            entry("gone", certificate, folder.filePath("gone.key")),
            entry("malformed", certificate, write("malformed.key", key.left(200) + key.mid(260))),
            entry("locked", certificate, write("locked.key", pki->server.key.toPem("secret"))),
            entry("keyless", certificate, write("keyless.key", {})),
        };
        // The manager learns of certificates only by being told of a change, so it has to listen
        // before the configuration is stored.
        callers.store.addListener(&certificates);
        QString error;
        ASSERT_TRUE(callers.store.setConfiguration(QStringLiteral("/admin/config/certs"), {{"certs", entries}},
                                                   QString(), error))
            << error.toStdString();
        // The entries with bad keys are taken as well. Their fault shows only when a batch asks
        // for a certificate.
        ASSERT_EQ(certificates.certNames().size(), entries.size());
    }

    QString write(const QString& name, const QByteArray& content)
    {
        QFile file(folder.filePath(name));
        // An expectation, as the asserting form cannot be used in a function that returns a value.
        // The file is flushed and closed when it goes out of scope on return, so the path can be
        // used at once.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    // A batch row of request id n (data id idOf(n)) with the fields given.
    static QString insertBatchRow(quint64 n, const BatchRow& row = {})
    {
        // The user data comes last because each arg call also replaces markers in text put in
        // before it; a "%" in the data is so left alone. 'stored name', 7000 and 42 are fixed
        // values that the tests find again or expect not to see.
        insertBatch(n, idOf(n),
                    QStringLiteral("open, verdict, blocked, rule_id, rule, user_id, user_data, user_agent, start_time, "
                                   "duration"),
                    QStringLiteral("%1, %2, %3, %4, 'stored name', %5, %6, 'agent/1', 7000, 42")
                        .arg(row.open ? "true" : "false")
                        .arg(int(row.verdict))
                        .arg(row.blocked ? "true" : "false")
                        .arg(row.rule)
                        .arg(row.owner)
                        .arg(sqlText(row.userData)),
                    row.instance.value_or(OWN));
        // The data id, which is what the block takes. The request id n is used for linking files.
        return idOf(n);
    }

    // A finished file of request id n linked to the batch of request id batch.
    static QString insertFileRow(quint64 batch, quint64 n, const FileRow& row)
    {
        // The start time is not set and the duration is 5, so a file's own time cannot be mistaken
        // for the batch's 42.
        insertFile(n, idOf(n), QStringLiteral("request_type, display_name, verdict, blocked, size, sha256, duration"),
                   QStringLiteral("'batched', %1, %2, %3, %4, %5, 5")
                       .arg(sqlText(row.displayName))
                       .arg(int(row.verdict))
                       .arg(row.blocked ? "true" : "false")
                       .arg(row.size)
                       .arg(sqlText(row.sha256)));
        // %1 stands for the instance of both the file and the batch, so a file can be linked only
        // to a batch of this instance.
        sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
                           "VALUES (%1, %2, %1, %3)")
                .arg(OWN)
                .arg(n)
                .arg(batch));
        return idOf(n);
    }

    // Runs the block on the batch as the caller of the key (none for an
    // empty key), the front end taking every frame until the last or the
    // end of the connection.
    Certified certify(const QString& batchId, const QString& key = QString(),
                      std::function<void(tesk::StreamSignatureGenerator&)> chunkSent = {})
    {
        // One end goes to the block as its REST channel, the other is read here in the role of the
        // front end.
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        tesk::workflow::WorkflowContext context;
        // The block finds the database, the rules, the callers and the certificates through this
        // registry.
        context.m_services = &registry;
        context.m_restChannel =
            new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage);
        context.insert(QStringLiteral("batch"), batchId);
        // With an empty key the header is missing altogether, which the block treats differently
        // from a key that nobody has.
        if (!key.isEmpty())
            context.insert(QStringLiteral("rest.header.apikey"), key);
        Certified certified;
        // Reads while the block writes, so a reply larger than the socket's buffer cannot bring
        // the block to a halt.
        std::thread front([&] {
            // A reply that never marks a last frame ends after 100 of them, and a silent
            // connection after 30 seconds.
            for (int i = 0; i < 100; ++i) {
                const std::optional<BackendMsg> frame = peer.read(30000);
                // No frame means that the connection ended, the normal outcome of a refused or cut
                // reply.
                if (!frame)
                    return;
                certified.frames.push_back(*frame);
                if (frame->response().last())
                    return;
            }
        });
        {
            // In a scope of its own, so the block is gone before its context's channel is looked
            // at and deleted.
            tesk::core::StoreBatchCertBlock block(context);
            tesk::core::StoreBatchCertTestAccess::setClock(block, [] { return NOW; });
            tesk::core::StoreBatchCertTestAccess::onChunkSent(block, std::move(chunkSent));
            // "&batch" refers to the variable inserted above, while "batch_error" is the plain
            // name of the one to write.
            certified.result = block.start({{QStringLiteral("input"), QStringLiteral("&batch")},
                                            {QStringLiteral("error"), QStringLiteral("batch_error")}});
        }
        // Has to be noted before the channel is deleted below. False means that the block itself
        // closed the connection.
        certified.channelLeft = context.m_restChannel != nullptr;
        // A refusal sends nothing and leaves the channel to the definition: end it.
        tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel);
        // Joined only after the channel is gone: its end wakes a reader that still waits. The
        // other way round, each refusal would take the full 30 seconds.
        front.join();
        certified.variables = context.m_variables;
        return certified;
    }

    // The documents of a certificate that went out whole, with its frames checked.
    std::vector<YAML::Node> wholeCertificate(const Certified& certified, size_t chunks)
    {
        // The number of chunks is the number of files plus two: 2 for an empty batch, 3 for one
        // file and 4 for two.
        EXPECT_TRUE(certified.result);
        EXPECT_FALSE(certified.variables.contains("batch_error")) << certified.error().toStdString();
        // Tells the definition that a reply is under way, so that it does not answer a second
        // time.
        EXPECT_EQ(certified.variables.value("cert_reply_started"), QVariant(true));
        EXPECT_EQ(certified.frames.size(), chunks);
        for (size_t i = 0; i < certified.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& response = certified.frames[i].response();
            EXPECT_EQ(response.code(), 200);
            // Only the final frame may say so, because the front end stops reading there.
            EXPECT_EQ(response.last(), i + 1 == certified.frames.size());
            EXPECT_EQ(response.headers_size(), 1);
            // Asking for header 0 is valid only when there is one.
            if (response.headers_size() == 1) {
                EXPECT_EQ(response.headers(0).key(), "Content-Type");
                EXPECT_EQ(response.headers(0).value(), "application/x-yaml; charset=utf-8");
            }
        }
        const std::vector<YAML::Node> documents = certified.documents();
        // Not an assertion, because the function returns a value. Tests therefore check the size
        // themselves before they index the result.
        EXPECT_EQ(documents.size(), 2u);
        return documents;
    }

    static inline std::unique_ptr<testsupport::TestPki> pki;
    QTemporaryDir folder;
    // Outlive the store of the callers, which tells the one and reads the other.
    tesk::rest::CertManagerNonShared certificates;
    std::unique_ptr<testsupport::PolicyStore> policy;
    testsupport::CannedCallers callers;
};

// Goes through every field once with values that differ from each other, then checks the signature
// the way a client would.
TEST_F(BatchCertIT, AClosedBatchOfTwoFilesIsSignedOverItsFirstDocumentInFourChunks)
{
    const QString batchId = insertBatchRow(1, closedWith(Verdict::Infected, true));
    const QString infected = insertFileRow(1, 2, {"eicar.com", Verdict::Infected, true, 68, QString(64, 'a')});
    const QString clean = insertFileRow(1, 3, {"notes.txt", Verdict::NoThreatDetected, false, 12, QString(64, 'b')});
    const Certified certified = certify(batchId);
    const std::vector<YAML::Node> documents = wholeCertificate(certified, 4);
    ASSERT_EQ(documents.size(), 2u);

    const YAML::Node first = documents[0];
    EXPECT_EQ(keysOf(first), (QStringList{"expiration", "batch_id", "user_data", "cert_sha1_fingerprint",
                                          "batch_files", "process_info", "scan_results"}));
    // 24 hours after the request, which is 2026-01-03T03:04:05.006Z.
    EXPECT_EQ(textOf(first["expiration"]), tesk::convertTimestampFromMsecToString(NOW + 24 * HOUR));
    EXPECT_EQ(textOf(first["batch_id"]), batchId);
    EXPECT_EQ(textOf(first["user_data"]), QStringLiteral("tag=1"));
    const QString fingerprint = textOf(first["cert_sha1_fingerprint"]);
    EXPECT_EQ(fingerprint, tesk::rest::Cert::fingerprintSha1(&pki->server.certificate));
    // 20 bytes as two digits each make 40, and the 19 separators between them make 59.
    EXPECT_EQ(fingerprint.size(), 59);

    const YAML::Node batchFiles = first["batch_files"];
    EXPECT_EQ(keysOf(batchFiles), (QStringList{"batch_count", "files_in_batch"}));
    EXPECT_EQ(batchFiles["batch_count"].as<long long>(), 2);
    const YAML::Node files = batchFiles["files_in_batch"];
    // Asserted before indexing, and it also tells a list from a single value.
    ASSERT_TRUE(files.IsSequence());
    ASSERT_EQ(files.size(), 2u);
    struct Expected
    {
        QString dataId;
        QString name;
        unsigned long long size;
        unsigned verdict;
        QString reason;
        QString result;
        QString sha256;
    };
    // In the order in which the files were linked. The reason is the verdict's text for a blocked
    // file and empty for an allowed one.
    const Expected expected[] = {
        {infected, "eicar.com", 68, 1, "Infected", "Blocked", QString(64, 'a')},
        {clean, "notes.txt", 12, 0, "", "Allowed", QString(64, 'b')},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const YAML::Node file = files[i];
        EXPECT_EQ(keysOf(file),
                  (QStringList{"data_id", "display_name", "file_size", "scan_all_result_i", "process_info", "sha256"}));
        EXPECT_EQ(textOf(file["data_id"]), expected[i].dataId);
        EXPECT_EQ(textOf(file["display_name"]), expected[i].name);
        // Read as a number, so a size written as other text would throw here.
        EXPECT_EQ(file["file_size"].as<unsigned long long>(), expected[i].size);
        EXPECT_EQ(file["scan_all_result_i"].as<unsigned>(), expected[i].verdict);
        EXPECT_EQ(keysOf(file["process_info"]), (QStringList{"blocked_reason", "result"}));
        EXPECT_EQ(textOf(file["process_info"]["blocked_reason"]), expected[i].reason);
        EXPECT_EQ(textOf(file["process_info"]["result"]), expected[i].result);
        EXPECT_EQ(textOf(file["sha256"]), expected[i].sha256);
    }

    const YAML::Node processInfo = first["process_info"];
    EXPECT_EQ(keysOf(processInfo),
              (QStringList{"blocked_reason", "file_type_skipped_scan", "profile", "result", "user_agent"}));
    EXPECT_EQ(textOf(processInfo["blocked_reason"]), QStringLiteral("Infected"));
    EXPECT_EQ(textOf(processInfo["file_type_skipped_scan"]), QStringLiteral("false"));
    // The rule store's name, not the one stored with the batch.
    EXPECT_EQ(textOf(processInfo["profile"]), QStringLiteral("certified"));
    EXPECT_EQ(textOf(processInfo["result"]), QStringLiteral("Blocked"));
    EXPECT_EQ(textOf(processInfo["user_agent"]), QStringLiteral("agent/1"));
    const YAML::Node scanResults = first["scan_results"];
    EXPECT_EQ(keysOf(scanResults),
              (QStringList{"scan_all_result_a", "scan_all_result_i", "start_time", "total_avs", "total_time"}));
    EXPECT_EQ(textOf(scanResults["scan_all_result_a"]), QStringLiteral("Infected"));
    EXPECT_EQ(scanResults["scan_all_result_i"].as<unsigned>(), 1u);
    EXPECT_EQ(textOf(scanResults["start_time"]), tesk::convertTimestampFromMsecToString(7000));
    EXPECT_EQ(scanResults["total_avs"].as<unsigned>(), 0u);
    // The batch's own stored duration, not the sum of its files' durations, which would be 10.
    EXPECT_EQ(scanResults["total_time"].as<long long>(), 42);

    const YAML::Node second = documents[1];
    EXPECT_EQ(keysOf(second), (QStringList{"signature", "certificate"}));
    // Trimmed on both sides, since a line break at the end is not part of what is compared.
    EXPECT_EQ(textOf(second["certificate"]).trimmed(), QString::fromLatin1(pki->server.certificate.toPem()).trimmed());

    // Signed: the body from its start through the line break after the "..."
    // that ends the first document, which is every chunk but the last.
    QByteArray body = certified.body();
    QBuffer device(&body);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    const QByteArray signedBytes = tesk::readUntilDocument(&device, 1);
    EXPECT_TRUE(signedBytes.startsWith("---\n"));
    EXPECT_TRUE(signedBytes.endsWith("\n...\n"));
    // Ties the signed range to the frames: everything before the last one, which carries the
    // signature itself and so cannot be covered by it.
    EXPECT_EQ(signedBytes, body.left(body.size() - qsizetype(certified.frames.back().response().body().size())));
    const QString signatureHex = textOf(second["signature"]);
    // 512 digits are 256 bytes, the length of a signature by a 2048-bit RSA key.
    EXPECT_EQ(signatureHex.size(), 512);
    const QByteArray signature = QByteArray::fromHex(signatureHex.toLatin1());
    // Checked with the certificate shown in the reply and not with the test's own copy, so the
    // reply is enough to verify itself.
    const QSslCertificate shown(textOf(second["certificate"]).toLatin1());
    EXPECT_TRUE(testsupport::verifiesSha256(shown, signedBytes, signature));
    // One bit changed in the first, the middle or the last byte must break the signature. The last
    // byte is the line break after "...", which shows that it is signed too.
    for (const qsizetype at : {qsizetype(0), signedBytes.size() / 2, signedBytes.size() - 1}) {
        SCOPED_TRACE(at);
        QByteArray changed = signedBytes;
        changed[at] = char(changed[at] ^ 0x01);
        EXPECT_FALSE(testsupport::verifiesSha256(shown, changed, signature));
    }
}

// With no file to send in between, the first chunk already ends the first document.
TEST_F(BatchCertIT, ABatchWithoutFilesIsItsFirstDocumentWholeThenTheSecond)
{
    const Certified certified = certify(insertBatchRow(1));
    const std::vector<YAML::Node> documents = wholeCertificate(certified, 2);
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0]["batch_files"]["batch_count"].as<long long>(), 0);
    // An empty list has to be written as a list, or a reader that walks through it would meet a
    // null.
    EXPECT_TRUE(documents[0]["batch_files"]["files_in_batch"].IsSequence());
    EXPECT_EQ(documents[0]["batch_files"]["files_in_batch"].size(), 0u);
    EXPECT_TRUE(QByteArray::fromStdString(certified.frames[0].response().body()).endsWith("\n...\n"));
}

TEST_F(BatchCertIT, TheBatchsVerdictDecidesItsOutcomeAndWhetherScanningWasSkipped)
{
    struct Case
    {
        Verdict verdict;
        bool blocked;
        const char* reason;
        const char* result;
        const char* skipped;
    };
    // The reason is the verdict's name when the batch is blocked and empty otherwise. Skipped is
    // true just for the two list verdicts, whether they allow or block.
    const Case cases[] = {
        {Verdict::NoThreatDetected, false, "", "Allowed", "false"},
        {Verdict::Infected, true, "Infected", "Blocked", "false"},
        {Verdict::Failed, true, "Failed", "Blocked", "false"},
        {Verdict::Whitelisted, false, "", "Allowed", "true"},
        {Verdict::Blacklisted, true, "Blacklisted", "Blocked", "true"},
    };
    quint64 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.verdict));
        // Each case stores its own batch under the next id, as all of them stay in the table
        // together.
        const Certified certified = certify(insertBatchRow(++n, closedWith(c.verdict, c.blocked)));
        const std::vector<YAML::Node> documents = wholeCertificate(certified, 2);
        ASSERT_EQ(documents.size(), 2u);
        const YAML::Node info = documents[0]["process_info"];
        EXPECT_EQ(textOf(info["blocked_reason"]), QString::fromLatin1(c.reason));
        EXPECT_EQ(textOf(info["result"]), QString::fromLatin1(c.result));
        EXPECT_EQ(textOf(info["file_type_skipped_scan"]), QString::fromLatin1(c.skipped));
        EXPECT_EQ(textOf(documents[0]["scan_results"]["scan_all_result_a"]), tesk::verdictToString(c.verdict, false));
    }
}

// A validity of 0 is a real value: the certificate expires at the moment it is made.
TEST_F(BatchCertIT, TheRulesValidityDecidesTheExpiration)
{
    struct Case
    {
        int rule;
        QString expiration;
    };
    // 1e11 hours are 3.6e17 ms. That fits into 64 bits but lies far beyond the year 9999, so the
    // limit that applies is that of the text.
    const Case cases[] = {
        {CERTIFIED, tesk::convertTimestampFromMsecToString(NOW + 24 * HOUR)},
        {IMMEDIATE, tesk::convertTimestampFromMsecToString(NOW)},
        // Beyond the last time the text shows it stays there instead of wrapping around.
        {FOREVER, QStringLiteral("9999-12-31T23:59:59.999Z")},
    };
    quint64 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        BatchRow row;
        row.rule = c.rule;
        const std::vector<YAML::Node> documents = wholeCertificate(certify(insertBatchRow(++n, row)), 2);
        ASSERT_EQ(documents.size(), 2u);
        EXPECT_EQ(textOf(documents[0]["expiration"]), c.expiration);
    }
}

// The cases follow the checks the block makes: the batch, its state and instance, the rule, the
// certificate's name and last its key.
TEST_F(BatchCertIT, ARefusalSendsNothingAndLeavesTheReplyToTheDefinition)
{
    const auto batch = [](quint64 n, int rule, bool open = false, std::optional<int> instance = std::nullopt) {
        BatchRow row;
        row.rule = rule;
        row.open = open;
        row.instance = instance;
        return insertBatchRow(n, row);
    };
    // Batch 1 itself is never stored. The id belongs to a file, and only that matters for the 404.
    const QString fileOfABatch = insertFileRow(1, 2, fileNamed("a.txt"));
    struct Case
    {
        const char* what;
        QString batchId;
        QString code;
        // The warning logged, 0 for none.
        quint64 warning;
    };
    // Only a certificate that was found but cannot be used is logged. The refusals above it are
    // ordinary answers to a client and leave no warning. The open batch has a rule that allows
    // certificates, so its "OPEN" comes from its state alone.
    const Case cases[] = {
        {"an unknown id", idOf(50), "404", 0},
        {"a file's data id", fileOfABatch, "404", 0},
        {"an open batch of a rule that allows certificates", batch(3, CERTIFIED, true), "OPEN", 0},
        {"another instance's batch", batch(4, CERTIFIED, false, OTHER_INSTANCE), "INSTANCE_MISMATCHED", 0},
        {"a rule without certificates", batch(5, UNCERTIFIED), "CERT_NOT_ALLOWED", 0},
        {"a rule naming a certificate it does not allow", batch(6, NAMED_BUT_NOT_ALLOWED), "CERT_NOT_ALLOWED", 0},
        {"an unknown rule", batch(7, NO_RULE), "CERT_NOT_ALLOWED", 0},
        {"an unknown certificate", batch(8, UNKNOWN_CERTIFICATE), "CERT_MISSING", 0},
        {"a key file that is gone", batch(9, UNREADABLE), "CERT_NOT_READABLE", 2484},
        {"a malformed key", batch(10, MALFORMED_KEY), "CERT_INVALID", 2485},
        {"a key with a pass phrase", batch(11, LOCKED_KEY), "CERT_INVALID", 2485},
        {"an empty key", batch(12, NO_KEY), "CERT_INVALID", 2485},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        const Certified refused = certify(c.batchId);
        // The run itself succeeds, so the definition goes on and can turn the code into an answer.
        EXPECT_TRUE(refused.result);
        EXPECT_EQ(refused.error(), c.code);
        EXPECT_TRUE(refused.frames.empty());
        // The channel has to be left open here, because the definition still needs it for that
        // answer.
        EXPECT_TRUE(refused.channelLeft);
        EXPECT_FALSE(refused.variables.contains("cert_reply_started"));
        const QList<QString> lines = log.sync();
        // All four ids are checked in each case, so a warning of the wrong kind fails as well as a
        // missing one. With a warning of 0 none of them may appear.
        for (const quint64 id : {2484, 2485, 2486, 2487}) {
            const QList<QString> logged = testsupport::linesOf(lines, id);
            ASSERT_EQ(logged.size(), id == c.warning ? 1 : 0) << id;
            if (logged.isEmpty())
                continue;
            EXPECT_TRUE(logged.first().contains("WARNING")) << logged.first().toStdString();
            EXPECT_TRUE(logged.first().contains("core.workflow")) << logged.first().toStdString();
            // Only 2484 and 2485 get this far, since no case expects a line with the other two
            // ids.
            const char* message = id == 2484 ? "Error reading cert" : "Error initializing signature generator";
            EXPECT_TRUE(logged.first().contains(message)) << logged.first().toStdString();
        }
        if (c.warning == 2484) {
            // The line names the file, so an administrator can see which one is missing.
            EXPECT_EQ(testsupport::linesOf(lines, 2484, "Unreadable key file: " + folder.filePath("gone.key")).size(),
                      1);
        }
        if (c.warning == 2485) {
            EXPECT_EQ(testsupport::linesOf(lines, 2485, "OpenSSL::EVP_DigestSignInit error: ").size(), 1);
        }
        // The key is nowhere in the log.
        EXPECT_EQ(testsupport::linesGivingAway(lines, {QString::fromLatin1(pki->server.key.toPem())
                                                           .section(QLatin1Char('\n'), 2, 2)}),
                  QList<QString>());
    }
}

// Two questions decide: who owns the batch and what the caller's "fetch" permission says. The
// table crosses both, with and without a key.
TEST_F(BatchCertIT, TheCallerMayFetchTheCertificateAsOwnerCredentialAndFetchScopeDecide)
{
    const QString selfOnly = QStringLiteral("c4");
    const QString selfOnlyAndRead = QStringLiteral("d5");
    const QString emptyFetch = QStringLiteral("e6");
    const QString noFetch = QStringLiteral("f7");
    // Added third, after the two callers of SetUp, which gives it the id 4 used for its own batch
    // below.
    callers.add(selfOnly, QStringLiteral("selfonly"), {{"fetch", QStringList{QStringLiteral("selfonly")}}});
    callers.add(selfOnlyAndRead, QStringLiteral("selfonly and read"),
                {{"fetch", QStringList{QStringLiteral("selfonly"), QStringLiteral("read")}}});
    callers.add(emptyFetch, QStringLiteral("empty"), {{"fetch", QStringList()}});
    // Has a permission for something else and none for "fetch", unlike the caller whose "fetch"
    // list is empty.
    callers.add(noFetch, QStringLiteral("none"), {{"users", QStringList{QStringLiteral("read")}}});
    const QString anyone = QStringLiteral("a8");
    callers.add(anyone, QStringLiteral("anyone"), {{"fetch", QStringList{QStringLiteral("anyone")}}});
    const auto batchOf = [](quint64 n, quint32 owner) {
        BatchRow row;
        row.owner = owner;
        return insertBatchRow(n, row);
    };
    const QString nobodys = batchOf(1, 0);
    const QString owners = batchOf(2, OWNER_ID);
    // Owned by the caller with "selfonly" (id 4).
    const QString selfOnlys = batchOf(3, 4);
    struct Case
    {
        const char* what;
        QString batch;
        QString caller;
        QString code;
    };
    // A batch of nobody is open to a request without a key, yet a caller who sends one needs
    // "anyone"; even "read" is refused. An owned batch needs a key, and only its owner or a caller
    // with "anyone" gets the certificate. Another user and an unknown key get the same code, so
    // the answer does not tell which it was.
    const Case cases[] = {
        {"nobody's, no credential", nobodys, {}, {}},
        {"nobody's, fetch read", nobodys, OTHER, "PERMISSION_DENIED"},
        {"nobody's, selfonly", nobodys, selfOnly, "PERMISSION_DENIED"},
        {"nobody's, selfonly and read", nobodys, selfOnlyAndRead, "PERMISSION_DENIED"},
        {"nobody's, anyone", nobodys, anyone, {}},
        {"nobody's, empty fetch", nobodys, emptyFetch, "PERMISSION_DENIED"},
        {"nobody's, no fetch", nobodys, noFetch, "PERMISSION_DENIED"},
        {"owned, no credential", owners, {}, "APIKEY_MISSING"},
        {"owned, its owner", owners, OWNER, {}},
        {"owned, another user with read", owners, OTHER, "APIKEY_INVALID"},
        {"owned, another user with selfonly", owners, selfOnly, "APIKEY_INVALID"},
        {"owned, another user with selfonly and read", owners, selfOnlyAndRead, "APIKEY_INVALID"},
        {"owned, another user with anyone", owners, anyone, {}},
        {"owned, another user with an empty fetch", owners, emptyFetch, "APIKEY_INVALID"},
        {"owned, an unknown key", owners, QStringLiteral("0f"), "APIKEY_INVALID"},
        {"owned by selfonly, its owner", selfOnlys, selfOnly, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Certified certified = certify(c.batch, c.caller);
        EXPECT_EQ(certified.error(), c.code);
        // Batches without files, so a certificate is two frames. A refusal sends none.
        EXPECT_EQ(certified.frames.size(), c.code.isEmpty() ? 2u : 0u);
    }
}

TEST_F(BatchCertIT, AClientsTextsAreValuesThatParseBackWithoutChangingTheDocuments)
{
    // Holds YAML's own marks: the start and end of a document, quotes, a colon and a comment sign.
    // Written out as it is, it would split the document in two.
    const QString tricky = QStringLiteral("line one\n---\n...\n\"quoted\" 'single': # not a comment");
    BatchRow row;
    row.userData = tricky;
    const QString batchId = insertBatchRow(1, row);
    // The file's name also gets a letter outside ASCII, to check that it comes back from UTF-8
    // unchanged.
    insertFileRow(1, 2, {tricky + QStringLiteral(" ü"), Verdict::NoThreatDetected, false, 1, QString(64, 'c')});
    const Certified certified = certify(batchId);
    const std::vector<YAML::Node> documents = wholeCertificate(certified, 3);
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(textOf(documents[0]["user_data"]), tricky);
    EXPECT_EQ(textOf(documents[0]["batch_files"]["files_in_batch"][0]["display_name"]), tricky + QStringLiteral(" ü"));

    QByteArray body = certified.body();
    QBuffer device(&body);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    // The "..." inside the text must not be taken for the end of the first document. If it were,
    // the signed range would stop too early and the signature would not match.
    const QByteArray signedBytes = tesk::readUntilDocument(&device, 1);
    EXPECT_TRUE(testsupport::verifiesSha256(pki->server.certificate, signedBytes,
                                            QByteArray::fromHex(textOf(documents[1]["signature"]).toLatin1())));
}

// Once a chunk is out, status 200 was sent and cannot be taken back. What is left is to end the
// connection without a last frame, by which a client can tell that the certificate is incomplete.
TEST_F(BatchCertIT, ASignatureThatCannotBeFedAfterAChunkWentOutEndsTheReplyThere)
{
    const QString batchId = insertBatchRow(1);
    insertFileRow(1, 2, fileNamed("a.txt"));
    insertFileRow(1, 3, fileNamed("b.txt"));
    testsupport::LogCapture log;
    // Taking the signature early leaves a generator that signs nothing more.
    const Certified cut = certify(batchId, QString(), [](tesk::StreamSignatureGenerator& generator) {
        // Runs right after the first chunk, so the next one can no longer be added to the
        // signature.
        generator.getSignature();
    });
    EXPECT_TRUE(cut.result);
    // The code is set although the reply has begun. The definition must look at cert_reply_started
    // before it answers with it.
    EXPECT_EQ(cut.error(), QStringLiteral("CERT_INVALID"));
    EXPECT_EQ(cut.variables.value("cert_reply_started"), QVariant(true));
    ASSERT_EQ(cut.frames.size(), 1u);
    EXPECT_FALSE(cut.frames[0].response().last());
    // The first file travels in the first chunk. The second file never goes out, because its chunk
    // could not be signed.
    EXPECT_TRUE(cut.body().contains("a.txt"));
    // Closed by the block: the client sees the body end at once.
    EXPECT_FALSE(cut.channelLeft);
    const QList<QString> lines = log.linesWithId(2487);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Error generating signature")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("OpenSSL::EVP_DigestSignUpdate error: 0")) << lines.first().toStdString();
}

// --- The shipped definition ---

// Stands in for "StoreBatchCert" in the shipped definition and does what the
// request's "mode" header says: "refused" leaves an error code and sends
// nothing; "started" sends a first chunk, then leaves an error code and the
// channel open; "sent" sends the whole reply.
class ScriptedCertBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit ScriptedCertBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        using tesk::workflow::BlockOption;
        // Declares the same options that the shipped definition passes to the real block, so the
        // definition can be used as it is.
        addBlockOption(tesk::workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference,
                       BlockOption::String);
        tesk::workflow::declareVariableName(*this, QStringLiteral("error"));
    }
    // Blocks are found by name, so this has to be the real block's name for the definition to pick
    // it up.
    static QString blockName() { return QStringLiteral("StoreBatchCert"); }

    bool run() override
    {
        // Request headers arrive as variables with the prefix "rest.header.", so the test can
        // choose the behaviour through the request.
        const QString mode = m_context.m_variables.value(QStringLiteral("rest.header.mode")).toString();
        // The option's value is the name of a variable and not an error itself. It is used below
        // as the key to write to.
        const QString error = getBlockOptionValue(QStringLiteral("error")).toString();
        // The flag is set before the chunk is sent, in both modes that send something.
        if (mode != QLatin1String("refused")) {
            m_context.insert(QStringLiteral("cert_reply_started"), true);
            sendRestMessage(200, "---\n", mode == QLatin1String("sent"), {});
        }
        // For "started" the code comes after a chunk with last = false, the state a cut reply
        // leaves behind, but with the channel still open.
        if (mode != QLatin1String("sent"))
            m_context.insert(error, mode == QLatin1String("refused") ? QStringLiteral("OPEN")
                                                                      : QStringLiteral("CERT_INVALID"));
        return true;
    }
};

class ScriptedCertRegistry : public tesk::core::CoreWorkflowBlockRegistry
{
public:
    // The base constructor has added the real blocks by now, so this one takes the place of the
    // block with the same name.
    ScriptedCertRegistry() { addBlock<ScriptedCertBlock>(); }
};

// Runs a real request through the shipped definition, with only the certificate block exchanged.
// It covers what the definition makes of the block's variables, which the tests above leave out.
class BatchCertRouteIT : public testing::Test
{
protected:
    BatchCertRouteIT()
    {
        // Both calls make built-in definitions available under ":/workflows" and have to come
        // before the factory that reads from there.
        tesk::workflow::initShippedWorkflows();
        tesk::core::initCoreWorkflows();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &registry,
                                                                    QStringList());
        pool.init();
        services.add<tesk::workflow::EvaluationPool>(&pool);
        // The pool is registered and started by now, so a workflow made by the factory finds it
        // ready.
        factory->setServices(&services);
    }
    ~BatchCertRouteIT() override
    {
        // Taken down in the reverse order: the factory can reach the pool through its services, so
        // it has to go first.
        factory.reset();
        pool.deinit();
    }

    // Every frame of the reply to the certificate request in the mode,
    // until the last one or the end of the connection.
    std::vector<BackendMsg> served(const std::string& mode)
    {
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        // Takes over the core's end of the pair and runs the request in its own thread, while this
        // one plays the front end.
        tesk::workflow::RestWorkflowExecutor executor(pair.takeCore(), factory.get(), {});
        executor.start();
        std::vector<BackendMsg> frames;
        // When sending fails the list stays empty, and the size check in the test reports it.
        if (peer.send(exchangetest::headMessage(exchangetest::FrontendMsg_Head::HTTP_GET,
                                                "/file/batch/" + idOf(1).toStdString() + "/certificate",
                                                {{"mode", mode}}))) {
            for (int i = 0; i < 10; ++i) {
                const std::optional<BackendMsg> frame = peer.read(20000);
                // For "started" this is the expected end: the connection closes without a last
                // frame.
                if (!frame)
                    break;
                frames.push_back(*frame);
                if (frame->response().last())
                    break;
            }
        }
        // The executor is a local object, so its thread has to be finished before it is destroyed
        // on return.
        EXPECT_TRUE(executor.wait(QDeadlineTimer(20000)));
        return frames;
    }

    // The factory keeps a pointer to this registry. Members are destroyed in reverse order, so it
    // has to stay declared before the factory.
    ScriptedCertRegistry registry;
    tesk::workflow::EvaluationPool pool{1};
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
};

TEST_F(BatchCertRouteIT, AnErrorCodeIsAnsweredOnlyWhileNothingOfTheCertificateWasSent)
{
    const std::vector<BackendMsg> refused = served("refused");
    ASSERT_EQ(refused.size(), 1u);
    // With nothing sent yet the definition is free to choose the status, and it puts the block's
    // code into a JSON body.
    EXPECT_EQ(refused[0].response().code(), 409);
    EXPECT_EQ(refused[0].response().body(), R"({"err":"OPEN"})");

    // The code comes after a chunk went out: the run ends the reply without another frame.
    const std::vector<BackendMsg> started = served("started");
    // A second frame here would be an error text glued to the end of a half-sent certificate.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].response().code(), 200);
    EXPECT_FALSE(started[0].response().last());

    // Without an error code the definition adds nothing either, so the block's own last frame ends
    // the reply.
    const std::vector<BackendMsg> sent = served("sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].response().code(), 200);
    EXPECT_TRUE(sent[0].response().last());
}

} // namespace

} // namespace batchcert_it
