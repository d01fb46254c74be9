// The shipped definitions of an archive's extraction, local and
// distributed, walked over their transitions: once a child workflow exists,
// every way the run can go waits for the children and then decides the
// archive; and every way a distributed child takes once its request is
// recorded tells the archive about it.

#include "core/coreworkflows.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace extractworkflows_test {

namespace {

const QString EXTRACT_DEFINITION = QStringLiteral(":/workflows/filescan_extract.workflow");
const QString DISTRIBUTED_EXTRACT_DEFINITION = QStringLiteral(":/workflows/filescan_extract_distributed.workflow");
// The block that makes a child, the ones that wait for all of them, and the
// one that decides the archive.
const QString MAKES_CHILD = QStringLiteral("HandleExtractedFile");
const QString WAITS_FOR_ALL = QStringLiteral("WaitAndHandleAllExtractedFile");
const QString WAITS_FOR_ALL_DISTRIBUTED = QStringLiteral("WaitAllExtractedFilesCompleted");
const QString DECIDES = QStringLiteral("FinalizeExtract");

// Where a run may go after each block: every target of its transitions,
// and the end ("") where no transition matches and "default" is missing, or
// the block fails and "error" is missing.
using Graph = QMap<QString, QStringList>;

struct Definition
{
    Graph next;
    QMap<QString, QString> types;
};

Definition definitionOf(const QVariantMap& workflow)
{
    Definition definition;
    const QVariantMap blocks = workflow.value(QStringLiteral("blocks")).toMap();
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it) {
        const QVariantMap block = it.value().toMap();
        const QVariantMap transitions = block.value(QStringLiteral("transition")).toMap();
        QStringList targets;
        for (const QVariant& target : transitions)
            targets << target.toString();
        for (const char* fallback : {"default", "error"}) {
            if (!transitions.contains(QLatin1String(fallback)))
                targets << QString();
        }
        definition.next.insert(it.key(), targets);
        definition.types.insert(it.key(), block.value(QStringLiteral("type")).toString());
    }
    return definition;
}

QVariantMap shipped(const QString& path)
{
    tesk::core::initCoreWorkflows();
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// The blocks, reachable from the blocks of type "from", from which a run can
// end, or loop for ever, without passing a block of one of the types "goals";
// each named with why. Empty when every way from "from" passes a goal.
QStringList waysAround(const Definition& definition, const QString& from, const QStringList& goals)
{
    const auto isGoal = [&](const QString& id) { return goals.contains(definition.types.value(id)); };
    const QString goal = goals.join(QLatin1Char('/'));
    QSet<QString> reached;
    QStringList pending;
    for (auto it = definition.types.cbegin(); it != definition.types.cend(); ++it) {
        if (it.value() == from)
            pending << it.key();
    }
    while (!pending.isEmpty()) {
        const QString id = pending.takeLast();
        if (reached.contains(id) || isGoal(id))
            continue;
        reached.insert(id);
        for (const QString& target : definition.next.value(id))
            pending << target;
    }

    QStringList around;
    // A run can end there.
    for (const QString& id : reached) {
        if (id.isEmpty() || !definition.types.contains(id))
            around << QStringLiteral("%1 ends the run").arg(id.isEmpty() ? QStringLiteral("a block") : id);
    }
    // Blocks from which the goal cannot be reached go round for ever.
    QSet<QString> leadToGoal;
    for (bool grew = true; grew;) {
        grew = false;
        for (const QString& id : reached) {
            if (leadToGoal.contains(id))
                continue;
            for (const QString& target : definition.next.value(id)) {
                if (isGoal(target) || leadToGoal.contains(target)) {
                    leadToGoal.insert(id);
                    grew = true;
                    break;
                }
            }
        }
    }
    for (const QString& id : reached) {
        if (!id.isEmpty() && definition.types.contains(id) && !leadToGoal.contains(id))
            around << QStringLiteral("%1 never reaches %2").arg(id, goal);
    }
    around.sort();
    return around;
}

TEST(ExtractWorkflowsTest, EveryWayOnFromAChildWaitsForAllChildrenAndThenDecidesTheArchive)
{
    const struct
    {
        const QString& path;
        const QString& waits;
    } cases[] = {{EXTRACT_DEFINITION, WAITS_FOR_ALL}, {DISTRIBUTED_EXTRACT_DEFINITION, WAITS_FOR_ALL_DISTRIBUTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const Definition definition = definitionOf(shipped(c.path));
        ASSERT_TRUE(definition.types.values().contains(MAKES_CHILD));
        ASSERT_TRUE(definition.types.values().contains(c.waits));
        EXPECT_EQ(waysAround(definition, MAKES_CHILD, {c.waits}), QStringList());
        EXPECT_EQ(waysAround(definition, c.waits, {DECIDES}), QStringList());
    }
}

// The archive counts a distributed child as soon as it is extracted and
// waits until the shared cache has the child's result: once the child's
// request is recorded and linked, it either goes to the broker, whose scan
// hands the result over, or hands a failure over itself.
TEST(ExtractWorkflowsTest, EveryWayOfADistributedChildAfterItsRecordHandsItsResultOver)
{
    const QStringList handsOver{QStringLiteral("SendScanRequestToBroker"), QStringLiteral("FinalizeProcess")};
    for (const char* path : {":/workflows/filescan_extracted_file_distributed.workflow",
                             ":/workflows/filescan_extracted_dir_distributed.workflow"}) {
        SCOPED_TRACE(path);
        const Definition definition = definitionOf(shipped(QLatin1String(path)));
        ASSERT_TRUE(definition.types.values().contains(QStringLiteral("LinkExtracted")));
        EXPECT_EQ(waysAround(definition, QStringLiteral("LinkExtracted"), handsOver), QStringList());
    }
}

// Every child of the distributed definition is one of the distributed
// children, which count themselves in the shared cache.
TEST(ExtractWorkflowsTest, TheDistributedDefinitionStartsOnlyDistributedChildren)
{
    const QVariantMap blocks = shipped(DISTRIBUTED_EXTRACT_DEFINITION).value(QStringLiteral("blocks")).toMap();
    int children = 0;
    for (const QVariant& block : blocks) {
        const QVariantMap options = block.toMap().value(QStringLiteral("options")).toMap();
        for (const char* option : {"file_workflow", "dir_workflow", "fastsymlink_workflow"}) {
            if (!options.contains(QLatin1String(option)))
                continue;
            ++children;
            const QString path = options.value(QLatin1String(option)).toString();
            EXPECT_TRUE(path.endsWith(QLatin1String("_distributed.workflow"))) << option << ": " << path.toStdString();
            EXPECT_FALSE(shipped(path).isEmpty()) << path.toStdString();
        }
    }
    EXPECT_EQ(children, 3);
}

// The walk finds the faults it is there for.
TEST(ExtractWorkflowsTest, TheWalkNamesAWayThatEndsOrLoopsWithoutWaiting)
{
    struct Case
    {
        const char* what;
        QByteArray blocks;
        QStringList around;
    };
    const Case cases[] = {
        {"every way waits",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"default": "collect", "error": "wait"}},
             "collect": {"type": "HandleCompletedExtractedFile",
                         "transition": {"%r% === 0": "entry", "default": "wait", "error": "wait"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {}},
        {"a failure ends the run",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"default": "collect", "error": "wait"}},
             "collect": {"type": "HandleCompletedExtractedFile", "transition": {"default": "wait"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {"a block ends the run"}},
        {"no default",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"%r% === 0": "wait", "error": "wait"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {"a block ends the run"}},
        {"a loop without a way out",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"default": "collect", "error": "collect"}},
             "collect": {"type": "HandleCompletedExtractedFile", "transition": {"default": "entry", "error": "entry"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {"collect never reaches WaitAndHandleAllExtractedFile", "entry never reaches WaitAndHandleAllExtractedFile"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QVariantMap blocks = QJsonDocument::fromJson(c.blocks).object().toVariantMap();
        ASSERT_FALSE(blocks.isEmpty());
        EXPECT_EQ(waysAround(definitionOf({{QStringLiteral("blocks"), blocks}}), MAKES_CHILD, {WAITS_FOR_ALL}),
                  c.around);
    }
}

} // namespace

} // namespace extractworkflows_test
