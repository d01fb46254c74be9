#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "support/thrown.h"
#include "workflow/evaluationinfo.h"
#include "workflow/evaluationpool.h"
#include "workflow/evaluator.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using tesk::workflow::EvaluationInfo;
using tesk::workflow::EvaluationPool;

namespace {

EvaluationInfo evaluated(EvaluationPool& pool, const QString& expression, const QVariantMap& variables = {})
{
    EvaluationInfo info;
    info.expression = expression;
    info.variables = variables;
    pool.evaluate(&info);
    return info;
}

// Keeps its evaluator busy for about the given time.
QString busyFor(int milliseconds)
{
    return QStringLiteral("(function () { var t = Date.now(); while (Date.now() - t < %1) {} return true; })()")
        .arg(milliseconds);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 2) {
        if (done())
            return true;
        QThread::msleep(2);
    }
    return done();
}

class EvaluationPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { pool.init(); }
    void TearDown() override { pool.deinit(); }

    EvaluationPool pool{2};
};

struct TruthCase
{
    const char* expression;
    bool expected;
};

} // namespace

TEST_F(EvaluationPoolTest, ResultFollowsTheScriptTruthRules)
{
    const TruthCase cases[] = {
        {"'DB' == 'DB'", true},
        {"'' == 'DB'", false},
        {"'DB' == ''", false},
        {"1 + 1 === 2", true},
        {"0", false},
        {"NaN", false},
        {"''", false},
        {"null", false},
        {"undefined", false},
        {"({})", true},
        {"[]", true},
        {"'text'", true},
        // Declarations are allowed and stay inside the evaluation.
        {"var a = 2; let b = 3; a + b === 5", true},
    };
    for (const TruthCase& c : cases) {
        const EvaluationInfo info = evaluated(pool, QString::fromUtf8(c.expression));
        EXPECT_EQ(info.isOk, c.expected) << c.expression;
        EXPECT_TRUE(info.error.isEmpty()) << c.expression << ": " << info.error.toStdString();
    }
}

TEST_F(EvaluationPoolTest, ScriptErrorIsFalseWithTheError)
{
    const struct
    {
        const char* expression;
        const char* error;
    } cases[] = {
        {"'a' ==", "SyntaxError"},
        {"undefinedName == 1", "ReferenceError: undefinedName is not defined"},
        {"null.x", "TypeError"},
        {"throw 1", "1"},
        {"throw ''", "Script threw an exception"},
        {"throw new Error('boom')", "Error: boom"},
        // Assigning an undeclared name would create a global.
        {"leak = 1", "ReferenceError: leak is not defined"},
    };
    for (const auto& c : cases) {
        const EvaluationInfo info = evaluated(pool, QString::fromUtf8(c.expression));
        EXPECT_FALSE(info.isOk) << c.expression;
        EXPECT_TRUE(info.error.contains(QString::fromUtf8(c.error))) << c.expression << ": " << info.error.toStdString();
    }
}

TEST_F(EvaluationPoolTest, VariablesAreSeenByTheirEvaluationOnly)
{
    EvaluationPool single(1);
    single.init();
    const QVariantMap variables{{QStringLiteral("item"), QVariantMap{{QStringLiteral("k"), QStringLiteral("x")}}},
                                {QStringLiteral("count"), 3},
                                {QStringLiteral("names"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}};
    EXPECT_TRUE(evaluated(single, QStringLiteral("item.k === 'x' && count === 3 && names.length === 2"), variables).isOk);
    EXPECT_TRUE(evaluated(single, QStringLiteral("typeof item === 'undefined' && typeof count === 'undefined' && "
                                                 "typeof names === 'undefined'"))
                    .isOk);
    single.deinit();
}

TEST_F(EvaluationPoolTest, ScriptCannotLeaveGlobalsBehind)
{
    EvaluationPool single(1);
    single.init();
    const char* leaks[] = {
        "leak = 1",
        "var leak = 1; true",
        "let leak = 1; true",
        "function leak() {} true",
        "class leak {} true",
        "this.leak = 1",
        "Function('return this')().leak = 1",
        "Function('leak = 1')(); true",
        "(0, eval)('var leak = 1'); true",
        "Object.prototype.leak = 1",
        "Object.defineProperty(Function('return this')(), 'leak', {value: 1, writable: true, enumerable: true})",
        "Math.leak = 1",
        "Math = null",
        "JSON.stringify = null",
        "String.prototype.trim = null",
        "Function('delete this.Math')(); true",
    };
    for (const char* leak : leaks) {
        evaluated(single, QString::fromUtf8(leak));
        const EvaluationInfo after = evaluated(
            single, QStringLiteral("typeof leak === 'undefined' && typeof Math.abs === 'function' && Math.leak === "
                                   "undefined && typeof JSON.stringify === 'function' && ' a '.trim() === 'a'"));
        EXPECT_TRUE(after.isOk) << leak << " left something: " << after.error.toStdString();
    }
    single.deinit();
}

TEST_F(EvaluationPoolTest, GlobalThatCannotBeRemovedRebuildsTheEngine)
{
    testsupport::LogCapture capture;
    EvaluationPool single(1);
    single.init();
    evaluated(single, QStringLiteral("Object.defineProperty(Function('return this')(), 'stuck', "
                                     "{value: 1, configurable: false}); true"));
    EXPECT_TRUE(evaluated(single, QStringLiteral("typeof stuck === 'undefined'")).isOk);
    EXPECT_TRUE(evaluated(single, QStringLiteral("'still' + ' works' === 'still works'")).isOk);
    single.deinit();
    const QList<QString> lines = capture.linesWithId(94);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("names='stuck'"))) << lines.first().toStdString();
}

TEST_F(EvaluationPoolTest, IdlePoolUsesTheFirstEvaluatorAndBusyOneIsPassedOver)
{
    const auto& evaluators = pool.evaluators();
    ASSERT_EQ(evaluators.size(), 2u);
    const int firstBefore = evaluators[0]->getEvaluationCount();
    const int secondBefore = evaluators[1]->getEvaluationCount();
    EXPECT_TRUE(evaluated(pool, QStringLiteral("true")).isOk);
    EXPECT_TRUE(evaluated(pool, QStringLiteral("true")).isOk);
    EXPECT_EQ(evaluators[0]->getEvaluationCount(), firstBefore + 2);
    EXPECT_EQ(evaluators[1]->getEvaluationCount(), secondBefore);

    std::atomic<bool> slowResult{false};
    std::thread slow([&] { slowResult = evaluated(pool, busyFor(400)).isOk; });
    ASSERT_TRUE(waitUntil([&] { return evaluators[0]->getPending() == 1; }));
    EXPECT_TRUE(evaluated(pool, QStringLiteral("true")).isOk);
    EXPECT_EQ(evaluators[1]->getEvaluationCount(), secondBefore + 1);
    EXPECT_EQ(evaluators[0]->getPending(), 1);
    slow.join();
    EXPECT_TRUE(slowResult);
    EXPECT_EQ(evaluators[0]->getPending(), 0);
}

TEST_F(EvaluationPoolTest, GarbageIsCollectedEveryFiveHundredEvaluations)
{
    EvaluationPool single(1);
    single.init();
    for (int i = 0; i < 499; ++i)
        evaluated(single, QStringLiteral("[1, 2, 3].map(function (x) { return x * 2; }).length === 3"));
    EXPECT_EQ(single.evaluators()[0]->getEvaluationCount(), 499);
    evaluated(single, QStringLiteral("true"));
    EXPECT_EQ(single.evaluators()[0]->getEvaluationCount(), 0);
    evaluated(single, QStringLiteral("true"));
    EXPECT_EQ(single.evaluators()[0]->getEvaluationCount(), 1);
    single.deinit();
}

TEST(EvaluationPoolStateTest, EvaluateOutsideInitAndDeinitThrowsInsteadOfHanging)
{
    const QString notRunning = QStringLiteral(
        "Script evaluator is not running: evaluate was called before init or after deinit of the evaluation pool");
    EvaluationPool pool(2);
    EvaluationInfo info;
    info.expression = QStringLiteral("true");
    EXPECT_EQ(testsupport::thrownMessage([&] { pool.evaluate(&info); }, 0), notRunning);

    pool.init();
    pool.evaluate(&info);
    EXPECT_TRUE(info.isOk);
    pool.deinit();
    info.isOk = false;
    EXPECT_EQ(testsupport::thrownMessage([&] { pool.evaluate(&info); }, 0), notRunning);
    EXPECT_FALSE(info.isOk);
    for (const auto& evaluator : pool.evaluators())
        EXPECT_EQ(evaluator->getPending(), 0);

    // A pool can be started again after it was stopped.
    pool.init();
    pool.evaluate(&info);
    EXPECT_TRUE(info.isOk);
    pool.deinit();
}

TEST(EvaluationPoolStateTest, PoolWithoutEvaluatorsThrows)
{
    for (const int count : {0, -1}) {
        EvaluationPool pool(count);
        EXPECT_TRUE(pool.evaluators().empty());
        pool.init();
        EvaluationInfo info;
        info.expression = QStringLiteral("true");
        EXPECT_EQ(testsupport::thrownMessage([&] { pool.evaluate(&info); }, 0),
                  QStringLiteral("Script evaluation pool has no evaluators"));
        pool.deinit();
    }
}

TEST(EvaluationPoolStateTest, DeinitLetsEvaluationsUnderWayFinish)
{
    EvaluationPool pool(1);
    pool.init();
    std::atomic<bool> finished{false};
    std::atomic<bool> result{false};
    std::thread caller([&] {
        EvaluationInfo info;
        info.expression = busyFor(300);
        pool.evaluate(&info);
        result = info.isOk;
        finished = true;
    });
    ASSERT_TRUE(waitUntil([&] { return pool.evaluators()[0]->getPending() == 1; }));
    pool.deinit();
    caller.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(result);
}

TEST(EvaluationPoolStateTest, DestroyingARunningPoolDoesNotHang)
{
    auto pool = std::make_unique<EvaluationPool>(2);
    pool->init();
    EvaluationInfo info;
    info.expression = QStringLiteral("true");
    pool->evaluate(&info);
    pool.reset();
    EXPECT_TRUE(info.isOk);
}

TEST(EvaluationPoolStateTest, ManyThreadsEachGetTheirOwnAnswer)
{
    EvaluationPool pool(4);
    pool.init();
    constexpr int threads = 6;
    constexpr int rounds = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                EvaluationInfo info;
                info.expression = QStringLiteral("mine === %1 && typeof leak === 'undefined'").arg(t * 1000 + i);
                info.variables = {{QStringLiteral("mine"), t * 1000 + i}};
                pool.evaluate(&info);
                if (!info.isOk)
                    ++wrong;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    pool.deinit();
    EXPECT_EQ(wrong.load(), 0);
}
