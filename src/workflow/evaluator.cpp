#include "workflow/evaluator.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "workflow/evaluationtimeout.h"
#include "workflow/logcategory.h"
#include "workflow/sideeffects.h"

#include <QtQml/QJSEngine>
#include <QtQml/QJSValue>

#include <algorithm>
#include <thread>
#include <utility>

namespace tesk::workflow {

// Interrupts the engine of an evaluation that runs past its deadline, from a
// thread of its own. Armed and disarmed by the evaluator's thread around each
// evaluation; an engine is never deleted while armed.
class EvaluationWatchdog
{
public:
    using Clock = std::chrono::steady_clock;

    EvaluationWatchdog()
        : m_thread([this] { watch(); })
    {
    }

    ~EvaluationWatchdog()
    {
        {
            std::lock_guard locker(m_lock);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    EvaluationWatchdog(const EvaluationWatchdog&) = delete;
    EvaluationWatchdog& operator=(const EvaluationWatchdog&) = delete;

    // Until disarm(), the engine is interrupted once the deadline has passed.
    void arm(QJSEngine* engine, Clock::time_point deadline)
    {
        bool wake;
        {
            std::lock_guard locker(m_lock);
            m_engine = engine;
            m_deadline = deadline;
            m_fired = false;
            // A watch that ends no later than this deadline looks again then;
            // waking it for every evaluation would cost two thread switches.
            wake = !m_watchingUntil || *m_watchingUntil > deadline;
        }
        if (wake)
            m_changed.notify_all();
    }

    // Whether the engine had to be interrupted; it then stays interrupted.
    bool disarm()
    {
        std::lock_guard locker(m_lock);
        m_engine = nullptr;
        return m_fired;
    }

private:
    void watch()
    {
        std::unique_lock locker(m_lock);
        while (!m_quit) {
            if (m_engine && !m_fired && Clock::now() >= m_deadline) {
                // Thread-safe: it only sets a flag that the running script checks.
                m_engine->setInterrupted(true);
                m_fired = true;
            }
            if (!m_engine || m_fired) {
                m_watchingUntil.reset();
                m_changed.wait(locker);
            } else {
                m_watchingUntil = m_deadline;
                m_changed.wait_until(locker, m_deadline);
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    QJSEngine* m_engine = nullptr;
    Clock::time_point m_deadline;
    std::optional<Clock::time_point> m_watchingUntil;
    bool m_fired = false;
    bool m_quit = false;
    // Last, so that it starts once the members above exist.
    std::thread m_thread;
};

namespace {

constexpr int garbageCollectionInterval = 500;

// Run once per engine. Removes the legacy RegExp statics ("$1", "lastMatch",
// ...): they would tell an evaluation what the last match of an earlier one
// found, and without them the RegExp methods leave nothing behind. Returns
// the function that compiles a body with its parameters and applies it to
// the values, and what that function returns when the body does not
// compile. Compiling and calling inside the engine is what keeps it fast:
// handing a new function to C++ costs ten times as much. The functions
// compiled are kept by their text (up to a bound), as parsing costs more
// than running: nothing an expression that changes nothing can reach holds
// them, and a call starts afresh.
const char* const engineSetUp = R"((function (Function, Map) {
    for (const name of Object.getOwnPropertyNames(RegExp)) {
        if (name !== 'length' && name !== 'name' && name !== 'prototype')
            delete RegExp[name];
    }
    const notAnExpression = Symbol();
    const compiledFunctions = new Map();
    const runExpression = function (parameters, body, values) {
        const key = parameters + '\n' + body;
        let compiled = compiledFunctions.get(key);
        if (compiled === undefined) {
            try {
                compiled = Function(parameters, body);
            } catch (error) {
                return notAnExpression;
            }
            if (compiledFunctions.size >= 1000)
                compiledFunctions.clear();
            compiledFunctions.set(key, compiled);
        }
        return compiled.apply(undefined, values);
    };
    return [runExpression, notAnExpression];
})(Function, Map))";

} // namespace

Evaluator::Evaluator()
    : QObject(nullptr)
    , m_watchdog(std::make_unique<EvaluationWatchdog>())
{
    qRegisterMetaType<EvaluationInfo*>();
    moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, this, &Evaluator::ready_slot, Qt::QueuedConnection);
    connect(&m_thread, &QThread::finished, this, &Evaluator::finished_slot, Qt::DirectConnection);
    connect(this, &Evaluator::evaluate_signal, this, &Evaluator::evaluate_slot, Qt::BlockingQueuedConnection);
}

Evaluator::~Evaluator()
{
    stop();
    m_thread.wait();
}

void Evaluator::start()
{
    {
        std::lock_guard locker(m_stateLock);
        if (m_accepting)
            return;
    }
    // A stopped thread may still be on its way out; start() would then do nothing.
    m_thread.wait();
    {
        std::lock_guard locker(m_stateLock);
        m_accepting = true;
        m_stopDeadline.reset();
    }
    m_thread.start(QThread::InheritPriority);
}

void Evaluator::stop()
{
    {
        std::unique_lock locker(m_stateLock);
        m_accepting = false;
        const std::chrono::milliseconds limit(getEvaluationTimeout());
        if (!m_stopDeadline)
            m_stopDeadline = std::chrono::steady_clock::now() + limit;
        // A hand-in still queued when the loop quits would never be answered.
        if (!m_idle.wait_until(locker, *m_stopDeadline + limit, [this] { return m_inFlight == 0; })
            && !m_stuck.exchange(true)) {
            TESK_LOG(Log::ERROR, 90, logCategory(),
                     QStringLiteral("Could not stop script evaluator: its script cannot be interrupted"));
        }
    }
    m_thread.requestInterruption();
    m_thread.quit();
}

void Evaluator::evaluate(EvaluationInfo* info)
{
    ++m_pending;
    {
        std::lock_guard locker(m_stateLock);
        if (!m_accepting) {
            --m_pending;
            throw Exception(QStringLiteral("Script evaluator is not running: evaluate was called before init or "
                                           "after deinit of the evaluation pool"),
                            0);
        }
        ++m_inFlight;
    }
    Q_EMIT evaluate_signal(info);
    {
        std::lock_guard locker(m_stateLock);
        --m_inFlight;
    }
    m_idle.notify_all();
    --m_pending;
}

void Evaluator::evaluate_slot(EvaluationInfo* info)
{
    using Clock = EvaluationWatchdog::Clock;
    QString expression;
    QVariantMap variables;
    const Clock::time_point started = Clock::now();
    Clock::time_point deadline = started + std::chrono::milliseconds(getEvaluationTimeout());
    {
        std::lock_guard locker(m_stateLock);
        expression = info->expression;
        variables = info->variables;
        if (m_stopDeadline)
            deadline = std::min(deadline, *m_stopDeadline);
    }
    if (!m_engine)
        createEngine();

    // An expression that can change nothing runs as a function of the
    // variables on the engine as it is; any other gets them as globals on an
    // engine thrown away afterwards. Variables are never deleted from a global
    // object that stays: Qt's engine loses global properties once many have
    // been added and deleted again.
    const std::optional<FunctionForm> form = functionForm(expression);
    bool keepEngine = form && std::all_of(variables.keyBegin(), variables.keyEnd(), isParameterName);
    QJSValue result;
    QStringList stackTrace;
    m_watchdog->arm(m_engine.get(), deadline);
    if (keepEngine) {
        QJSValue values = m_engine->newArray(uint(variables.size()));
        quint32 index = 0;
        for (const QVariant& value : std::as_const(variables))
            values.setProperty(index++, m_engine->toScriptValue(value));
        const QString body = form->declarations % QLatin1String("return (") % form->expression % QLatin1String("\n);");
        result = m_runExpression->call({QJSValue(variables.keys().join(QLatin1Char(','))), QJSValue(body), values});
        // Not one expression after all (statements, a label), or declarations
        // that clash with the variables: run as a script.
        if (result.strictlyEquals(*m_notAnExpression))
            keepEngine = false;
    }
    if (!keepEngine) {
        QJSValue global = m_engine->globalObject();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            global.setProperty(it.key(), m_engine->toScriptValue(it.value()));
        result = m_engine->evaluate(expression, QString(), 1, &stackTrace);
    }
    const bool timedOut = m_watchdog->disarm();

    QString error;
    if (timedOut) {
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started);
        error = QStringLiteral("Error: Script did not finish within %1 ms").arg(limit.count());
    } else if (result.isError() || !stackTrace.isEmpty()) {
        // A thrown error comes back as the result; so does any thrown value,
        // which only the stack trace tells apart.
        error = result.toString();
        if (error.isEmpty())
            error = QStringLiteral("Script threw an exception");
    }
    const bool isOk = error.isEmpty() && result.toBool();

    if (!keepEngine || timedOut) {
        deleteEngine();
        createEngine();
    }

    if (m_evaluationCount.fetch_add(1) + 1 >= garbageCollectionInterval) {
        m_engine->collectGarbage();
        m_evaluationCount.store(0);
    }

    std::lock_guard locker(m_stateLock);
    info->isOk = isOk;
    info->error = error;
}

void Evaluator::ready_slot()
{
    if (!m_engine)
        createEngine();
}

void Evaluator::finished_slot()
{
    if (!m_engine)
        return;
    m_engine->collectGarbage();
    deleteEngine();
}

void Evaluator::createEngine()
{
    m_engine = std::make_unique<QJSEngine>();
    const QJSValue helpers = m_engine->evaluate(QString::fromLatin1(engineSetUp));
    m_runExpression = std::make_unique<QJSValue>(helpers.property(0));
    m_notAnExpression = std::make_unique<QJSValue>(helpers.property(1));
}

void Evaluator::deleteEngine()
{
    m_runExpression.reset();
    m_notAnExpression.reset();
    m_engine.reset();
}

} // namespace tesk::workflow
