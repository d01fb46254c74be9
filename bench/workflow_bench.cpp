// The cost of the workflow engine itself on the scan road: the shipped scan
// definitions (POST "/file", its intake and the rule's scan workflow) with
// every block but "ChildWorkflow" replaced by a stand-in registered under
// the real block's name. Its constructor declares the options the core's
// block of that name declares, as a real block does (so that the registry
// records them once per type); its run reads each of them (references
// resolved as a block does) and writes its "output" variable (the value the
// run started with, else false, so that every condition on a result takes
// its default way). They run in-process with their transitions and child
// workflows, without engines, database or front end. Beside it, in
// the same run, a hand-written loop does the same context operations on a
// flat map: the same reads, writes, placeholder look-ups and child copies
// along the same path, recorded from one run of the engine.
//
//   scripts/bench workflow [--runs N] [--rounds N] [--path]
//
// Prints runs per second, blocks per run and CPU per block (this process's,
// the evaluation pool's threads included) of both, median of the rounds;
// --path lists the blocks of the path first.
// Asserts nothing.

#include "benchsupport.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreworkflowblockregistry.h"
#include "workflow/baseworkflow.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/runblocks.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace tesk::workflow;

const QString definitionFolder = QStringLiteral(QUILLON_SOURCE_DIR "/src/core/workflows/");
const QString routeFile = QStringLiteral("file_scan.workflow");
const QString intakeFile = QStringLiteral("filescan_intake.workflow");
const QString scanFile = QStringLiteral("filescan_all.workflow");
const QString resourcePrefix = QStringLiteral(":/workflows/");
// A literal option that names the block, so that a run can be traced.
const QString markerOption = QStringLiteral("_skeleton_block");
const QString outputOption = QStringLiteral("output");

// One step of the path a run takes, as the hand-written loop replays it.
struct Step
{
    enum Kind { Block, EnterChild, LeaveChild };
    Kind kind = Block;
    // Reference names read directly, and those inside literal maps.
    QStringList references;
    QString output;
    // The placeholder names of the block's transition expressions.
    QStringList placeholders;
    // The child's given variables, read from this reference (empty: none).
    QString givenReference;
    // "<file>/<block id>".
    QString marker;
};

// The recorded path and the per-block facts the stand-in's marker names.
struct Trace
{
    QHash<QString, Step> blocks;
    std::vector<Step> path;
    bool recording = false;
    qint64 blocksRun = 0;
};

Trace trace;

// The blocks the definitions name besides "ChildWorkflow", each with what
// the core's block of that name declares.
struct StandInType
{
    QString name;
    QList<BlockOption> options;
};

std::vector<StandInType> standInTypes;

// Enough types for the three definitions; main() says when they are not.
constexpr size_t maxStandInTypes = 96;

// Stands for the block type standInTypes[N].
template<size_t N>
class StandInBlock : public BaseWorkflowBlock
{
public:
    explicit StandInBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        // Optional and of any type: the stand-ins write no results, so a
        // value a real block needs could be missing or of another kind, and
        // a failing read would send the run another way.
        for (const BlockOption& option : standInTypes[N].options)
            addBlockOption(option.name, BlockOption::Optional, option.value, option.type | BlockOption::Any);
    }
    static QString blockName() { return standInTypes[N].name; }

    bool run() override
    {
        ++trace.blocksRun;
        for (const BlockOption& option : standInTypes[N].options)
            getBlockOptionValue(option.name);
        // What the run starts with stands for the real blocks' results
        // (the rule's workflow, the file's facts); anything else is false.
        const QVariant output = m_options.value(outputOption);
        if (output.isValid() && !isReference(output))
            m_context.insert(output.toString(), m_context.m_variables.value(output.toString(), false));
        if (trace.recording)
            trace.path.push_back(trace.blocks.value(m_options.value(markerOption).toString()));
        return true;
    }
};

template<size_t... N>
void addStandIns(WorkflowBlockRegistry& registry, std::index_sequence<N...>)
{
    ((N < standInTypes.size() ? registry.addBlock<StandInBlock<N>>() : void()), ...);
}

class CountedChildBlock : public ChildWorkflowBlock
{
public:
    using ChildWorkflowBlock::ChildWorkflowBlock;
    static QString blockName() { return ChildWorkflowBlock::blockName(); }

    bool run() override
    {
        ++trace.blocksRun;
        if (trace.recording) {
            Step enter = trace.blocks.value(m_options.value(markerOption).toString());
            enter.kind = Step::EnterChild;
            trace.path.push_back(enter);
        }
        const bool result = ChildWorkflowBlock::run();
        if (trace.recording) {
            Step leave;
            leave.kind = Step::LeaveChild;
            trace.path.push_back(leave);
        }
        return result;
    }
};

// Serves the skeletons of the definition files under their resource paths,
// each parsed once, as the loader reads a file once per path.
class SkeletonLoader : public WorkflowConfigurationLoader
{
public:
    void add(const QString& path, const QJsonObject& skeleton)
    {
        skeletons.insert(path, skeleton);
        m_loaded.insert(path, loadFromJson(skeleton));
    }

    const WorkflowConfiguration* load(const QString& path) override
    {
        const auto it = m_loaded.constFind(path);
        return it == m_loaded.cend() ? WorkflowConfigurationLoader::load(path) : it.value();
    }

    QHash<QString, QJsonObject> skeletons;

private:
    QHash<QString, const WorkflowConfiguration*> m_loaded;
};

void collectReferences(const QJsonValue& value, QStringList& into)
{
    if (value.isString() && value.toString().startsWith(QLatin1Char('&')))
        into.append(value.toString().mid(1));
}

QJsonObject skeletonOf(const QString& file)
{
    QFile in(definitionFolder + file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QJsonObject definition = QJsonDocument::fromJson(in.readAll()).object();
    QJsonObject blocks = definition.value(QLatin1String("blocks")).toObject();
    static const QRegularExpression placeholder(QStringLiteral("%([^%]+)%"));
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        QJsonObject block = it.value().toObject();
        QJsonObject options = block.value(QLatin1String("options")).toObject();
        const QString marker = file + QLatin1Char('/') + it.key();
        Step step;
        step.marker = marker;
        for (auto option = options.constBegin(); option != options.constEnd(); ++option) {
            collectReferences(option.value(), step.references);
            if (option.value().isObject()) {
                const QJsonObject map = option.value().toObject();
                for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry)
                    collectReferences(entry.value(), step.references);
            }
        }
        const QString type = block.value(QLatin1String("type")).toString();
        if (type == ChildWorkflowBlock::blockName())
            step.givenReference = options.value(QLatin1String("variables")).toString().mid(1);
        else if (std::none_of(standInTypes.cbegin(), standInTypes.cend(),
                              [&](const StandInType& known) { return known.name == type; }))
            standInTypes.push_back({type, {}});
        step.output = options.value(outputOption).toString();
        const QJsonObject transitions = block.value(QLatin1String("transition")).toObject();
        for (auto t = transitions.constBegin(); t != transitions.constEnd(); ++t)
            for (const QRegularExpressionMatch& match : placeholder.globalMatch(t.key()))
                step.placeholders.append(match.captured(1));
        options.insert(markerOption, marker);
        block.insert(QLatin1String("options"), options);
        it.value() = block;
        trace.blocks.insert(marker, step);
    }
    definition.insert(QLatin1String("blocks"), blocks);
    return definition;
}

// Option values of a rule from the scan workflow's option schema: every
// feature off but the file scan, flags off, numbers 10, selections their
// first value.
void optionValues(const QJsonArray& fields, const QString& prefix, QVariantMap& into)
{
    for (const QJsonValue& one : fields) {
        const QJsonObject field = one.toObject();
        const QString type = field.value(QLatin1String("type")).toString();
        const QString id = prefix + field.value(QLatin1String("id")).toString();
        if (type == QLatin1String("feature"))
            into.insert(id, id == QLatin1String("scan.filescan"));
        else if (type == QLatin1String("bool"))
            into.insert(id, false);
        else if (type == QLatin1String("number"))
            into.insert(id, 10);
        else if (type == QLatin1String("select"))
            into.insert(id, field.value(QLatin1String("values")).toArray().first().toVariant());
        else if (type == QLatin1String("string") || type == QLatin1String("regex"))
            into.insert(id, QString());
        else if (type != QLatin1String("group") && type != QLatin1String("row"))
            into.insert(id, QVariantList());
        optionValues(field.value(QLatin1String("fields")).toArray(), id + QLatin1Char('.'), into);
    }
}

// What a run of POST "/file" has in its context when the route starts,
// with what the rule selection leaves.
QVariantMap startingVariables(const QJsonObject& scanSkeleton)
{
    QVariantMap rule;
    optionValues(scanSkeleton.value(QLatin1String("wf_options")).toArray(), QString(), rule);
    const QString dataId = QStringLiteral("0123456789abcdef0123456789abcdef");
    return {
        {QStringLiteral("rest.method"), QStringLiteral("POST")},
        {QStringLiteral("rest.url"), QStringLiteral("/file")},
        {QStringLiteral("rest.header.filename"), QStringLiteral("sample.bin")},
        {QStringLiteral("rest.header.content-length"), QStringLiteral("1024")},
        {QStringLiteral("rest.header.user-agent"), QStringLiteral("bench")},
        {QStringLiteral("rest.client_ip"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("data_id"), dataId},
        {QStringLiteral("file_id"), QString(QStringLiteral("f-") + dataId)},
        {QStringLiteral("file_info.sha256"), QString(64, QLatin1Char('a'))},
        {QStringLiteral("file_info.sha1"), QString(40, QLatin1Char('b'))},
        {QStringLiteral("file_info.md5"), QString(32, QLatin1Char('c'))},
        {QStringLiteral("file_info.file_size"), 1024},
        {QStringLiteral("file_info.type"), QStringLiteral("bin")},
        {QStringLiteral("file_info.file_system_name"), QStringLiteral("sample.bin")},
        {QStringLiteral("_workflow"), scanSkeleton.toVariantMap()},
        {QStringLiteral("_workflow.option_values"), rule},
    };
}

struct Figure
{
    double runsPerSecond = 0;
    double cpuUsPerBlock = 0;
};

struct Engine
{
    tesk::ServiceRegistry services;
    EvaluationPool pool{4};
    WorkflowBlockRegistry registry;
    std::shared_ptr<SkeletonLoader> loader = std::make_shared<SkeletonLoader>();
    QVariantMap start;

    Engine()
    {
        pool.init();
        services.add(&pool);
    }

    // After the definitions were read: the stand-ins of the types they name.
    void addBlocks()
    {
        addStandIns(registry, std::make_index_sequence<maxStandInTypes>());
        registry.addBlock<CountedChildBlock>();
    }
    ~Engine() { pool.deinit(); }

    void runOnce()
    {
        WorkflowContext root;
        root.m_services = &services;
        root.m_blockRegistry = &registry;
        root.m_loader = loader;
        // An executor's context is the root's copy.
        WorkflowContext context(root);
        context.m_variables = start;
        BaseWorkflow workflow(resourcePrefix + routeFile, context);
        workflow.run();
    }
};

// The recorded path on a flat map: option references read, outputs written,
// placeholders looked up, the child's variables copied in and what it
// wrote merged back.
qint64 replay(const std::vector<Step>& path, const QVariantMap& start)
{
    struct Frame
    {
        QVariantMap variables;
        QStringList written;
    };
    std::vector<Frame> stack{{start, {}}};
    qint64 touched = 0;
    for (const Step& step : path) {
        Frame& frame = stack.back();
        if (step.kind == Step::LeaveChild) {
            Frame child = std::move(stack.back());
            stack.pop_back();
            for (const QString& key : std::as_const(child.written))
                stack.back().variables.insert(key, child.variables.value(key));
            stack.back().written += child.written;
            continue;
        }
        for (const QString& name : step.references)
            touched += frame.variables.value(name).isValid();
        if (!step.output.isEmpty()) {
            frame.variables.insert(step.output, frame.variables.value(step.output, false));
            frame.written.append(step.output);
        }
        for (const QString& name : step.placeholders)
            touched += frame.variables.value(name).toString() == QLatin1String("true");
        if (step.kind == Step::EnterChild) {
            Frame child{frame.variables, {}};
            const QVariantMap given = frame.variables.value(step.givenReference).toMap();
            for (auto it = given.cbegin(); it != given.cend(); ++it)
                child.variables.insert(it.key(), it.value());
            stack.push_back(std::move(child));
        }
    }
    return touched;
}

template<typename Run>
Figure measure(int runs, qint64 blocksPerRun, Run&& run)
{
    QElapsedTimer clock;
    const qint64 cpuBefore = bench::processCpuMicroseconds();
    clock.start();
    for (int i = 0; i < runs; ++i)
        run();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = double(bench::processCpuMicroseconds() - cpuBefore);
    return {double(runs) / seconds, cpu / double(runs * blocksPerRun)};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication application(argc, argv);
    Log::Logger::init();
    int runs = 2000;
    int rounds = 5;
    const QStringList arguments = bench::argumentsOf(argc, argv);
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--runs"))
            runs = std::max(1, arguments.at(++i).toInt());
        else if (arguments.at(i) == QLatin1String("--rounds"))
            rounds = std::max(1, arguments.at(++i).toInt());
    }

    Engine engine;
    for (const QString& file : {routeFile, intakeFile, scanFile}) {
        const QJsonObject skeleton = skeletonOf(file);
        if (skeleton.isEmpty()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(definitionFolder + file));
            return 1;
        }
        engine.loader->add(resourcePrefix + file, skeleton);
    }
    // What the core's blocks declare, read from blocks built on a context
    // of no run, as the validator probes them.
    {
        const tesk::core::CoreWorkflowBlockRegistry core;
        WorkflowContext probeContext;
        for (StandInType& type : standInTypes) {
            const std::unique_ptr<BaseWorkflowBlock> probe(core.createWorkflowBlock(type.name, probeContext));
            if (!probe) {
                std::fprintf(stderr, "the core has no block %s\n", qPrintable(type.name));
                return 1;
            }
            type.options = probe->getAvailableOptions().values();
        }
    }
    if (standInTypes.size() > maxStandInTypes) {
        std::fprintf(stderr, "%zu block types, stand-ins for %zu\n", standInTypes.size(), maxStandInTypes);
        return 1;
    }
    engine.addBlocks();
    engine.start = startingVariables(engine.loader->skeletons.value(resourcePrefix + scanFile));

    // One traced run, which also loads the definitions.
    trace.recording = true;
    trace.blocksRun = 0;
    engine.runOnce();
    trace.recording = false;
    const qint64 blocksPerRun = trace.blocksRun;
    const std::vector<Step> path = trace.path;
    if (arguments.contains(QLatin1String("--path"))) {
        for (const Step& step : path)
            std::printf("%s\n", step.kind == Step::LeaveChild ? "  (child ends)" : qPrintable(step.marker));
    }
    volatile qint64 sink = 0;

    std::vector<double> engineRate, engineCpu, loopRate, loopCpu;
    for (int round = 0; round < rounds; ++round) {
        const Figure ours = measure(runs, blocksPerRun, [&] { engine.runOnce(); });
        engineRate.push_back(ours.runsPerSecond);
        engineCpu.push_back(ours.cpuUsPerBlock);
        const Figure loop = measure(runs, blocksPerRun, [&] { sink += replay(path, engine.start); });
        loopRate.push_back(loop.runsPerSecond);
        loopCpu.push_back(loop.cpuUsPerBlock);
    }
    std::printf("scan skeleton (%s, %s, %s): %lld blocks per run of %zu types, %d runs per round, "
                "median of %d rounds\n",
                qPrintable(routeFile), qPrintable(intakeFile), qPrintable(scanFile),
                static_cast<long long>(blocksPerRun), standInTypes.size() + 1, runs, rounds);
    std::printf("  %-20s %12s %18s\n", "", "runs/s", "CPU us per block");
    std::printf("  %-20s %12.0f %18.2f\n", "workflow engine", median(engineRate), median(engineCpu));
    std::printf("  %-20s %12.0f %18.3f\n", "hand-written loop", median(loopRate), median(loopCpu));
    std::printf("  engine / loop %.4f (runs per second)\n", median(engineRate) / median(loopRate));
    return 0;
}
