// "Scan" against the test build of our engine-kernel module: its real
// signature engine for the test file, scripted anti-malware engines for the
// answers ours never gives, a real hash skip list, and the request cached by
// a real scan database.

#include "core/dispatch/scanblock.h"

#include "../coreblockrun.h"
#include "../scriptedekmblock.h"
#include "../update/coreupdatepoolfixture.h"

#include "common/extension/auditlog.h"
#include "common/foundation/logtestsupport.h"
#include "core/update/coreupdatepool.h"
#include "core/skiplist/skiplist.h"
#include "core/status/statusconstants.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/samplefiles.h"
#include "update/updatepooltestsupport.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace tesk::core {

// Reaches the block's clock and what it handed to the wait.
class ScanBlockTestAccess
{
public:
    // Call this before start(). The replacement also serves as a hook: the block reads its clock
    // between answers, so tests use it to look at or change the cached request in the middle of
    // the wait.
    static void setClock(ScanBlock& block, std::function<qint64()> clock) { block.m_clock = std::move(clock); }
    // Read this after start(), once the block has worked out its wait from the "globalTimeout"
    // option.
    static int waitTimeoutMs(const ScanBlock& block) { return block.m_globalTimeoutMs; }
};

} // namespace tesk::core

namespace scanblock_it {

using ekmtest::EkmScripts;
using ekmtest::ScriptedEkm;
using tesk::Verdict;
using tesk::core::ScanBlock;
using tesk::core::ScanResult;

const QString DATA_ID = QStringLiteral("file-1");
const QString SHA256 = QStringLiteral("0f343b0931126a20f133d67c2b018a3b5e6d9ed8e1c5d1a4a1d4e1c2c3b4a5f6");
// The id of the module's own engine. Tests with the real engine register it under this id, and the
// package tests keep it off the scan by the prefix "sigav".
const QString SIGNATURE_ENGINE = QStringLiteral("sigav_1_linux");
// The event under which a scan is booked with the module. Answers are scripted for it and the
// booked inputs are read back by it, so both sides must use this constant.
constexpr int SCAN_EVENT = 2021;

struct Engine
{
    const char* id;
    const char* name;
};
const Engine ALPHA{"alpha_1_linux", "Alpha"};
const Engine BETA{"beta_1_linux", "Beta"};
// The name contains "Alpha" but does not begin with it. An entry such as "ALP" must therefore
// match ALPHA and leave this engine alone, while "scanner" matches this engine by its name,
// although its id begins differently.
const Engine GAMMA{"gamma_1_linux", "Scanner Alpha"};
const Engine DELTA{"delta_1_linux", "Delta"};

// Handed to the engines as it is and found again in each result's engine parameters as the text
// {"mode":"deep"}.
const QVariantMap SETUP{{"mode", "deep"}};

// Values with "&" are read from workflow variables. SetUp() fills just a few of them; thresholds,
// switches and archive limits stay unset until a test adds them, and the block then runs on its
// defaults. "setup" is passed as a map, and "verdict" gives the name of the variable that receives
// the verdict's name.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"excludedEngines", "&excluded"},
                          {"globalTimeout", "&global_timeout"},
                          {"engineTimeout", "&engine_timeout"},
                          {"setup", SETUP},
                          {"max_depth", "&archive.archive_handling.max_recursion_level"},
                          {"max_files", "&archive.archive_handling.max_number_files"},
                          {"max_size", "&archive.archive_handling.max_size_files"},
                          {"max_time", "&archive.archive_handling.timeout"},
                          {"failureThreshold", "&failure_threshold"},
                          {"infectedThreshold", "&infected_threshold"},
                          {"suspiciousThreshold", "&suspicious_threshold"},
                          {"forceFailed", "&force_failed"},
                          {"forceInfected", "&force_infected"},
                          {"enableSuspiciousClassify", "&classify"},
                          {"suspiciousClass", "&suspicious_class"},
                          {"verdict", "verdict_name"}};

// An engine's answer to a scan as the kernel delivers it.
QVariantMap scanAnswer(const Engine& engine, Verdict verdict, const QString& description = QString(),
                       const QString& name = QString())
{
    // isNull() and not isEmpty(): the default argument is null and selects the engine's own name,
    // while a name that is empty but not null is kept, which is how a test gets an answer without
    // an engine name. The version "7.1" differs from the "1.0" of the registered status, so a test
    // can tell which of the two a result was filled from.
    const QVariantMap properties{{"engine_id", engine.id},
                                 {"name", name.isNull() ? QString::fromLatin1(engine.name) : name},
                                 {"version", "7.1"},
                                 {"db_version", "2026.12.1"},
                                 {"db_timestamp", quint64(1766000000000)}};
    return {{"rc", 0},
            {"result", QVariantMap{{"duration", quint64(3)},
                                   {"scan_result", int(verdict)},
                                   {"description", description},
                                   {"engine_properties", properties}}}};
}

class ScanBlockIT : public testsupport::ScriptedEkmBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("scanblock_it"), QStringLiteral("scan-core")); }

    void SetUp() override
    {
        ScriptedEkmBlockIT::SetUp();
        // The registry points at the fixture's own member, so a list set later by skipForTheFile()
        // is seen by the block without registering again.
        services.add<tesk::core::Skiplist>(&skiplist);
        tesk::core::ScanRequest request = testsupport::scanRequest(DATA_ID);
        QString error;
        db->insertScanRequest(error, request, true);
        ASSERT_EQ(error, QString());
        // Read after the insert, so that it is the id under which the database knows the request.
        requestId = request.requestId;
        // Both timeouts are in minutes. "stored-file" is not an id the kernel gave out, which is
        // enough for scripted engines; tests that need real content store a file and replace the
        // id. The file name is percent-encoded here and is expected decoded, as "report v2.pdf",
        // in the log.
        variables = {{"data_id", DATA_ID},
                     {"request_id", requestId},
                     {"file_id", "stored-file"},
                     {"global_timeout", 1},
                     {"engine_timeout", 1},
                     {"file_info.sha256", SHA256},
                     {"rest.header.filename", "report%20v2.pdf"}};
    }

    // All the engines given are registered as anti-malware engines in one call. The map sorts them
    // by id, whatever their order in the list.
    void registerEngines(std::initializer_list<Engine> engines)
    {
        QVariantMap statuses;
        for (const Engine& engine : engines)
            statuses.insert(engine.id, ScriptedEkm::engineStatus(tesk::core::AV_ENGINE, engine.name));
        ScriptedEkm::registerEngines(status, statuses);
    }

    // The booking itself succeeds at once and the answer follows after the delay. The last
    // argument ties the script to this engine's id, so several engines can have different answers
    // to the same event.
    void answer(const Engine& engine, const QVariantMap& answerMap, int delayMs = 0)
    {
        scripted->scriptBooking(SCAN_EVENT, {{"rc", 0}}, {EkmScripts::answerOf(answerMap, delayMs)},
                                {{"engine_id", engine.id}});
    }
    void answer(const Engine& engine, Verdict verdict, const QString& description = QString())
    {
        answer(engine, scanAnswer(engine, verdict, description));
    }
    // The booking succeeds but no answer follows, so the block waits for this engine until the
    // global timeout is over.
    void hold(const Engine& engine)
    {
        scripted->scriptBooking(SCAN_EVENT, {{"rc", 0}}, {EkmScripts::hold()}, {{"engine_id", engine.id}});
    }

    // The entry is keyed by the file's hash and applies as long as the "file_info.sha256" variable
    // holds SHA256. It reaches the list the way a configuration change does.
    void skipForTheFile(const QStringList& engines)
    {
        skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY,
                        {{"skip", QVariantMap{{SHA256, QVariantMap{{"comment", QString()}, {"engines", engines}}}}}});
    }

    // Replaces the context's variables with a copy of the fixture's, so a second start() in the
    // same test does not see what the first one wrote.
    bool start()
    {
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("Scan"), OPTIONS, context);
    }

    std::unique_ptr<tesk::core::ScanRequest> cached() { return cachedRequest(DATA_ID); }

    // The cached request's engine results by engine id.
    QMap<QString, ScanResult> results()
    {
        // Keyed by engine id, so of two records with the same id the later one remains, and
        // records without an id would share one key. Where each record matters, the package tests
        // use records() instead.
        QMap<QString, ScanResult> byEngine;
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [&](tesk::core::CachedScanRequest& entry) {
            for (const ScanResult& result : std::as_const(entry.results))
                byEngine.insert(result.engineId, result);
        });
        return byEngine;
    }

    // The engines the module was asked to scan with, in order.
    QStringList scannedEngines() const
    {
        // Taken from the inputs the module received and not from the results, so engines that were
        // whitelisted or excluded do not show up here.
        QStringList engines;
        for (const QVariantMap& input : bookingInputs(SCAN_EVENT))
            engines.append(input.value("engine_id").toString());
        return engines;
    }

    tesk::core::Skiplist skiplist;
    QVariantMap variables;
    quint64 requestId = 0;
};

TEST_F(ScanBlockIT, TheRealSignatureEngineFindsTheTestFileAndPassesACleanOne)
{
    // The status comes from the module itself and is registered unchanged. The result's database
    // version and time can then be compared with the registered ones instead of fixed values that
    // change with the module.
    const QVariantMap engineStatus = scripted->moduleEngines(*kernel).value(SIGNATURE_ENGINE).toMap();
    ASSERT_FALSE(engineStatus.isEmpty());
    ScriptedEkm::registerEngines(status, {{SIGNATURE_ENGINE, engineStatus}});
    const tesk::core::CoreEngineStatus registered = status.getEngineStatus(SIGNATURE_ENGINE);
    ASSERT_FALSE(registered.engineName.isEmpty());

    const QByteArray eicar = testsupport::eicar();
    // The real engine reads the content from the kernel, so the file has to be stored there and
    // its id passed on.
    variables.insert("file_id", ScriptedEkm::storeFile(*kernel, eicar));
    variables.insert("file_info.sha256",
                     QString::fromLatin1(QCryptographicHash::hash(eicar, QCryptographicHash::Sha256).toHex()));
    testsupport::LogCapture log;
    EXPECT_TRUE(start());

    const ScanResult infected = results().value(SIGNATURE_ENGINE);
    EXPECT_EQ(infected.verdict, Verdict::Infected);
    EXPECT_EQ(infected.scanDescription, "Quillon.Test.EICAR");
    EXPECT_EQ(infected.engineName, registered.engineName);
    EXPECT_FALSE(infected.engineVersion.isEmpty());
    EXPECT_NE(infected.engineVersion, "na");
    EXPECT_EQ(infected.engineDbVersion, registered.databaseVersion);
    EXPECT_EQ(infected.engineDbTimeStamp, registered.definitionTime);
    // The setup map of the options, written as compact JSON.
    EXPECT_EQ(infected.engineParameters, R"({"mode":"deep"})");
    EXPECT_EQ(infected.requestId, requestId);
    EXPECT_EQ(infected.location, "local");
    EXPECT_GE(infected.waitTime, 0);

    EXPECT_EQ(variable("_result.scan_result"), 1);
    EXPECT_EQ(variable("_result.total_result_count").toUInt(), 1u);
    EXPECT_EQ(variable("_result.total_suspicious_or_infected_count").toUInt(), 1u);
    EXPECT_EQ(variable("_result.engine_found_threat").toStringList(), QStringList{registered.engineName});
    EXPECT_EQ(variable("_engines_found_threat"), registered.engineName);
    EXPECT_EQ(variable("_threat_name"), "Quillon.Test.EICAR");
    EXPECT_EQ(variable("_threat_found_count").toLongLong(), 1);
    EXPECT_EQ(variable("threat_found"), true);
    EXPECT_EQ(variable("threat_items"), 1);
    // Holds the count from before this block, while "threat_items" already includes it: 0 and 1
    // here, 2 and 3 in the test of the cancelled file.
    EXPECT_EQ(variable("_threat_items"), 0);
    EXPECT_EQ(variable("verdict_name"), "Infected");
    EXPECT_EQ(variable("worst_data_id"), DATA_ID);
    EXPECT_EQ(variable("worst_request_id").toULongLong(), requestId);
    EXPECT_EQ(variable("worst_total_suspicious_or_infected_count").toUInt(), 1u);
    EXPECT_EQ(cached()->verdict, Verdict::Infected);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::Infected);
    const QList<QString> started = log.linesWithId(3491);
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started.first().contains("Start scan"));
    EXPECT_TRUE(started.first().contains("report v2.pdf")) << started.first().toStdString();
    EXPECT_EQ(log.countId(3492), 1);

    // What reaches the database when the file is finished.
    db->finalizeProcess(DATA_ID, requestId);
    // With the cache emptied, the queries that follow depend on what finalizeProcess() wrote to
    // the database.
    db->clearCache();
    const QList<ScanResult> stored = db->queryScanResults(QString::number(requestId), OWN).value(requestId);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().verdict, Verdict::Infected);
    EXPECT_EQ(stored.first().scanDescription, "Quillon.Test.EICAR");
    EXPECT_EQ(stored.first().engineId, SIGNATURE_ENGINE);
    EXPECT_EQ(db->queryScanRequest(DATA_ID)->verdict, Verdict::Infected);

    // A clean file, in a new request.
    tesk::core::ScanRequest clean = testsupport::scanRequest(QStringLiteral("clean"));
    QString error;
    db->insertScanRequest(error, clean, true);
    context.m_variables.clear();
    // Neither a hash nor a file name this time: the block must also run without them.
    variables = {{"data_id", "clean"},
                 {"request_id", clean.requestId},
                 {"file_id", ScriptedEkm::storeFile(*kernel, "just some words\n")},
                 {"global_timeout", 1},
                 {"engine_timeout", 1}};
    EXPECT_TRUE(start());
    db->finalizeProcess(QStringLiteral("clean"), clean.requestId);
    db->clearCache();
    const QList<ScanResult> cleanStored =
        db->queryScanResults(QString::number(clean.requestId), OWN).value(clean.requestId);
    ASSERT_EQ(cleanStored.size(), 1);
    EXPECT_EQ(cleanStored.first().verdict, Verdict::NoThreatDetected);
    EXPECT_EQ(db->queryScanRequest(QStringLiteral("clean"))->verdict, Verdict::NoThreatDetected);
    // A clean scan writes its numeric verdict, yet "threat_found" is not set to false: it is left
    // out, so a reader has to test for its presence.
    EXPECT_EQ(variable("_result.scan_result"), 0);
    EXPECT_FALSE(context.m_variables.contains("threat_found"));
    EXPECT_EQ(variable("_engines_found_threat"), "");
}

// An entry is compared as a prefix, ignoring case, with both the id and the name. "ALPHA" begins
// the id "alpha_1_linux" and "scanner al" begins the name "Scanner Alpha"; "pha" occurs in both
// but begins neither.
TEST(ScanBlockListTest, AnEntryNamesTheEnginesWhoseIdOrNameItBeginsInAnyCase)
{
    struct Case
    {
        QStringList list;
        bool expected;
    };
    const Case cases[] = {
        {{"ALPHA"}, true},          // id prefix, other case
        {{"scanner al"}, true},     // name prefix
        {{"pha"}, false},           // inner part of the id
        {{"alpha"}, true},
        {{"Alpha"}, true},
        {{""}, false},              // a blank entry names nothing
        {{"", "beta"}, false},
        {{"*"}, false},             // stands for every engine only in the skip list
        {{"beta", "alp"}, true},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScanBlock::listContains(c.list, "alpha_1_linux", "Scanner Alpha"), c.expected)
            << c.list.join('|').toStdString();
    // With "*" passed as id and name, the same prefix rule answers whether the list itself holds a
    // star. That gives a caller a way to ask for the entry that stands for all engines.
    EXPECT_TRUE(ScanBlock::listContains({"*"}, "*", "*"));
    EXPECT_FALSE(ScanBlock::listContains({""}, "*", "*"));
}

// The wait takes a signed 32-bit count of milliseconds.
TEST(ScanBlockWaitTest, TheWholeWaitIsTheTimeoutInMinutesAtMostTheLongestWaitThereIs)
{
    // The timeout is a float in minutes, and fractions count: 0.5 gives 30000 ms.
    struct Case
    {
        float minutes;
        int ms;
    };
    // 35791 minutes are 2147460000 ms and just fit below INT_MAX, 2147483647; 35792 would be
    // 2147520000 and is cut to INT_MAX. The product needs a type wider than float: floats of this
    // size are multiples of 128, so float arithmetic would give 2147459968 instead. Negative
    // timeouts become 0.
    for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{0.5f, 30000}, Case{1, 60000}, Case{35791, 2147460000},
                          Case{35792, INT_MAX}, Case{40000, INT_MAX}})
        EXPECT_EQ(ScanBlock::waitTimeoutMs(c.minutes), c.ms) << c.minutes;
}

TEST_F(ScanBlockIT, TheRulesArchiveLimitsBoundWhatTheSignatureEngineUnpacks)
{
    ScriptedEkm::registerEngines(status,
                                 {{SIGNATURE_ENGINE, scripted->moduleEngines(*kernel).value(SIGNATURE_ENGINE).toMap()}});
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString made = folder.filePath(QStringLiteral("made.zip"));
    // Both archives are written to the same path. That works because the bytes of the inner one
    // are already in memory when the second call overwrites the file.
    const QByteArray inner = testsupport::writtenArchive(made, {{"deepest.txt", "Nothing to see here.\n", {}}});
    const QByteArray nested = testsupport::writtenArchive(made, {{"inner.zip", inner, {}}});
    variables.insert("file_id", ScriptedEkm::storeFile(*kernel, nested));

    // Without the rule's limits the engine's own let the nested zip through.
    EXPECT_TRUE(start());
    // This first run is the control: it shows that the file passes on its own, so the different
    // verdict below is due to the limits alone.
    EXPECT_EQ(results().value(SIGNATURE_ENGINE).verdict, Verdict::NoThreatDetected);

    // A depth of 0 forbids opening the zip inside the zip, which is the limit the description
    // names. The others are large enough for this file; they are set to check their units on the
    // way to the engine: 5 becomes 5 << 20, that is 5242880 bytes, and 0.5 minutes become 30000
    // ms.
    variables.insert("archive.archive_handling.max_recursion_level", 0);
    variables.insert("archive.archive_handling.max_number_files", 200);
    variables.insert("archive.archive_handling.max_size_files", 5);
    variables.insert("archive.archive_handling.timeout", 0.5);
    EXPECT_TRUE(start());
    const ScanResult stopped = results().value(SIGNATURE_ENGINE);
    EXPECT_NE(stopped.verdict, Verdict::NoThreatDetected);
    EXPECT_EQ(stopped.scanDescription,
              QStringLiteral("Not scanned whole: the limit \"max_recursion_level\" (0) was hit"));
    // The last booking, since the first run without limits was recorded as well.
    const QVariantMap asked = bookingInputs(SCAN_EVENT).last();
    EXPECT_EQ(asked.value("max_depth").toULongLong(), 0u);
    EXPECT_EQ(asked.value("max_files").toULongLong(), 200u);
    EXPECT_EQ(asked.value("max_size").toULongLong(), quint64(5) << 20);
    // Minutes, as the archive blocks read them.
    EXPECT_EQ(asked.value("max_time").toULongLong(), 30000u);
}

TEST_F(ScanBlockIT, ALongGlobalTimeoutStillWaitsForTheAnswers)
{
    registerEngines({ALPHA});
    // The delay makes sure that the block is already waiting when the answer comes. If the long
    // timeout overflowed to a negative or tiny wait, the engine would be recorded as timed out
    // instead of Infected.
    answer(ALPHA, scanAnswer(ALPHA, Verdict::Infected, "Threat"), 200);
    variables.insert("global_timeout", 40000);
    // The block is built by hand because its wait is read from the object afterwards. That goes
    // round the fixture's start(), so the variables have to be copied here.
    context.m_variables = variables;
    ScanBlock block(context);
    EXPECT_TRUE(block.start(OPTIONS));
    EXPECT_EQ(tesk::core::ScanBlockTestAccess::waitTimeoutMs(block), INT_MAX);
    EXPECT_EQ(results().value(ALPHA.id).verdict, Verdict::Infected);
}

TEST_F(ScanBlockIT, AnExcludedPrefixInAnyCaseKeepsAnEngineOffTheScanAndOutOfTheResults)
{
    registerEngines({ALPHA, BETA, GAMMA});
    for (const Engine& engine : {ALPHA, BETA, GAMMA})
        answer(engine, Verdict::NoThreatDetected);
    // "ALP" begins Alpha's id and takes it out. "eta" lies inside "beta_1_linux" without beginning
    // it, so Beta stays, and so does Gamma, whose name merely contains "Alpha".
    variables.insert("excluded", QStringList{"ALP", "", "eta"});
    EXPECT_TRUE(start());
    EXPECT_EQ(scannedEngines(), (QStringList{BETA.id, GAMMA.id}));
    // An excluded engine leaves no record at all. This differs from one on the skip list, which is
    // not asked either but is recorded as whitelisted.
    EXPECT_EQ(results().keys(), (QStringList{BETA.id, GAMMA.id}));
    EXPECT_EQ(variable("_result.total_result_count").toUInt(), 2u);
}

// "skipped" is what the list says. "whitelisted" and "scanned" hold ids and must together cover
// the three registered engines, as the test expects three records.
struct SkipRow
{
    std::string name;
    QStringList skipped;
    QStringList whitelisted;
    QStringList scanned;
};

void PrintTo(const SkipRow& row, std::ostream* os)
{
    *os << row.name;
}

class ScanBlockSkipIT : public ScanBlockIT, public testing::WithParamInterface<SkipRow>
{
};

TEST_P(ScanBlockSkipIT, EnginesTheSkipListNamesForTheFileAreWhitelistedAndNotAsked)
{
    const SkipRow& row = GetParam();
    registerEngines({ALPHA, BETA, GAMMA});
    // All three engines get an answer, including those that should be skipped. An engine asked by
    // mistake then shows up in the comparison of scanned engines right away instead of holding up
    // the run until the timeout.
    for (const Engine& engine : {ALPHA, BETA, GAMMA})
        answer(engine, Verdict::NoThreatDetected);
    skipForTheFile(row.skipped);
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(scannedEngines(), row.scanned);
    const QMap<QString, ScanResult> byEngine = results();
    EXPECT_EQ(byEngine.size(), 3);
    for (const QString& engine : row.whitelisted) {
        const ScanResult result = byEngine.value(engine);
        EXPECT_EQ(result.verdict, Verdict::NoThreatDetected) << engine.toStdString();
        EXPECT_EQ(result.scanDescription, "Whitelisted");
        // Nothing was scanned, so these are fixed values: a duration of 1 and no wait. The version
        // is the "1.0" of the registered status and not the "7.1" that an answer would carry.
        EXPECT_EQ(result.scanDuration, 1);
        EXPECT_EQ(result.waitTime, 0);
        EXPECT_EQ(result.engineVersion, "1.0");
        EXPECT_EQ(result.engineParameters, R"({"mode":"deep"})");
    }
    for (const QString& engine : row.scanned)
        EXPECT_EQ(byEngine.value(engine).scanDescription, "") << engine.toStdString();
    EXPECT_EQ(log.countId(2912), row.scanned.isEmpty() ? 1 : 0);
    EXPECT_EQ(log.countId(3491), 1);
    EXPECT_EQ(cached()->verdict, Verdict::NoThreatDetected);
    EXPECT_EQ(variable("_threat_name"), "");
    EXPECT_EQ(variable("_engines_found_threat"), "");
    EXPECT_FALSE(context.m_variables.contains("threat_found"));
}

// "scanner" hits Gamma by its name alone and "BETA_1" hits Beta by its id in another case, so both
// sides of the comparison are covered. "*" matches each engine here, which it does not do in a
// list of excluded engines.
INSTANTIATE_TEST_SUITE_P(
    Lists, ScanBlockSkipIT,
    testing::Values(SkipRow{"every engine", {"*"}, {ALPHA.id, BETA.id, GAMMA.id}, {}},
                    SkipRow{"a blank entry", {""}, {}, {ALPHA.id, BETA.id, GAMMA.id}},
                    SkipRow{"a name prefix", {"scanner"}, {GAMMA.id}, {ALPHA.id, BETA.id}},
                    SkipRow{"an id prefix in upper case", {"BETA_1"}, {BETA.id}, {ALPHA.id, GAMMA.id}}),
    testsupport::rowName<SkipRow>);

TEST_F(ScanBlockIT, AllEnginesWhitelistedFinishesWithTheEarlierVerdictCombinedWithNoThreat)
{
    registerEngines({ALPHA});
    skipForTheFile({"*"});
    // Left by an earlier step. The request's verdict combines it with the whitelisted
    // NoThreatDetected and stays Suspicious, while currentAvVerdict describes this block alone and
    // becomes NoThreatDetected.
    variables.insert("_result.scan_result", int(Verdict::Suspicious));
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->verdict, Verdict::Suspicious);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::NoThreatDetected);
    EXPECT_EQ(variable("verdict_name"), "Suspicious");
    EXPECT_EQ(variable("threat_found"), true);
    // Nothing of the answers' running state is written without a wait.
    EXPECT_EQ(variable("_result.scan_result"), int(Verdict::Suspicious));
    EXPECT_FALSE(context.m_variables.contains("_result.total_result_count"));
}

TEST_F(ScanBlockIT, WithoutAnActiveAntiMalwareEngineTheFileIsNotScanned)
{
    // An engine is registered, but it is for file types. The block has to pick engines by their
    // type, finds none to ask and fails, which sets the request to NotScanned without writing the
    // verdict variable.
    ScriptedEkm::registerEngines(status, {{"filetype_9_scripted",
                                           ScriptedEkm::engineStatus(tesk::core::FILETYPE_ENGINE, "Types")}});
    testsupport::LogCapture log;
    EXPECT_FALSE(start());
    const QList<QString> lines = log.linesWithId(162);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to send scan requests"));
    EXPECT_EQ(log.countId(3491), 0);
    EXPECT_EQ(cached()->verdict, Verdict::NotScanned);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::NotScanned);
    EXPECT_TRUE(scannedEngines().isEmpty());
    EXPECT_FALSE(context.m_variables.contains("verdict_name"));
}

TEST_F(ScanBlockIT, AFileCancelledBeforeDispatchIsFinishedAsCancelledWithoutAsking)
{
    registerEngines({ALPHA});
    answer(ALPHA, Verdict::NoThreatDetected);
    tesk::core::ScanRequest request = testsupport::scanRequest(DATA_ID);
    // The same request id as in the database, so this entry stands for the request from SetUp(),
    // now with the verdict Cancelled.
    request.requestId = requestId;
    request.verdict = Verdict::Cancelled;
    db->addToCache(request, false, true);
    // A starting value, to show that the block adds to the counter: a cancelled file counts as an
    // item with a threat, so 2 becomes 3.
    variables.insert("threat_items", 2);
    testsupport::LogCapture log;
    EXPECT_FALSE(start());
    // An answer was scripted, so an empty list means that the block stopped before booking and not
    // that the engine had nothing to say.
    EXPECT_TRUE(scannedEngines().isEmpty());
    EXPECT_TRUE(results().isEmpty());
    EXPECT_EQ(log.countId(3491), 0);
    EXPECT_EQ(cached()->verdict, Verdict::Cancelled);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::Cancelled);
    EXPECT_EQ(variable("verdict_name"), "Cancelled");
    EXPECT_EQ(variable("threat_found"), true);
    EXPECT_EQ(variable("threat_items"), 3);
    EXPECT_EQ(variable("_threat_items"), 2);
}

TEST_F(ScanBlockIT, AnEngineErrorIsRecordedAsNotScannedWithinTheEngineTimeAndIsNoFailedAnswer)
{
    registerEngines({ALPHA, BETA});
    // Six milliseconds per engine; the error comes later than that.
    variables.insert("engine_timeout", 0.0001);
    // An error has another form than an answer: a negative "rc", the text and the engine id at the
    // top level, with no "result". It comes after 50 ms, later than the engine's 6 ms (0.0001
    // minutes), which separates the two times checked below: the duration is cut to 6, the wait
    // time is not.
    answer(ALPHA, {{"rc", -1}, {"error", "engine crashed"}, {"engine_id", ALPHA.id}}, 50);
    answer(BETA, Verdict::NoThreatDetected);
    variables.insert("force_failed", true);
    EXPECT_TRUE(start());
    const ScanResult failed = results().value(ALPHA.id);
    EXPECT_EQ(failed.verdict, Verdict::NotScanned);
    EXPECT_EQ(failed.scanDescription, "engine crashed");
    EXPECT_EQ(failed.scanDuration, 6);
    EXPECT_GE(failed.waitTime, 50);
    EXPECT_EQ(failed.engineName, "Alpha");
    EXPECT_EQ(failed.engineVersion, "1.0");
    // The error gets a record but stays out of the counters. Of two records, one is counted in the
    // total and none as failed, so the forced failure has nothing to act on and Beta's clean
    // answer decides.
    EXPECT_EQ(variable("_result.failed_count"), 0);
    EXPECT_EQ(variable("_result.total_result_count").toUInt(), 1u);
    EXPECT_EQ(variable("_result.scan_result"), int(Verdict::NoThreatDetected));
    EXPECT_EQ(variable("_result.scan_result_without_infected"), int(Verdict::NoThreatDetected));
    EXPECT_EQ(results().size(), 2);
}

TEST_F(ScanBlockIT, EnginesWhoseBookingFailedAreNamedAndRecordedAsTimedOut)
{
    registerEngines({ALPHA, BETA, GAMMA});
    answer(ALPHA, Verdict::NoThreatDetected);
    // The booking is refused, so no answer can follow. Such engines are recorded just like engines
    // that stayed silent: NotScanned and "Timed Out", with the name taken from the registered
    // status.
    for (const Engine& engine : {BETA, GAMMA})
        scripted->scriptBooking(SCAN_EVENT, {{"rc", -2}, {"error", "no such engine"}}, {}, {{"engine_id", engine.id}});
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    // One line covers all refused engines, each with its own error, next to the number that
    // succeeded: 1 of 3.
    const QList<QString> lines = log.linesWithId(4641);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("beta_1_linux error = no such engine, gamma_1_linux error = no such engine"))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("success='1'")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("total_av_engines='3'"));
    const QMap<QString, ScanResult> byEngine = results();
    EXPECT_EQ(byEngine.value(ALPHA.id).verdict, Verdict::NoThreatDetected);
    for (const Engine& engine : {BETA, GAMMA}) {
        EXPECT_EQ(byEngine.value(engine.id).verdict, Verdict::NotScanned);
        EXPECT_EQ(byEngine.value(engine.id).scanDescription, "Timed Out");
        EXPECT_EQ(byEngine.value(engine.id).engineName, QString::fromLatin1(engine.name));
    }
    EXPECT_EQ(cached()->verdict, Verdict::NoThreatDetected);
}

// The whitelisted engines decide the verdict, and the engines that could not
// be asked keep a record as they would after a wait.
TEST_F(ScanBlockIT, WhenNoBookingSucceedsBesideWhitelistedEnginesTheOthersAreStillRecorded)
{
    registerEngines({ALPHA, BETA});
    skipForTheFile({"alpha"});
    // Without an engine id the script applies to all bookings of the event. Alpha is on the skip
    // list and is not booked, so Beta is the one that is refused.
    scripted->scriptBooking(SCAN_EVENT, {{"rc", -2}, {"error", "no such engine"}});
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(log.countId(4641), 1);
    EXPECT_EQ(log.countId(162), 0);
    const QMap<QString, ScanResult> byEngine = results();
    EXPECT_EQ(byEngine.value(ALPHA.id).scanDescription, "Whitelisted");
    EXPECT_EQ(byEngine.value(BETA.id).verdict, Verdict::NotScanned);
    EXPECT_EQ(byEngine.value(BETA.id).scanDescription, "Timed Out");
    EXPECT_EQ(cached()->verdict, Verdict::NoThreatDetected);
}

TEST_F(ScanBlockIT, NoBookingAtAllIsNotScanned)
{
    registerEngines({ALPHA});
    // The one engine is refused and none is whitelisted, so there is no result to form a verdict
    // from. The refusal is logged first, then the failure of the whole block.
    scripted->scriptBooking(SCAN_EVENT, {{"rc", -2}, {"error", "no such engine"}});
    testsupport::LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_EQ(log.countId(4641), 1);
    EXPECT_EQ(log.countId(162), 1);
    EXPECT_EQ(cached()->verdict, Verdict::NotScanned);
}

TEST_F(ScanBlockIT, AFailedAnswerOnAFileTheKernelNoLongerKnowsRecordsAFatalIssue)
{
    registerEngines({ALPHA});
    // The file id is still "stored-file" from SetUp(), which the kernel does not hold. The issue
    // comes from a Failed answer and a missing file together; the second half of the test keeps
    // the answer and supplies the file.
    answer(ALPHA, Verdict::Failed, "could not read");
    EXPECT_TRUE(start());
    const QVariantList issues = cached()->issues;
    ASSERT_EQ(issues.size(), 1);
    const QVariantMap issue = issues.first().toMap();
    // keys() of a QVariantMap is sorted, so this compares the exact set of fields, whatever order
    // they were written in.
    EXPECT_EQ(issue.keys(), (QStringList{"description", "severity"}));
    EXPECT_EQ(issue.value("severity"), "fatal");
    EXPECT_FALSE(issue.value("description").toString().isEmpty());
    EXPECT_EQ(results().value(ALPHA.id).verdict, Verdict::Failed);
    EXPECT_EQ(variable("_result.failed_count"), 1);

    // A file the kernel still holds gives no issue.
    db->addToCache(testsupport::scanRequest(DATA_ID), false, true);
    // The script still answers Failed, now for a file that exists. The request was cached anew, so
    // the issue from the first run cannot be mistaken for one of this run.
    variables.insert("file_id", ScriptedEkm::storeFile(*kernel, "still here"));
    EXPECT_TRUE(start());
    EXPECT_TRUE(cached()->issues.isEmpty());
}

TEST_F(ScanBlockIT, WhenEveryEngineTimesOutTheContextKeepsInProgressAndTheRequestFails)
{
    registerEngines({ALPHA, BETA});
    hold(ALPHA);
    hold(BETA);
    // 30 ms.
    variables.insert("global_timeout", 0.0005);
    EXPECT_TRUE(start());
    const QMap<QString, ScanResult> byEngine = results();
    ASSERT_EQ(byEngine.size(), 2);
    for (const ScanResult& result : byEngine) {
        EXPECT_EQ(result.verdict, Verdict::NotScanned);
        EXPECT_EQ(result.scanDescription, "Timed Out");
    }
    // No answer was combined into the running verdict, so it keeps 255 while the request itself
    // ends as Failed. Later steps that read this variable therefore see a scan still in progress
    // and not a failure.
    EXPECT_EQ(variable("_result.scan_result"), 255);
    EXPECT_EQ(cached()->verdict, Verdict::Failed);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::Failed);
    EXPECT_EQ(variable("verdict_name"), "Failed");
    // Failed is treated as a finding too: in these tests the variable is set for verdicts other
    // than NoThreatDetected.
    EXPECT_EQ(variable("threat_found"), true);
}

// One set of answers under one set of thresholds. The verdict is given twice because it is kept in
// two forms: as a number in the context and as the request's stored verdict.
struct VerdictRow
{
    std::string name;
    QList<Verdict> answers; // of ALPHA, BETA, ... in turn
    QVariantMap options;
    int contextVerdict;
    Verdict storedVerdict;
};

void PrintTo(const VerdictRow& row, std::ostream* os)
{
    *os << row.name;
}

// Combines the scan fixture with the parameter, so each row runs on a request, a cache and scripts
// of its own.
class ScanBlockVerdictIT : public ScanBlockIT, public testing::WithParamInterface<VerdictRow>
{
};

TEST_P(ScanBlockVerdictIT, TheAnswersCombineUnderTheThresholds)
{
    const VerdictRow& row = GetParam();
    const Engine engines[] = {ALPHA, BETA, DELTA};
    // The engines are indexed by the position of the answer, so a row with more than three answers
    // would read past the array. The fatal check ends the test before the loop.
    ASSERT_LE(row.answers.size(), 3);
    QVariantMap statuses;
    for (qsizetype i = 0; i < row.answers.size(); ++i) {
        statuses.insert(engines[i].id, ScriptedEkm::engineStatus(tesk::core::AV_ENGINE, engines[i].name));
        answer(engines[i], row.answers[i], row.answers[i] == Verdict::NoThreatDetected ? QString() : "Threat");
    }
    ScriptedEkm::registerEngines(status, statuses);
    // Inserts the row's map into the defaults. A key present in both takes the row's value, and
    // options a row does not name stay unset.
    variables.insert(row.options);
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("_result.scan_result"), row.contextVerdict);
    EXPECT_EQ(cached()->verdict, row.storedVerdict);
    // toBool() turns a missing variable into false, so clean rows need no separate check for
    // absence.
    EXPECT_EQ(variable("threat_found").toBool(), row.storedVerdict != Verdict::NoThreatDetected);
}

// With these thresholds, two infected engines reach the infected threshold and give 1, while a
// single one reaches just the suspicious threshold and gives 2.
const QVariantMap FORCE_INFECTED{{"force_infected", true}, {"infected_threshold", 2}, {"suspicious_threshold", 1}};
// A single failed answer is enough to reach this threshold. It has an effect because the switch is
// set as well; the row without the switch shows a failed answer leaving the verdict at 0.
const QVariantMap FORCE_FAILED{{"force_failed", true}, {"failure_threshold", 1}};

// The order in which the rules apply shows in the rows with a failed answer: beside Suspicious the
// forced failure gives way and the result is 2, beside Infected it wins and the result is 1001.
// Classing suspicious answers as "Infected" turns 2 into 1, whereas "Ignored" and the lower-case
// "infected" both end at 0, so a misspelt class makes suspicious answers count as clean.
INSTANTIATE_TEST_SUITE_P(
    Rules, ScanBlockVerdictIT,
    testing::Values(
        VerdictRow{"defaults keep one infected answer among clean ones",
                   {Verdict::Infected, Verdict::NoThreatDetected, Verdict::NoThreatDetected}, {}, 1, Verdict::Infected},
        VerdictRow{"one infected engine below the infected threshold is suspicious",
                   {Verdict::Infected, Verdict::NoThreatDetected}, FORCE_INFECTED, 2, Verdict::Suspicious},
        VerdictRow{"one infected engine below both thresholds is clean",
                   {Verdict::Infected, Verdict::NoThreatDetected},
                   {{"force_infected", true}, {"infected_threshold", 2}, {"suspicious_threshold", 2}}, 0,
                   Verdict::NoThreatDetected},
        VerdictRow{"two infected engines reach the infected threshold",
                   {Verdict::Infected, Verdict::Infected}, FORCE_INFECTED, 1, Verdict::Infected},
        VerdictRow{"a failed answer beside a clean one forces the failed verdict",
                   {Verdict::Failed, Verdict::NoThreatDetected}, FORCE_FAILED, 1001, Verdict::Failed},
        VerdictRow{"suspicious outranks the forced failure",
                   {Verdict::Failed, Verdict::Suspicious}, FORCE_FAILED, 2, Verdict::Suspicious},
        VerdictRow{"an infected answer does not stop the forced failure",
                   {Verdict::Failed, Verdict::Infected}, FORCE_FAILED, 1001, Verdict::Failed},
        VerdictRow{"a failed answer without the switch stays as it is",
                   {Verdict::Failed, Verdict::NoThreatDetected}, {}, 0, Verdict::NoThreatDetected},
        VerdictRow{"suspicious answers classed as infected",
                   {Verdict::Suspicious, Verdict::Suspicious},
                   {{"classify", true}, {"suspicious_class", "Infected"}}, 1, Verdict::Infected},
        VerdictRow{"suspicious answers classed as ignored",
                   {Verdict::Suspicious, Verdict::NoThreatDetected},
                   {{"classify", true}, {"suspicious_class", "Ignored"}}, 0, Verdict::NoThreatDetected},
        VerdictRow{"the class is compared exactly",
                   {Verdict::Suspicious}, {{"classify", true}, {"suspicious_class", "infected"}}, 0,
                   Verdict::NoThreatDetected}),
    testsupport::rowName<VerdictRow>);

TEST_F(ScanBlockIT, AnAnswerWithoutAnEngineNameTakesTheNameOfTheBooking)
{
    registerEngines({ALPHA});
    // The name is passed explicitly, so scanAnswer() does not fall back to Alpha's own. The
    // expected "Alpha" can then come only from the registered status, and it has to be filled in
    // before the list of engines that found a threat is built.
    answer(ALPHA, scanAnswer(ALPHA, Verdict::Infected, "Threat", QStringLiteral("")));
    EXPECT_TRUE(start());
    EXPECT_EQ(results().value(ALPHA.id).engineName, "Alpha");
    EXPECT_EQ(variable("_engines_found_threat"), "Alpha");
}

TEST_F(ScanBlockIT, TheFirstDescriptionBecomesTheThreatNameWhateverItsVerdict)
{
    registerEngines({ALPHA});
    // A clean verdict with a text. The text becomes the threat name, yet the count stays 0 and no
    // threat is reported, so a filled "_threat_name" alone does not mean that something was found.
    answer(ALPHA, Verdict::NoThreatDetected, "Scanned with heuristics");
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("_threat_name"), "Scanned with heuristics");
    EXPECT_EQ(variable("_threat_found_count").toLongLong(), 0);
    EXPECT_FALSE(context.m_variables.contains("threat_found"));
}

TEST_F(ScanBlockIT, ALaterScanBlockContinuesTheCountersOfTheEarlierOnes)
{
    registerEngines({ALPHA});
    answer(ALPHA, Verdict::Suspicious, "Odd");
    // State as left by an earlier scan block. One Suspicious answer is added: the total goes from
    // 4 to 5 and the suspicious or infected count from 1 to 2, while the failed count stays at 1.
    // The combined verdict stays Infected because that outranks Suspicious; the one kept without
    // infected answers rises from NoThreatDetected to Suspicious.
    variables.insert({{"_result.failed_count", 1},
                      {"_result.total_result_count", 4u},
                      {"_result.total_suspicious_or_infected_count", 1u},
                      {"_result.engine_found_threat", QStringList{"Earlier"}},
                      {"_result.scan_result", int(Verdict::Infected)},
                      {"_result.scan_result_without_infected", int(Verdict::NoThreatDetected)},
                      {"worst_total_suspicious_or_infected_count", 5u},
                      {"worst_data_id", "other"}});
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("_result.failed_count"), 1);
    EXPECT_EQ(variable("_result.total_result_count").toUInt(), 5u);
    EXPECT_EQ(variable("_result.total_suspicious_or_infected_count").toUInt(), 2u);
    // Alpha is not added: its Suspicious answer raises the counter but does not put the engine on
    // this list.
    EXPECT_EQ(variable("_result.engine_found_threat").toStringList(), QStringList{"Earlier"});
    EXPECT_EQ(variable("_result.scan_result"), int(Verdict::Infected));
    EXPECT_EQ(variable("_result.scan_result_without_infected"), int(Verdict::Suspicious));
    EXPECT_EQ(variable("_engines_found_threat"), "Earlier");
    EXPECT_EQ(variable("_total_result_count").toUInt(), 5u);
    // The request takes the verdict over all blocks, and currentAvVerdict that of this block
    // alone.
    EXPECT_EQ(cached()->verdict, Verdict::Infected);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::Suspicious);
    // Two answers are not worse than the five of the worst file so far.
    EXPECT_EQ(variable("worst_data_id"), "other");
}

TEST_F(ScanBlockIT, AWaitingNoticeComesWithAnAnswerOncePerTenMinutesOfWaiting)
{
    registerEngines({ALPHA, BETA, GAMMA, DELTA});
    for (const Engine& engine : {ALPHA, BETA, GAMMA, DELTA})
        answer(engine, Verdict::NoThreatDetected);
    // The clock stands still until the first answer is stored, then jumps as
    // each further one is.
    constexpr qint64 minute = 60000;
    // Indexed by the number of stored answers. At 25 minutes two periods of ten are over, so two
    // notices are due: one goes out with the first answer and one with the second, a second later.
    // At 29 minutes no further period is complete and the third answer brings none. At 30 minutes
    // the third period is, and the last answer brings the third notice.
    const QList<qint64> timeAfterAnswers{0, 25 * minute, 25 * minute + 1000, 29 * minute, 30 * minute};
    context.m_variables = variables;
    ScanBlock block(context);
    // The time depends on how many results are cached and not on the real clock, so the notices
    // come out the same however fast the answers arrive and whichever engine is first.
    tesk::core::ScanBlockTestAccess::setClock(block, [&] {
        qsizetype answered = 0;
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [&](tesk::core::CachedScanRequest& entry) {
            answered = entry.results.size();
        });
        // The base value drops out, since the notices give the time since the start: 1500000 is 25
        // minutes.
        return 1'000'000 + timeAfterAnswers.value(answered);
    });
    testsupport::LogCapture log;
    EXPECT_TRUE(block.start(OPTIONS));
    const QList<QString> notices = log.linesWithId(3797);
    ASSERT_EQ(notices.size(), 3);
    EXPECT_TRUE(notices[0].contains("Waiting for scan result from engines"));
    EXPECT_TRUE(notices[0].contains("elapsedTime='1500000'")) << notices[0].toStdString();
    EXPECT_TRUE(notices[1].contains("elapsedTime='1501000'")) << notices[1].toStdString();
    EXPECT_TRUE(notices[2].contains("elapsedTime='1800000'")) << notices[2].toStdString();
    // The engines still out, each followed by "|".
    const QRegularExpression threeLeft(QStringLiteral("engineIds='([a-z]+_#_linux\\|){3}'"));
    // Four engines were asked and one has answered, so exactly three ids remain between the
    // quotes. The pattern expects "#" where the ids have their digit. It does not name the
    // engines, because any of the four may have answered first.
    EXPECT_TRUE(threeLeft.match(notices[0]).hasMatch()) << notices[0].toStdString();
    EXPECT_TRUE(notices[2].contains("engineIds=''")) << notices[2].toStdString();
}

TEST_F(ScanBlockIT, AnAnswerAfterTheFileWasCancelledIsStoredAsCancelled)
{
    registerEngines({ALPHA, BETA});
    answer(ALPHA, Verdict::NoThreatDetected);
    answer(BETA, Verdict::NoThreatDetected);
    context.m_variables = variables;
    ScanBlock block(context);
    // The block reads its clock after storing each answer: the file is
    // cancelled there once the first answer is in.
    tesk::core::ScanBlockTestAccess::setClock(block, [&] {
        // Before the first answer there are no results and the hook does nothing, so both engines
        // are still asked. From the first stored answer on, it marks the request as cancelled, in
        // time for the second.
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [](tesk::core::CachedScanRequest& entry) {
            if (!entry.results.isEmpty())
                entry.request->verdict = Verdict::Cancelled;
        });
        // A clock that stands still: the hook is used for its side effect, and no waiting notice
        // falls due.
        return qint64(0);
    });
    EXPECT_TRUE(block.start(OPTIONS));
    QList<Verdict> verdicts;
    for (const ScanResult& result : results())
        verdicts.append(result.verdict);
    // Either engine may answer first, so the verdicts are compared sorted and without engine
    // names. The first answer keeps NoThreatDetected and the one stored after the cancellation
    // becomes Cancelled.
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(verdicts, (QList<Verdict>{Verdict::NoThreatDetected, Verdict::Cancelled}));
    EXPECT_EQ(variable("_result.scan_result"), int(Verdict::Cancelled));
    EXPECT_EQ(cached()->verdict, Verdict::Cancelled);
    EXPECT_EQ(variable("threat_found"), true);
}

TEST_F(ScanBlockIT, WithoutTheFileIdNothingIsAskedOrWritten)
{
    registerEngines({ALPHA});
    answer(ALPHA, Verdict::Infected);
    // The option has no value now and the block gives up before it touches the request. The
    // verdict stays InProgress, in contrast to a file for which no engine could be asked, which
    // ends as NotScanned.
    variables.remove("file_id");
    EXPECT_FALSE(start());
    EXPECT_TRUE(scannedEngines().isEmpty());
    EXPECT_TRUE(results().isEmpty());
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
    EXPECT_FALSE(context.m_variables.contains("_result.scan_result"));
}

// Installed engine packages in the real core update pool over a store of
// the test's own: Alpha and Beta are active, each also installed under
// another interface number; the others are not active.
class ScanBlockPackagesIT : public ScanBlockIT
{
protected:
    void SetUp() override
    {
        // Must come first: the scripted module, the engine status and the kernel that the pool is
        // built on are set up there.
        ScanBlockIT::SetUp();
        ASSERT_TRUE(updates.isValid());
        // Clears rows that an earlier run may have left, which would otherwise appear as further
        // installed packages.
        updatetest::clearStores(setup);
        audit.init(scripted->manager.get());
        using tesk::update::PackageState;
        // Each row checks one rule for the records of unavailable engines. Beta's second package,
        // Omega and Zeta are candidates. Alpha's second package is not, because Alpha already has
        // a result under the same name. The disabled package, the one of kind "dlp" and the one
        // for Windows get no record in any of the tests.
        const QList<updatetest::Row> rows{
            {1, ALPHA.id, "7.1", "alpha", PackageState::production, 100, "", ALPHA.name, "av"},
            {1, "alpha_2_linux", "8.0", "alpha2", PackageState::downloaded, 100, "", ALPHA.name, "av"},
            {1, BETA.id, "7.1", "beta", PackageState::production, 100, "", BETA.name, "av"},
            {1, "beta_2_linux", "8.0", "beta2", PackageState::downloaded, 100, "", BETA.name, "av"},
            {1, "omega_1_linux", "2.0", "omega", PackageState::downloaded, 100, "", "Omega", "av"},
            {1, "zeta_1_linux", "3.0", "zeta", PackageState::temporarily_failed, 100, "", "Zeta", "av"},
            {1, "off_1_linux", "1.0", "off", PackageState::disabled, 100, "", "Off", "av"},
            {1, "util_1_linux", "1.0", "util", PackageState::production, 100, "", "Util", "dlp"},
            {1, "wide_1_windows", "1.0", "wide", PackageState::production, 100, "", "Wide", "av"},
        };
        updatetest::insertRows(setup, updatetest::instanceIdOf(scripted->manager.get()), rows);
        for (const updatetest::Row& row : rows) {
            // Each row needs its folder with a file in it. They are created before the pool
            // starts, so that it finds every listed package on disk.
            const QString folder = updates.filePath(QStringLiteral("av/") + QLatin1String(row.folder));
            ASSERT_TRUE(QDir().mkpath(folder));
            updatetest::writeFile(folder + QStringLiteral("/file"), "x");
        }
        // The pool receives plain pointers to the audit log, the engine status and the kernel.
        // TearDown() therefore has to end it while these still exist.
        pool = std::make_unique<tesk::core::UpdatePool>(updates.path(), &audit, nullptr, &status, kernel.get(), false);
        pool->init(scripted->manager.get(), kernel.get());
        pool->start();
        // The pool works on a thread of its own. Going on before it has read the packages would
        // let a scan see an incomplete list.
        ASSERT_TRUE(pool->waitForInitialized());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        // Done after the pool is initialized and its broadcast is stopped, so that the scripted
        // engines are registered last. Beta gets no answer here: a test must exclude it, whitelist
        // it or hold it.
        registerEngines({ALPHA, BETA});
        answer(ALPHA, Verdict::NoThreatDetected);
        // The module's own engine turns active through the pool's engine events.
        variables.insert("excluded", QStringList{"sigav"});
    }

    void exclude(const QStringList& engines)
    {
        // Adds to the list instead of replacing it, because the entry from SetUp() that keeps the
        // module's own engine off the scan has to stay.
        variables.insert("excluded", variables.value("excluded").toStringList() + engines);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown() even after a fatal failure in SetUp(), and then the pool may
        // not exist yet.
        if (pool) {
            pool->requestInterruption();
            pool->quit();
            // The thread must have ended before the object is destroyed, and both must happen
            // before the stores it uses are cleared. The limit of a minute turns a hanging pool
            // into a failed check.
            EXPECT_TRUE(pool->wait(QDeadlineTimer(60000)));
            pool.reset();
        }
        updatetest::clearStores(setup);
        ScanBlockIT::TearDown();
    }

    // Every record of the cached request as "name|engine id|text", in order.
    QStringList records()
    {
        // Unlike results(), this keeps all records, including those with an empty engine id, in
        // the order they were stored. arg() with three strings replaces the places in one pass, so
        // a "%1" inside a description would stay as it is.
        QStringList lines;
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [&](tesk::core::CachedScanRequest& entry) {
            for (const ScanResult& result : std::as_const(entry.results))
                lines.append(QStringLiteral("%1|%2|%3").arg(result.engineName, result.engineId, result.scanDescription));
        });
        return lines;
    }

    QTemporaryDir updates;
    tesk::audit::AuditLog audit{true};
    std::unique_ptr<tesk::core::UpdatePool> pool;
};

// "excluded" is added to the list next to "Bet", and "unavailable" must be given sorted, because
// the test sorts the records before comparing.
struct PackageRow
{
    std::string name;
    QStringList excluded;
    QStringList unavailable;
};

class ScanBlockUnavailableIT : public ScanBlockPackagesIT, public testing::WithParamInterface<PackageRow>
{
};

TEST_P(ScanBlockUnavailableIT, InstalledEnginesThatAreNotActiveGetAnUnavailableRecord)
{
    const PackageRow& row = GetParam();
    // The pool is registered by the tests that want it and not by SetUp(); the block writes the
    // records of unavailable packages when it finds the pool here.
    services.add<tesk::core::UpdatePool>(pool.get());
    // Beta is off the scan by a prefix that names no package exactly.
    exclude(row.excluded + QStringList{"Bet"});
    EXPECT_TRUE(start());
    EXPECT_EQ(scannedEngines(), QStringList{ALPHA.id});
    QStringList lines = records();
    ASSERT_FALSE(lines.isEmpty());
    // Alpha's answer is stored before the package records. It is taken off first and the rest is
    // sorted, so the order among the package records does not matter.
    EXPECT_EQ(lines.takeFirst(), "Alpha|alpha_1_linux|");
    lines.sort();
    EXPECT_EQ(lines, row.unavailable);
    tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [&](tesk::core::CachedScanRequest& entry) {
        for (const ScanResult& result : std::as_const(entry.results)) {
            // The one scanned engine is left out. The others were not asked, so they carry "na"
            // where a result has its versions, though still the id of the request.
            if (result.engineName == ALPHA.name)
                continue;
            EXPECT_EQ(result.verdict, Verdict::NotScanned) << result.engineName.toStdString();
            EXPECT_EQ(result.engineVersion, "na");
            EXPECT_EQ(result.engineDbVersion, "na");
            EXPECT_EQ(result.requestId, requestId);
        }
    });
    // The records leave the verdict and the counters alone.
    EXPECT_EQ(cached()->verdict, Verdict::NoThreatDetected);
    EXPECT_EQ(variable("_result.total_result_count").toUInt(), 1u);
    EXPECT_EQ(variable("_result.scan_result"), 0);
}

// The engine id between the bars is empty, since the record stands for an engine by name and not
// for one of its packages. The state of the package is given in brackets.
const QString BETA_UNAVAILABLE = QStringLiteral("Beta||Unavailable (downloaded)");
const QString OMEGA_UNAVAILABLE = QStringLiteral("Omega||Unavailable (downloaded)");
const QString ZETA_UNAVAILABLE = QStringLiteral("Zeta||Unavailable (temporarily_failed)");

// Two comparisons work on the same list. The scan drops engines by prefix in any case, while a
// record is suppressed only by the exact name. So "Bet" keeps Beta off the scan and still leaves
// its record, and "Zeta" and "Beta" remove theirs, with Omega's remaining.
INSTANTIATE_TEST_SUITE_P(
    Packages, ScanBlockUnavailableIT,
    testing::Values(PackageRow{"nothing excluded", {}, {BETA_UNAVAILABLE, OMEGA_UNAVAILABLE, ZETA_UNAVAILABLE}},
                    PackageRow{"an entry equal to the name suppresses it", {"Zeta", "Beta"}, {OMEGA_UNAVAILABLE}},
                    PackageRow{"a prefix of the name does not", {"Zet", "Omeg"},
                               {BETA_UNAVAILABLE, OMEGA_UNAVAILABLE, ZETA_UNAVAILABLE}},
                    PackageRow{"the name is compared in its case", {"zeta", "OMEGA"},
                               {BETA_UNAVAILABLE, OMEGA_UNAVAILABLE, ZETA_UNAVAILABLE}}),
    testsupport::rowName<PackageRow>);

TEST_F(ScanBlockPackagesIT, AnEngineThatTimedOutGetsNoUnavailableRecordBesideIt)
{
    services.add<tesk::core::UpdatePool>(pool.get());
    // Beta is asked and never answers: its record stands for its other package too.
    hold(BETA);
    // 30 ms, which ends the wait for Beta.
    variables.insert("global_timeout", 0.0005);
    // Both are excluded by their exact names, so the one package left that could add a record is
    // Beta's second. That it adds none shows that the timed-out record already stands for the
    // name.
    exclude({"Omega", "Zeta"});
    EXPECT_TRUE(start());
    EXPECT_EQ(records(), (QStringList{"Alpha|alpha_1_linux|", "Beta|beta_1_linux|Timed Out"}));
}

TEST_F(ScanBlockPackagesIT, WithoutAPoolTheScanWritesNoPackageRecord)
{
    // The pool is running but was not registered, so the block cannot find it. Beta is excluded
    // because it has no scripted answer. With the pool registered, the same setup would give
    // records for Beta, Omega and Zeta.
    exclude({"Bet"});
    EXPECT_TRUE(start());
    EXPECT_EQ(records(), QStringList{QStringLiteral("Alpha|alpha_1_linux|")});
    EXPECT_EQ(cached()->verdict, Verdict::NoThreatDetected);
}

TEST_F(ScanBlockPackagesIT, EveryEngineWhitelistedWritesNoPackageRecord)
{
    services.add<tesk::core::UpdatePool>(pool.get());
    // With all engines whitelisted there is no wait, and the package records are left out with it:
    // Omega and Zeta are missing although they are not excluded.
    skipForTheFile({"*"});
    EXPECT_TRUE(start());
    const QStringList lines = records();
    // Compares the number of whitelisted records with the number of all records, so a single
    // record of another kind fails the test. The check for Alpha that follows keeps an empty list
    // from passing.
    EXPECT_EQ(lines.filter("Whitelisted").size(), lines.size()) << lines.join(", ").toStdString();
    EXPECT_TRUE(lines.contains("Alpha|alpha_1_linux|Whitelisted"));
}

} // namespace scanblock_it
