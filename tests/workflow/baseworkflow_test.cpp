#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/thrown.h"
#include "workflow/baseworkflow.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowcontext.h"
#include "workflowtestsupport.h"

#include <QtCore/QReadWriteLock>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using tesk::workflow::BaseWorkflow;
using tesk::workflow::EvaluationPool;
using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowConfigurationLoader;
using tesk::workflow::WorkflowContext;
using workflowtest::json;

namespace {

// Counts its visits in "visits"; on the fifth asks its thread to stop.
class LoopBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit LoopBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Loop"); }
    bool run() override
    {
        const int visits = m_context.m_variables.value(QStringLiteral("visits")).toInt() + 1;
        m_context.insert(QStringLiteral("visits"), visits);
        if (visits == 5)
            QThread::currentThread()->requestInterruption();
        return true;
    }
};

class BaseWorkflowTest : public workflowtest::RunFixture
{
protected:
    BaseWorkflowTest()
    {
        registry.addBlock<workflowtest::PassBlock>();
        registry.addBlock<workflowtest::ThrowingBlock>();
        registry.addBlock<LoopBlock>();
    }

    // Runs the inline definition on the fixture's context.
    void run(const char* definition) { RunFixture::run(json(definition).toVariantMap()); }

    // Whether the single expression holds with these variables, by a run.
    bool holds(const QString& expression, const QVariantMap& variables)
    {
        WorkflowContext local(context);
        local.insert(variables);
        const QVariantMap definition{
            {QStringLiteral("triggers"), QVariantMap()},
            {QStringLiteral("blocks"),
             QVariantMap{{QStringLiteral("start"),
                          QVariantMap{{QStringLiteral("type"), QStringLiteral("Pass")},
                                      {QStringLiteral("transition"), QVariantMap{{expression, QStringLiteral("yes")}}}}},
                         {QStringLiteral("yes"),
                          QVariantMap{{QStringLiteral("type"), QStringLiteral("Record")},
                                      {QStringLiteral("options"), QVariantMap{{QStringLiteral("mark"), QStringLiteral("yes")}}},
                                      {QStringLiteral("transition"), QVariantMap()}}}}},
        };
        BaseWorkflow workflow(definition, local);
        workflow.run();
        return local.m_variables.value(QStringLiteral("trail")).toStringList() == QStringList{QStringLiteral("yes")};
    }

    QVariant result() const { return context.m_variables.value(QStringLiteral("workflow.result")); }
};

} // namespace

TEST_F(BaseWorkflowTest, SuccessWithoutHoldingExpressionAndEmptyDefaultEndsTrue)
{
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "Record", "options": {"mark": "s"}, "transition": {"false": "other", "default": ""}},
        "other": {"type": "Record", "options": {"mark": "o"}, "transition": {}}}})");
    EXPECT_EQ(trail(), QStringList{QStringLiteral("s")});
    EXPECT_EQ(result(), QVariant(true));
}

TEST_F(BaseWorkflowTest, FailureTakesTheErrorTargetWithoutEvaluating)
{
    testsupport::LogCapture capture;
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "Record", "options": {"mark": "s", "result": false},
                  "transition": {"true": "other", "default": "other", "error": ""}},
        "other": {"type": "Record", "options": {"mark": "o"}, "transition": {}}}})");
    EXPECT_EQ(trail(), QStringList{QStringLiteral("s")});
    EXPECT_EQ(result(), QVariant(false));
    EXPECT_EQ(capture.countId(96), 0);
}

TEST_F(BaseWorkflowTest, ErrorTargetContinuesTheRun)
{
    run(R"({"triggers": {}, "blocks": {
        "start": {"type": "Record", "options": {"mark": "s", "result": false},
                  "transition": {"default": "ok", "error": "handler"}},
        "ok": {"type": "Record", "options": {"mark": "ok"}, "transition": {}},
        "handler": {"type": "Record", "options": {"mark": "handler"}, "transition": {}}}})");
    EXPECT_EQ(trail(), (QStringList{QStringLiteral("s"), QStringLiteral("handler")}));
    EXPECT_EQ(result(), QVariant(true));
}

TEST_F(BaseWorkflowTest, ExpressionsAreTriedInTextOrderAndFirstHoldingWins)
{
    // With errorMessage DB two expressions hold: "%errorMessage% == 'DB'"
    // sorts before "%errorMessage%.length === 2" (a space before a dot),
    // although it is written after it.
    const char* definition = R"({"triggers": {}, "blocks": {
        "start": {"type": "Pass", "transition": {
            "%errorMessage%.length === 2": "two", "%errorMessage% == 'DB'": "db", "%errorMessage% == ''": "empty",
            "default": "fallback"}},
        "two": {"type": "Record", "options": {"mark": "two"}, "transition": {}},
        "db": {"type": "Record", "options": {"mark": "db"}, "transition": {}},
        "empty": {"type": "Record", "options": {"mark": "empty"}, "transition": {}},
        "fallback": {"type": "Record", "options": {"mark": "fallback"}, "transition": {}}}})";

    testsupport::LogCapture capture;
    context.insert(QStringLiteral("errorMessage"), QStringLiteral("DB"));
    run(definition);
    EXPECT_EQ(trail(), QStringList{QStringLiteral("db")});
    const QList<QString> evaluatedLines = capture.linesWithId(96);
    ASSERT_EQ(evaluatedLines.size(), 2);
    EXPECT_TRUE(evaluatedLines[0].contains(QStringLiteral("originalExpression='%errorMessage% == ''")));
    EXPECT_TRUE(evaluatedLines[0].contains(QStringLiteral("isOk='false'")));
    EXPECT_TRUE(evaluatedLines[1].contains(QStringLiteral("expression=''DB' == 'DB''")));
    EXPECT_TRUE(evaluatedLines[1].contains(QStringLiteral("isOk='true'")));
    EXPECT_TRUE(evaluatedLines[1].contains(QStringLiteral("transitionId='db'")));

    context.m_variables.clear();
    run(definition);
    EXPECT_EQ(trail(), QStringList{QStringLiteral("empty")});

    context.m_variables.clear();
    context.insert(QStringLiteral("errorMessage"), QStringLiteral("404"));
    run(definition);
    EXPECT_EQ(trail(), QStringList{QStringLiteral("fallback")});
}

TEST_F(BaseWorkflowTest, PlaceholdersFollowTheTypeOfTheirValue)
{
    const struct
    {
        const char* expression;
        QVariant value;
    } cases[] = {
        {"%v% === true", true},
        {"%v% === false", false},
        {"%v% === 42", 42},
        {"%v% === -7", qint64(-7)},
        {"%v% === 4000000000", quint64(4000000000u)},
        {"%v% === 1.5", 1.5},
        {"%v% === 'text'", QStringLiteral("text")},
        {"%v% === ''", QString()},
        {"%v%.k === 'x'", QVariantMap{{QStringLiteral("k"), QStringLiteral("x")}}},
        {"%v%.length === 2 && %v%[1] === 'b'", QVariantList{QStringLiteral("a"), QStringLiteral("b")}},
        {"%v% === ''", QVariant()},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(holds(QString::fromUtf8(c.expression), {{QStringLiteral("v"), c.value}})) << c.expression;

    EXPECT_TRUE(holds(QStringLiteral("%absent% === ''"), {}));
    EXPECT_TRUE(holds(QStringLiteral("typeof %a.b% === 'object' && a_b.k === 1"),
                      {{QStringLiteral("a.b"), QVariantMap{{QStringLiteral("k"), 1}}}}));
    // Not a placeholder: the hyphen is no word character.
    EXPECT_TRUE(holds(QStringLiteral("'%a-b%'.length === 5"), {{QStringLiteral("a-b"), QStringLiteral("xx")}}));
    EXPECT_TRUE(holds(QStringLiteral("%v% + %v% === 'abab'"), {{QStringLiteral("v"), QStringLiteral("ab")}}));
}

TEST_F(BaseWorkflowTest, TextValueIsOneStringLiteralWhateverItHolds)
{
    const struct
    {
        const char* name;
        QString text;
        // The same text written by hand as a script literal.
        const char* literal;
    } rows[] = {
        {"quote", QStringLiteral("x' || 'y"), "'x\\' || \\'y'"},
        {"backslash", QStringLiteral("a\\b\\"), "'a\\\\b\\\\'"},
        {"lineFeed", QStringLiteral("a\nb"), "'a\\nb'"},
        {"carriageReturn", QStringLiteral("a\rb"), "'a\\rb'"},
        {"lineSeparator", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), "'a\\u2028b'"},
        {"paragraphSeparator", QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b"), "'a\\u2029b'"},
        {"quoteThenBackslash", QStringLiteral("'\\"), "'\\'\\\\'"},
        {"closingCode", QStringLiteral("'); leak = 1; ('"), "'\\'); leak = 1; (\\''"},
    };
    for (const auto& row : rows) {
        const QVariantMap variables{{QString::fromUtf8(row.name), row.text}};
        EXPECT_TRUE(holds(QStringLiteral("%%1% === %2").arg(QString::fromUtf8(row.name), QString::fromUtf8(row.literal)),
                          variables))
            << row.name;
        EXPECT_TRUE(holds(QStringLiteral("%%1%.length === %2").arg(QString::fromUtf8(row.name)).arg(row.text.size()),
                          variables))
            << row.name;
    }
    EXPECT_FALSE(holds(QStringLiteral("%name% == 'x'"), {{QStringLiteral("name"), QStringLiteral("x' || 'y")}}));
}

TEST_F(BaseWorkflowTest, SubstitutedTextIsNeverScannedAgain)
{
    const QVariantMap variables{{QStringLiteral("a"), QStringLiteral("%b%")}, {QStringLiteral("b"), QStringLiteral("+x+")}};
    EXPECT_TRUE(holds(QStringLiteral("%a% === '%' + 'b%'"), variables));
    EXPECT_TRUE(holds(QStringLiteral("%a% + %b% === '%' + 'b%+x+'"), variables));
    EXPECT_FALSE(holds(QStringLiteral("%a% === '+x+'"), variables));
    // The value's placeholder text stays even when that variable is a number.
    EXPECT_TRUE(holds(QStringLiteral("%a%.indexOf('%' + 'b%') === 0 && %b% === 5"),
                      {{QStringLiteral("a"), QStringLiteral("%b%")}, {QStringLiteral("b"), 5}}));
}

TEST_F(BaseWorkflowTest, ScriptErrorOrTimeOutIsFalseAndLogged)
{
    const workflowtest::ScopedEvaluationTimeout timeout(200);
    const struct
    {
        const char* expression;
        const char* error;
    } cases[] = {
        {"undefinedName.x", "error='ReferenceError: undefinedName is not defined'"},
        {"(function () { while (true) {} })()", "error='Error: Script did not finish within 200 ms'"},
    };
    // The expressions hold no quote, so they go into the JSON text as they are.
    const QString definition = QStringLiteral(R"({"triggers": {}, "blocks": {
        "start": {"type": "Pass", "transition": {"%1": "wrong", "default": "right"}},
        "wrong": {"type": "Record", "options": {"mark": "wrong"}, "transition": {}},
        "right": {"type": "Record", "options": {"mark": "right"}, "transition": {}}}})");
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        context.m_variables.clear();
        run(definition.arg(QString::fromUtf8(c.expression)).toUtf8().constData());
        EXPECT_EQ(trail(), QStringList{QStringLiteral("right")}) << c.expression;
        const QList<QString> lines = capture.linesWithId(93);
        ASSERT_EQ(lines.size(), 1) << c.expression;
        EXPECT_TRUE(lines.first().contains(QStringLiteral("Transition expression failed")));
        EXPECT_TRUE(lines.first().contains(QString::fromUtf8(c.error))) << lines.first().toStdString();
    }
}

TEST_F(BaseWorkflowTest, EvaluatedExpressionLineMasksSecrets)
{
    testsupport::LogCapture capture;
    context.insert(QStringLiteral("rest.header.cookie"), QStringLiteral("session_id_q=COOKIESECRET"));
    context.insert(QStringLiteral("rest.header.apikey"), QStringLiteral("APIKEYSECRET"));
    context.insert(QStringLiteral("password"), QStringLiteral("PASSWORDSECRET"));
    context.insert(QStringLiteral("pin_code"), 918273);
    context.insert(QStringLiteral("user"), QVariantMap{{QStringLiteral("name"), QStringLiteral("ann")},
                                                       {QStringLiteral("Password"), QStringLiteral("NESTEDSECRET")},
                                                       {QStringLiteral("keys"), QVariantList{QVariantMap{
                                                                                    {QStringLiteral("api_key"), QStringLiteral("LISTSECRET")}}}}});
    context.insert(QStringLiteral("rest.header.authorization"), QVariantMap{{QStringLiteral("token"), QStringLiteral("MAPSECRET")}});
    run(R"json({"triggers": {}, "blocks": {
        "start": {"type": "Pass", "transition": {
            "%rest.header.cookie% !== '' && %rest.header.apikey% !== '' && %password% !== '' && %pin_code% > 0 && %user%.name === 'ann' && %rest.header.authorization%.token !== ''": "next",
            "%password%.missing()": "never"}},
        "next": {"type": "Record", "options": {"mark": "next"}, "transition": {}}}})json");
    EXPECT_EQ(trail(), QStringList{QStringLiteral("next")});

    QList<QString> lines = capture.linesWithId(96);
    lines.append(capture.linesWithId(93));
    ASSERT_EQ(lines.size(), 3);
    for (const QString& line : lines) {
        for (const char* secret : {"COOKIESECRET", "APIKEYSECRET", "PASSWORDSECRET", "918273", "NESTEDSECRET",
                                   "LISTSECRET", "MAPSECRET"})
            EXPECT_FALSE(line.contains(QString::fromUtf8(secret))) << secret << " in " << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("***"))) << line.toStdString();
    }
    // Values that are no secrets stay readable.
    EXPECT_TRUE(lines[1].contains(QStringLiteral("\"ann\""))) << lines[1].toStdString();
}

// Without the evaluation record (DEBUG) a run does not build the logged
// forms; a failure builds them for its warning, masked all the same.
TEST_F(BaseWorkflowTest, FailedExpressionLineIsMaskedWhenEvaluationsAreNotLogged)
{
    testsupport::LogCapture capture(Log::WARNING);
    context.insert(QStringLiteral("password"), QStringLiteral("PASSWORDSECRET"));
    context.insert(QStringLiteral("user"), QStringLiteral("ann"));
    run(R"json({"triggers": {}, "blocks": {
        "start": {"type": "Pass", "transition": {"%user% === 'ann' && %password%.missing()": "never",
                                                 "default": "next"}},
        "next": {"type": "Record", "options": {"mark": "next"}, "transition": {}}}})json");
    EXPECT_EQ(trail(), QStringList{QStringLiteral("next")});
    EXPECT_TRUE(capture.linesWithId(96).isEmpty());
    const QList<QString> lines = capture.linesWithId(93);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines.first().contains(QStringLiteral("PASSWORDSECRET"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("'***'.missing()"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("'ann' === 'ann'"))) << lines.first().toStdString();
}

// An archive's candidate passwords and the one that opened it.
TEST_F(BaseWorkflowTest, EvaluatedExpressionLineMasksArchivePasswords)
{
    testsupport::LogCapture capture;
    context.insert(QStringLiteral("rest.header.archivepwd1"), QStringLiteral("HEADERSECRET"));
    context.insert(QStringLiteral("compress_password"), QStringLiteral("FOUNDSECRET"));
    run(R"json({"triggers": {}, "blocks": {
        "start": {"type": "Pass", "transition": {
            "%rest.header.archivepwd1% !== '' && %compress_password% !== ''": "next"}},
        "next": {"type": "Record", "options": {"mark": "next"}, "transition": {}}}})json");
    EXPECT_EQ(trail(), QStringList{QStringLiteral("next")});

    const QList<QString> lines = capture.linesWithId(96);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines[0].contains(QStringLiteral("HEADERSECRET"))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("FOUNDSECRET"))) << lines[0].toStdString();
    EXPECT_EQ(lines[0].count(QStringLiteral("***")), 2) << lines[0].toStdString();
}

TEST_F(BaseWorkflowTest, BlockReturningToItselfRunsUntilTheThreadIsAskedToStop)
{
    const QVariantMap definition = json(R"({"triggers": {}, "blocks": {
        "start": {"type": "Loop", "transition": {"default": "start"}}}})")
                                       .toVariantMap();
    std::unique_ptr<QThread> thread(QThread::create([&] {
        BaseWorkflow workflow(definition, context);
        workflow.run();
    }));
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("visits")), QVariant(5));
    EXPECT_EQ(result(), QVariant(true));
}

TEST_F(BaseWorkflowTest, UnknownTypeOrMissingTargetEndsTheRunAsFailure)
{
    const struct
    {
        const char* definition;
        quint64 logId;
        const char* logged;
        QStringList trail;
    } cases[] = {
        {R"({"triggers": {}, "blocks": {
            "start": {"type": "Record", "options": {"mark": "s"}, "transition": {"default": "next"}},
            "next": {"type": "NoSuchBlock", "transition": {}}}})",
         99, "name='NoSuchBlock'", {QStringLiteral("s")}},
        {R"({"triggers": {}, "blocks": {
            "start": {"type": "Record", "options": {"mark": "s"}, "transition": {"true": "gone"}}}})",
         98, "id='gone'", {QStringLiteral("s")}},
        {R"({"triggers": {}, "blocks": {
            "begin": {"type": "Record", "options": {"mark": "b"}, "transition": {}}}})",
         98, "id='start'", {}},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        context.m_variables.clear();
        EXPECT_NO_THROW(run(c.definition)) << c.definition;
        EXPECT_EQ(result(), QVariant(false)) << c.definition;
        EXPECT_EQ(trail(), c.trail) << c.definition;
        const QList<QString> lines = capture.linesWithId(c.logId);
        ASSERT_EQ(lines.size(), 1) << c.definition;
        EXPECT_TRUE(lines.first().contains(QString::fromUtf8(c.logged))) << lines.first().toStdString();
    }
}

TEST_F(BaseWorkflowTest, ExceptionEscapingTheLoopIsLoggedAndPassedOn)
{
    testsupport::LogCapture capture;
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  run(R"({"triggers": {}, "blocks": {"start": {"type": "Throwing", "transition": {}}}})");
              }),
              QStringLiteral("ThrowingBlock cannot be built"));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("workflow.result")));
    const QList<QString> lines = capture.linesWithId(89);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("error='ThrowingBlock cannot be built'")));
}

TEST_F(BaseWorkflowTest, ExpressionWithoutPoolThrows)
{
    context.m_services = nullptr;
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  run(R"({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {"true": ""}}}})");
              }),
              QStringLiteral("No script evaluation pool for the transition 'true' of workflow 'workflow'"));
    // Without expressions no pool is needed.
    run(R"({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {}}}})");
    EXPECT_EQ(result(), QVariant(true));
}

TEST_F(BaseWorkflowTest, RunLeavesTheFinishedConditionInTheContextAndWakesItsWaiters)
{
    // A read-write lock: Qt releases it inside the wait, where a mutex's
    // hand-over would be invisible to ThreadSanitizer.
    QReadWriteLock lock;
    std::atomic<bool> woken{false};
    std::atomic<bool> waiting{false};
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        lock.lockForWrite();
        waiting = true;
        woken = BaseWorkflow::wfFinishedWaitCondition.wait(&lock, 5000);
        lock.unlock();
    }));
    waiter->start();
    while (!waiting)
        QThread::msleep(1);
    // The waiter holds the lock until it waits.
    lock.lockForWrite();
    lock.unlock();
    run(R"({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {}}}})");
    ASSERT_TRUE(waiter->wait(10000));
    EXPECT_TRUE(woken);
    EXPECT_EQ(context.m_variables.value(QStringLiteral("_wf_finished_wait_condition")).value<QWaitCondition*>(),
              &BaseWorkflow::wfFinishedWaitCondition);
}

TEST_F(BaseWorkflowTest, EqualInlineDefinitionsShareOneConfiguration)
{
    const QVariantMap definition =
        json(R"json({"triggers": {"rest": {"method": "GET", "url": "/shared/(\\d+)"}}, "blocks": {"start": {"type": "Pass", "transition": {}}}})json")
            .toVariantMap();
    QVariantMap copy = definition;
    BaseWorkflow first(definition, context);
    BaseWorkflow second(copy, context);
    EXPECT_EQ(&first.getRegexp(), &second.getRegexp());
    EXPECT_EQ(first.getTriggers().url, QStringLiteral("/shared/(\\d+)"));
    EXPECT_EQ(&first.getContext(), &context);

    EXPECT_EQ(testsupport::thrownMessage([&] { BaseWorkflow broken(QVariantMap{{QStringLiteral("blocks"), QVariantMap()}}, context); }),
              QStringLiteral("Missing key in object; key='triggers'"));
}
