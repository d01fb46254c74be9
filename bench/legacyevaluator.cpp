#include "legacyevaluator.h"

#include "common/foundation/exception.h"
#include "workflow/scriptliteral.h"

#include <QtQml/QJSEngine>
#include <QtQml/QJSValue>

namespace legacy {

using tesk::Exception;
using tesk::workflow::scriptStringLiteral;

namespace {

// Run once per engine: the global bindings the engine starts with become
// read-only and the objects they hold are frozen, so that a script can
// neither replace nor extend them for the evaluations after it. Returns the
// global names.
const char* const engineHardening = R"((function (global) {
    'use strict';
    const names = Object.getOwnPropertyNames(global);
    for (const name of names) {
        const descriptor = Object.getOwnPropertyDescriptor(global, name);
        if ('value' in descriptor)
            Object.defineProperty(global, name, {writable: false, configurable: false});
        else
            Object.defineProperty(global, name, {configurable: false});
        const value = global[name];
        if ((typeof value === 'object' && value !== null) || typeof value === 'function') {
            Object.freeze(value);
            if (value.prototype)
                Object.freeze(value.prototype);
        }
    }
    Object.freeze(Object.getPrototypeOf(global));
    return names;
})(this))";

constexpr int garbageCollectionInterval = 500;

// Strict code in a direct eval: its var, let, function and class
// declarations stay inside the evaluation, and assigning an undeclared name
// fails instead of creating a global.
QString isolatedProgram(const QString& expression)
{
    return QLatin1String("(function () { return eval(")
           % scriptStringLiteral(QLatin1String("'use strict';") % expression) % QLatin1String("); })()");
}

QStringList namesOf(const QJSValue& array)
{
    QStringList names;
    const int length = array.property(QStringLiteral("length")).toInt();
    for (int i = 0; i < length; ++i)
        names.append(array.property(quint32(i)).toString());
    return names;
}

} // namespace

Evaluator::Evaluator()
    : QObject(nullptr)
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
    }
    m_thread.start(QThread::InheritPriority);
}

void Evaluator::stop()
{
    {
        std::unique_lock locker(m_stateLock);
        m_accepting = false;
        // A hand-in still queued when the loop quits would never be answered.
        m_idle.wait(locker, [this] { return m_inFlight == 0; });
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
    QString expression;
    QVariantMap variables;
    {
        std::lock_guard locker(m_stateLock);
        expression = info->expression;
        variables = info->variables;
    }
    if (!m_engine)
        createEngine();

    QJSValue global = m_engine->globalObject();
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        global.setProperty(it.key(), m_engine->toScriptValue(it.value()));

    QStringList stackTrace;
    const QJSValue result = m_engine->evaluate(isolatedProgram(expression), QString(), 1, &stackTrace);
    // A thrown error comes back as the result; so does any thrown value,
    // which only the stack trace tells apart.
    const bool failed = result.isError() || !stackTrace.isEmpty();
    QString error;
    if (failed) {
        error = result.toString();
        if (error.isEmpty())
            error = QStringLiteral("Script threw an exception");
    }
    const bool isOk = !failed && result.toBool();

    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        global.deleteProperty(it.key());
    removeLeftovers();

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
    m_ownNames.reset();
    m_engine->collectGarbage();
    delete m_engine;
    m_engine = nullptr;
}

void Evaluator::createEngine()
{
    m_engine = new QJSEngine;
    m_baseline.clear();
    const QStringList names = namesOf(m_engine->evaluate(QString::fromLatin1(engineHardening)));
    m_baseline = QSet<QString>(names.cbegin(), names.cend());
    m_ownNames = std::make_unique<QJSValue>(m_engine->evaluate(QStringLiteral("Object.getOwnPropertyNames")));
}

void Evaluator::removeLeftovers()
{
    QJSValue global = m_engine->globalObject();
    const QJSValue names = m_ownNames->call({global});
    // The starting names cannot be removed, so an unchanged count means nothing new.
    if (names.property(QStringLiteral("length")).toInt() == m_baseline.size())
        return;
    QStringList stuck;
    for (const QString& name : namesOf(names)) {
        if (m_baseline.contains(name))
            continue;
        global.deleteProperty(name);
        if (global.hasOwnProperty(name))
            stuck.append(name);
    }
    if (stuck.isEmpty())
        return;
    m_ownNames.reset();
    delete m_engine;
    createEngine();
}

EvaluationPool::EvaluationPool(int count)
{
    for (int i = 0; i < count; ++i)
        m_evaluators.push_back(std::make_shared<Evaluator>());
}

void EvaluationPool::init()
{
    for (const auto& evaluator : m_evaluators)
        evaluator->start();
}

void EvaluationPool::deinit()
{
    for (const auto& evaluator : m_evaluators)
        evaluator->stop();
}

void EvaluationPool::evaluate(EvaluationInfo* info)
{
    Evaluator* chosen = m_evaluators.front().get();
    qint64 chosenPending = chosen->getPending();
    for (const auto& evaluator : m_evaluators) {
        const qint64 pending = evaluator->getPending();
        if (pending < chosenPending) {
            chosen = evaluator.get();
            chosenPending = pending;
        }
    }
    chosen->evaluate(info);
}

} // namespace legacy
