/*
 * Checks that a block made by a registry reads its options just as a block that declared them
 * itself, and that a configuration finds its blocks by id. A definition is loaded from JSON, the
 * registry makes a block for a context, startFrom gives it one definition block, and helpers turn
 * each read into a comparable line of text. Expected lines are written out or come from a block
 * built directly and started with the plain options. The option tests repeat their reads in rounds
 * on one configuration, since a later start may use what an earlier one worked out.
 */
#include "workflow/workflowconfiguration.h"
#include "workflowtestsupport.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using tesk::workflow::BaseWorkflowBlock;
using tesk::workflow::BlockOption;
using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowConfiguration;
using tesk::workflow::WorkflowConfigurationLoader;
using tesk::workflow::WorkflowContext;
using namespace workflowtest;

namespace {

// The block declares with these same constants, so a read can pass the very string data the option
// was declared with. A literal repeated at the place of the read would not promise that.
const QString TEXT_OPTION = QStringLiteral("text");
const QString COUNT_OPTION = QStringLiteral("count");

// One option of each kind of declaration a read resolves differently.
class ReadingBlock : public BaseWorkflowBlock
{
public:
    explicit ReadingBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        // Being required makes every lack of a value an error: a definition without it answers
        // "Required option missing", and "&nothing" answers "use invalid reference". An empty text
        // is refused too, as an invalid value type.
        addBlockOption(TEXT_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                       BlockOption::String);
        // Being optional, it reads as an empty value when it is missing or its reference leads
        // nowhere. Number accepts the text "7" and hands it back as a QString, but refuses the
        // "hello" that "&word" brings in.
        addBlockOption(COUNT_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                       BlockOption::Number);
        // Sensitive does not alter what a read returns: "s3cret" comes back as written.
        addBlockOption(QStringLiteral("secret"), BlockOption::Optional, BlockOption::Literal | BlockOption::Sensitive,
                       BlockOption::String);
        // Reference is not among its flags, yet a reference inside the map is still resolved:
        // {"k": "&word", "l": 1} reads with k as "hello".
        addBlockOption(QStringLiteral("map"), BlockOption::Optional, BlockOption::Literal, BlockOption::Map);
        // Takes references and no literals, so the text "plain" counts as no value at all and the
        // read fails with "No value available". Any puts no limit on the type the reference
        // brings.
        addBlockOption(QStringLiteral("ref"), BlockOption::Required, BlockOption::Reference, BlockOption::Any);
    }
    static QString blockName() { return QStringLiteral("Reading"); }
    bool run() override { return true; }
};

// The same name with other declarations, as a second registry may hold.
class OtherReadingBlock : public BaseWorkflowBlock
{
public:
    explicit OtherReadingBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        // Sorts before the other names, so the two types differ in the key order of their options:
        // "count" comes first of five in ReadingBlock and second of three here. Reading one type
        // along the other's order would reach the wrong option.
        addBlockOption(QStringLiteral("aaa"), BlockOption::Optional, BlockOption::Literal, BlockOption::Any);
        // Optional and literal here, but required and a reference in ReadingBlock. A definition
        // without "ref" therefore reads as an empty value through this type and as an error
        // through the other, which shows whose declaration was used.
        addBlockOption(QStringLiteral("ref"), BlockOption::Optional, BlockOption::Literal, BlockOption::String);
        addBlockOption(COUNT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    }
    // Has to equal the other block's name, because the definitions say "type": "Reading" and both
    // registries are asked for that name.
    static QString blockName() { return ReadingBlock::blockName(); }
    bool run() override { return true; }
};

// Declares, when run, the option named by its "declare" option.
class LateDeclaringBlock : public BaseWorkflowBlock
{
public:
    explicit LateDeclaringBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("fixed"), BlockOption::Optional, BlockOption::Literal, BlockOption::String);
        addBlockOption(QStringLiteral("declare"), BlockOption::Optional, BlockOption::Literal,
                       BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("LateDeclaring"); }
    bool run() override
    {
        // Takes the name straight from the raw options, not through a declared read. With
        // "declare": "late" this adds a required number option "late", whose value the definition
        // already holds although the type's constructor never declared it.
        addBlockOption(m_options.value(QStringLiteral("declare")).toString(), BlockOption::Required,
                       BlockOption::Literal | BlockOption::Reference, BlockOption::Number);
        return true;
    }
};
// What a read answers: the value, or the error and its status.
QString answer(BaseWorkflowBlock& block, const QString& name)
{
    try {
        // The only read in the helpers, so whatever getBlockOptionValue returns or throws ends up
        // in the text built below.
        const QVariant value = block.getBlockOptionValue(name);
        // The type name stands before the value, so an int 5 and a text "5" give different lines.
        // An empty value has neither and gives "value" followed by two spaces. A map has no text
        // form of its own, so its size and its "k" entry are added: a map of two entries with k as
        // "hello" gives "value QVariantMap 2 hello".
        return QStringLiteral("value %1 %2").arg(QString::fromLatin1(value.typeName()), value.toString())
            + (value.typeId() == QMetaType::QVariantMap ? QString::number(value.toMap().size()) + QLatin1Char(' ')
                       + value.toMap().value(QStringLiteral("k")).toString()
                                                          : QString());
    } catch (const tesk::RestException& e) {
        // The status goes in front of the message, which keeps two errors with the same words
        // apart: a referenced value of the wrong type answers "error 400 Invalid value type", a
        // literal of the wrong type "error Invalid value type".
        return QStringLiteral("error %1 %2").arg(e.statusCode).arg(e.message());
    } catch (const tesk::Exception& e) {
        // Exceptions of other types are not turned into text. On a worker thread such an exception
        // would end the process, since nothing there catches it.
        return QStringLiteral("error %1").arg(e.message());
    }
}

// Each name twice: as the constant the block declared with and as a text of
// its own, which only compares equal.
QStringList namesToRead()
{
    QStringList names;
    // The last name is declared by neither reading block, so each list of answers also holds the
    // error for an unknown option.
    for (const QString& name : {TEXT_OPTION, COUNT_OPTION, QStringLiteral("secret"), QStringLiteral("map"),
                                QStringLiteral("ref"), QStringLiteral("undeclared")}) {
        names.append(name);
        // This constructor copies the characters into a buffer of its own, so a look-up that
        // compared only the data pointers would miss the option. With six names the list holds
        // twelve entries.
        names.append(QString(name.constData(), name.size()));
    }
    return names;
}

QStringList answers(BaseWorkflowBlock& block)
{
    QStringList all;
    // The name in front of each answer makes a failed comparison show which option differed. The
    // order is fixed by namesToRead, so two lists can be compared as a whole.
    for (const QString& name : namesToRead())
        all.append(name + QStringLiteral(": ") + answer(block, name));
    return all;
}

// The definitions' blocks: literals, references that hold, references to
// nothing, wrong types, a missing required option, a map with a reference.
const char* definitionText = R"({"triggers": {}, "blocks": {
    "literals": {"type": "Reading", "transition": {}, "options": {"text": "plain", "count": 3, "secret": "s3cret",
                 "map": {"k": "&word", "l": 1}, "ref": "&number"}},
    "references": {"type": "Reading", "transition": {}, "options": {"text": "&word", "count": "&number", "ref": "&word"}},
    "dangling": {"type": "Reading", "transition": {}, "options": {"text": "&nothing", "count": "&nothing", "ref": "&nothing"}},
    "mistyped": {"type": "Reading", "transition": {}, "options": {"text": "", "count": "&word", "map": "no map", "ref": "plain"}},
    "missing": {"type": "Reading", "transition": {}, "options": {"count": "7"}}
}})";

QString definitionWithMarker(const QString& marker)
{
    // QJsonObject hands out copies, so a change to the innermost object must be put back level by
    // level: options into the block, the block into the blocks, the blocks into the definition.
    // Leaving out one insert would lose the marker.
    QJsonObject definition = json(definitionText);
    QJsonObject blocks = definition.value(QLatin1String("blocks")).toObject();
    QJsonObject first = blocks.value(QLatin1String("missing")).toObject();
    QJsonObject options = first.value(QLatin1String("options")).toObject();
    // Goes into the block that has no "secret" yet, so the values the tests write out for the
    // other blocks stay as they are in the text above.
    options.insert(QStringLiteral("secret"), marker);
    first.insert(QStringLiteral("options"), options);
    blocks.insert(QStringLiteral("missing"), first);
    definition.insert(QStringLiteral("blocks"), blocks);
    return QString::fromUtf8(QJsonDocument(definition).toJson());
}

// A configuration no other test shares, so that its blocks start without a
// layout.
const WorkflowConfiguration* freshConfiguration(WorkflowConfigurationLoader& loader)
{
    // A new UUID at each call makes the definition's content differ from all others, also within
    // one loader. The tests keep the loader alive for as long as they use the returned pointer and
    // never delete it themselves.
    const QString text = definitionWithMarker(QUuid::createUuid().toString());
    return loader.loadFromJson(QJsonDocument::fromJson(text.toUtf8()).object());
}

void fillVariables(WorkflowContext& context, int number)
{
    // Inserting again replaces the earlier values, which the test with changing variables relies
    // on.
    context.insert(QStringLiteral("word"), QStringLiteral("hello"));
    // Stored as an int, so "&number" reads as type int, while a number written in the JSON reads
    // as qlonglong.
    context.insert(QStringLiteral("number"), number);
}

// The answers of a block that reads the definition's options by name.
QStringList answersByName(const WorkflowConfiguration::Block& definition, WorkflowContext& context)
{
    // Built without a registry and started with the options alone, not with the definition's
    // block, so its reads are the yardstick for blocks made from a table.
    ReadingBlock own(context);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(own.start(definition.options));
    return answers(own);
}

// A configuration no other test shares and a registry of the reading block.
struct ReadingSetup
{
    // Must stay declared before the configuration, whose initializer already uses it: members are
    // initialized in the order of their declaration.
    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* configuration = freshConfiguration(loader);
    WorkflowBlockRegistry registry;
    ReadingSetup() { registry.addBlock<ReadingBlock>(); }
};

} // namespace

// Blocks the registry makes from the table of their type read every option of
// every definition as a block that declared for itself reads it: values,
// defaults, references and each error with its status.
TEST(DeclaredOptionTableTest, BlocksOfARecordedTypeReadAsABlockThatDeclaredItself)
{
    WorkflowConfigurationLoader loader;
    WorkflowBlockRegistry registry;
    registry.addBlock<ReadingBlock>();
    WorkflowContext context;
    fillVariables(context, 5);
    // The two differ only in their marker. One registry serves both, so what it recorded for the
    // type with the first definition is used again with the second.
    const std::vector<const WorkflowConfiguration*> configurations{freshConfiguration(loader),
                                                                   freshConfiguration(loader)};
    for (const WorkflowConfiguration* configuration : configurations) {
        ASSERT_NE(configuration, nullptr);
        for (auto it = configuration->blocks().cbegin(); it != configuration->blocks().cend(); ++it) {
            // Worked out anew for each block with the same context, so a difference below can come
            // only from the way the block was made and started.
            const QStringList expected = answersByName(it.value(), context);
            // The first block records the table, the later ones read through it.
            for (int round = 0; round < 3; ++round) {
                // The registry returns a raw pointer that the caller owns, hence the unique_ptr.
                // The block is made for this context and finds its variables there.
                const std::unique_ptr<BaseWorkflowBlock> block(
                    registry.createWorkflowBlock(ReadingBlock::blockName(), context));
                ASSERT_NE(block, nullptr);
                ASSERT_TRUE(block->startFrom(it.value()));
                EXPECT_EQ(answers(*block), expected) << it.key().toStdString() << " round " << round;
            }
        }
    }

    // The answers themselves, for one block of each kind.
    const WorkflowConfiguration::Block* literals = configurations.front()->value(QStringLiteral("literals"));
    const WorkflowConfiguration::Block* references = configurations.front()->value(QStringLiteral("references"));
    const WorkflowConfiguration::Block* dangling = configurations.front()->value(QStringLiteral("dangling"));
    const WorkflowConfiguration::Block* mistyped = configurations.front()->value(QStringLiteral("mistyped"));
    const WorkflowConfiguration::Block* missing = configurations.front()->value(QStringLiteral("missing"));
    // An id that is not found gives a null pointer, and the rows below dereference these.
    ASSERT_TRUE(literals && references && dangling && mistyped && missing);
    struct Row
    {
        const WorkflowConfiguration::Block* block;
        QString name;
        QString expected;
    };
    // Comparing two blocks with each other would not notice a mistake both make, so these answers
    // are written out. "ref" in "literals" is "&number" and gives the int 5 from the context,
    // while its "count" gives the qlonglong 3 from the JSON.
    const std::vector<Row> rows{
        {literals, TEXT_OPTION, QStringLiteral("value QString plain")},
        {literals, COUNT_OPTION, QStringLiteral("value qlonglong 3")},
        {literals, QStringLiteral("secret"), QStringLiteral("value QString s3cret")},
        {literals, QStringLiteral("map"), QStringLiteral("value QVariantMap 2 hello")},
        {literals, QStringLiteral("ref"), QStringLiteral("value int 5")},
        {references, TEXT_OPTION, QStringLiteral("value QString hello")},
        {references, COUNT_OPTION, QStringLiteral("value int 5")},
        {references, QStringLiteral("map"), QStringLiteral("value  ")},
        {dangling, TEXT_OPTION, QStringLiteral("error Required option 'text' use invalid reference '&nothing'")},
        {dangling, COUNT_OPTION, QStringLiteral("value  ")},
        {mistyped, TEXT_OPTION, QStringLiteral("error Invalid value type for option 'text'")},
        {mistyped, COUNT_OPTION, QStringLiteral("error 400 Invalid value type for option 'count'")},
        {mistyped, QStringLiteral("map"), QStringLiteral("error Invalid value type for option 'map'")},
        {mistyped, QStringLiteral("ref"), QStringLiteral("error No value available for option 'ref'")},
        {missing, TEXT_OPTION, QStringLiteral("error Required option missing 'text'")},
        {missing, COUNT_OPTION, QStringLiteral("value QString 7")},
        {missing, QStringLiteral("undeclared"), QStringLiteral("error Block do not have option 'undeclared'")},
    };
    // Each row gets a block of its own, so no answer depends on an option read before it.
    for (const Row& row : rows) {
        const std::unique_ptr<BaseWorkflowBlock> block(
            registry.createWorkflowBlock(ReadingBlock::blockName(), context));
        ASSERT_TRUE(block->startFrom(*row.block));
        EXPECT_EQ(answer(*block, row.name), row.expected) << row.name.toStdString();
    }
}

// One definition run by two registries whose types of the same name declare
// differently: each reads along its own declarations, whichever laid the
// block's options out first.
TEST(DeclaredOptionTableTest, ADefinitionRunByAnotherTableReadsAlongThatTable)
{
    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* configuration = freshConfiguration(loader);
    ASSERT_NE(configuration, nullptr);
    // Holds "count" as the text "7" and the marker in "secret", but neither "text" nor "ref". The
    // two types must therefore disagree about "ref" and agree about "count".
    const WorkflowConfiguration::Block* missing = configuration->value(QStringLiteral("missing"));
    ASSERT_NE(missing, nullptr);
    WorkflowContext context;
    fillVariables(context, 5);
    // The configuration outlives both passes while the registries are made anew, so the second
    // pass meets a definition that has already been run by registries that no longer exist.
    for (int registries = 0; registries < 2; ++registries) {
        // Held by pointer in the loop body, so each registry is destroyed at the end of the pass
        // and its memory is free for the next one.
        auto first = std::make_unique<WorkflowBlockRegistry>();
        first->addBlock<ReadingBlock>();
        auto second = std::make_unique<WorkflowBlockRegistry>();
        second->addBlock<OtherReadingBlock>();
        // The two types take turns on the same definition block, so from the second start on each
        // follows the other. Whatever the definition keeps from one type must not answer for the
        // other.
        for (int round = 0; round < 3; ++round) {
            const std::unique_ptr<BaseWorkflowBlock> reading(
                first->createWorkflowBlock(ReadingBlock::blockName(), context));
            ASSERT_TRUE(reading->startFrom(*missing));
            EXPECT_EQ(answer(*reading, COUNT_OPTION), QStringLiteral("value QString 7"));
            EXPECT_EQ(answer(*reading, QStringLiteral("ref")), QStringLiteral("error Required option missing 'ref'"));
            const std::unique_ptr<BaseWorkflowBlock> other(
                second->createWorkflowBlock(ReadingBlock::blockName(), context));
            ASSERT_TRUE(other->startFrom(*missing));
            EXPECT_EQ(answer(*other, COUNT_OPTION), QStringLiteral("value QString 7"));
            EXPECT_EQ(answer(*other, QStringLiteral("ref")), QStringLiteral("value  "));
            EXPECT_EQ(answer(*other, QStringLiteral("aaa")), QStringLiteral("value  "));
            // ReadingBlock would report "text" as required and missing. That it is unknown here
            // shows that no declaration came over from the other type.
            EXPECT_EQ(answer(*other, TEXT_OPTION), QStringLiteral("error Block do not have option 'text'"));
        }
        // Registries made later may take the addresses of those gone.
    }
}

// A copy of a definition's block with other options reads its own.
TEST(DeclaredOptionTableTest, AChangedCopyOfABlockReadsItsOwnOptions)
{
    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* configuration = freshConfiguration(loader);
    ASSERT_NE(configuration, nullptr);
    const WorkflowConfiguration::Block* literals = configuration->value(QStringLiteral("literals"));
    ASSERT_NE(literals, nullptr);
    WorkflowBlockRegistry registry;
    registry.addBlock<ReadingBlock>();
    WorkflowContext context;
    fillVariables(context, 5);
    // Copied before any block was started from the original, and changed right after. The original
    // must go on reading "plain".
    WorkflowConfiguration::Block changed = *literals;
    changed.options.insert(TEXT_OPTION, QStringLiteral("other"));
    for (int round = 0; round < 3; ++round) {
        // Both pairs need the same type to form one list, so as_const turns the address of the
        // copy into a pointer to const like the first. The original comes first in each round, so
        // the copy is read after it every time.
        for (const auto& [block, expected] : {std::pair{literals, QStringLiteral("value QString plain")},
                                              std::pair{&std::as_const(changed), QStringLiteral("value QString other")}}) {
            const std::unique_ptr<BaseWorkflowBlock> reading(
                registry.createWorkflowBlock(ReadingBlock::blockName(), context));
            ASSERT_TRUE(reading->startFrom(*block));
            EXPECT_EQ(answer(*reading, TEXT_OPTION), expected) << round;
        }
    }
}

// What a block declares while it runs is read by name, beside the table.
TEST(DeclaredOptionTableTest, AnOptionDeclaredWhileRunningIsReadAsDeclared)
{
    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* configuration = loader.loadFromJson(json(
        R"({"triggers": {}, "blocks": {"start": {"type": "LateDeclaring", "transition": {}, "options": {"declare": "late", "late": "&n", "fixed": "f"}}}})"));
    ASSERT_NE(configuration, nullptr);
    WorkflowBlockRegistry registry;
    registry.addBlock<LateDeclaringBlock>();
    WorkflowContext context;
    context.insert(QStringLiteral("n"), 7);
    for (int round = 0; round < 3; ++round) {
        const std::unique_ptr<BaseWorkflowBlock> block(
            registry.createWorkflowBlock(LateDeclaringBlock::blockName(), context));
        // Checked again in later rounds, when an earlier block has already declared "late".
        // Finding two names shows that the declaration stayed with that block and did not reach
        // the type's record.
        EXPECT_EQ(block->getAvailableOptions().keys(), QStringList({QStringLiteral("declare"), QStringLiteral("fixed")}))
            << round;
        // Starting runs the block, which is when "late" gets declared; the names are therefore
        // compared before and after this line.
        ASSERT_TRUE(block->startFrom(*configuration->value(QStringLiteral("start"))));
        EXPECT_EQ(block->getAvailableOptions().keys(),
                  QStringList({QStringLiteral("declare"), QStringLiteral("fixed"), QStringLiteral("late")}))
            << round;
        const QMap<QString, BlockOption> declared = block->getAvailableOptions();
        EXPECT_EQ(declared.find(QStringLiteral("late"))->type, BlockOption::Types(BlockOption::Number)) << round;
        // The definition says "&n" for "late" and the context holds n as the int 7, so an option
        // declared this late still has its reference resolved.
        EXPECT_EQ(answer(*block, QStringLiteral("late")), QStringLiteral("value int 7")) << round;
        EXPECT_EQ(answer(*block, QStringLiteral("fixed")), QStringLiteral("value QString f")) << round;
    }
}

// What a definition's block was worked out to once (references, written
// maps with references, literals) is read against each run's variables as
// they stand at the read: changed values and types, keys removed in a
// child's layer, values a child lays over the parent's.
TEST(DeclaredOptionTableTest, ALaidOutBlockReadsEachRunsVariablesAsTheyStandAtTheRead)
{
    ReadingSetup setup;
    const WorkflowConfiguration* configuration = setup.configuration;
    ASSERT_NE(configuration, nullptr);
    WorkflowBlockRegistry& registry = setup.registry;
    WorkflowContext parent;
    fillVariables(parent, 5);
    WorkflowContext child(parent);
    // Gives the child a layer of its own in which "number" is a text, so "&number" fails the
    // Number check for the child while the parent still reads an int.
    child.m_variables.startChild({{QStringLiteral("number"), QStringLiteral("not a number")}});
    // Hides "word" from the child only; the parent keeps its value.
    child.m_variables.remove(QStringLiteral("word"));
    // The steps build on one another and must run in this order. After "changed" number is 9 and
    // stays so through "retyped"; "removed" takes both variables away, and "set again" ends with
    // "hello" and 2.
    const std::vector<std::pair<const char*, std::function<void()>>> steps{
        {"as filled", [] {}},
        {"changed", [&] {
             parent.insert(QStringLiteral("word"), QStringLiteral("other"));
             parent.insert(QStringLiteral("number"), 9);
         }},
        {"retyped", [&] { parent.insert(QStringLiteral("word"), QVariantList{1}); }},
        {"removed", [&] {
             parent.m_variables.remove(QStringLiteral("word"));
             parent.m_variables.remove(QStringLiteral("number"));
         }},
        {"set again", [&] { fillVariables(parent, 2); }},
    };
    for (const auto& [label, change] : steps) {
        change();
        for (WorkflowContext* context : {&parent, &child}) {
            for (auto it = configuration->blocks().cbegin(); it != configuration->blocks().cend(); ++it) {
                // Has to be worked out after the change and for this very context. A list kept
                // from an earlier step would hold the old values.
                const QStringList expected = answersByName(it.value(), *context);
                // The second round reads a block that has certainly been laid out before, under
                // the same variables.
                for (int round = 0; round < 2; ++round) {
                    const std::unique_ptr<BaseWorkflowBlock> block(
                        registry.createWorkflowBlock(ReadingBlock::blockName(), *context));
                    ASSERT_TRUE(block->startFrom(it.value()));
                    EXPECT_EQ(answers(*block), expected)
                        << label << (context == &child ? " child " : " parent ") << it.key().toStdString();
                }
            }
        }
    }
    // The child sees its own layer over the parent's as it was when it started.
    const std::unique_ptr<BaseWorkflowBlock> block(registry.createWorkflowBlock(ReadingBlock::blockName(), child));
    ASSERT_TRUE(block->startFrom(*configuration->value(QStringLiteral("references"))));
    // The parent holds "hello" and 2 again by now, so both errors can come only from the child's
    // own layer.
    EXPECT_EQ(answer(*block, TEXT_OPTION), QStringLiteral("error Required option 'text' use invalid reference '&word'"));
    EXPECT_EQ(answer(*block, COUNT_OPTION), QStringLiteral("error 400 Invalid value type for option 'count'"));
    const std::unique_ptr<BaseWorkflowBlock> literals(registry.createWorkflowBlock(ReadingBlock::blockName(), child));
    ASSERT_TRUE(literals->startFrom(*configuration->value(QStringLiteral("literals"))));
    // The unresolved "&word" inside the map is no error: the map keeps its two entries and "k"
    // reads as empty, so the line ends with the space after the size.
    EXPECT_EQ(answer(*literals, QStringLiteral("map")), QStringLiteral("value QVariantMap 2 "));
}

// Runs on many threads read one definition's blocks through one table at
// once, the first of them laying the options out: each reads its own run's
// variables.
TEST(DeclaredOptionTableTest, RunsOnManyThreadsReadOneLayoutEachWithItsOwnVariables)
{
    ReadingSetup setup;
    const WorkflowConfiguration* configuration = setup.configuration;
    ASSERT_NE(configuration, nullptr);
    WorkflowBlockRegistry& registry = setup.registry;
    constexpr int threads = 8;
    constexpr int roundsPerThread = 20;
    // Filled completely before the first worker starts and only read afterwards, so the workers
    // need no lock for it.
    std::vector<QStringList> expected(threads);
    for (int t = 0; t < threads; ++t) {
        WorkflowContext context;
        fillVariables(context, t);
        // Starts from the options alone, so no block has gone through startFrom when the workers
        // begin, and laying the options out is left to them.
        for (const WorkflowConfiguration::Block& block : configuration->blocks())
            expected[size_t(t)] += answersByName(block, context);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, since the loop changes it while workers run.
        // Everything else is captured by reference and outlives the workers because they are
        // joined below.
        workers.emplace_back([&, t] {
            // The context belongs to one worker. The registry, the configuration and the expected
            // lists are what the threads share.
            WorkflowContext context;
            fillVariables(context, t);
            for (int round = 0; round < roundsPerThread; ++round) {
                QStringList seen;
                for (const WorkflowConfiguration::Block& block : configuration->blocks()) {
                    const std::unique_ptr<BaseWorkflowBlock> reading(
                        registry.createWorkflowBlock(ReadingBlock::blockName(), context));
                    if (!reading || !reading->startFrom(block)) {
                        // A block that fails also leaves its twelve answers out of the list, so
                        // the round is counted again below. Only a total of zero matters.
                        ++wrong;
                        continue;
                    }
                    seen += answers(*reading);
                }
                // The blocks are visited in the same order as for the expected list, so five
                // blocks with twelve answers each give sixty lines to compare.
                if (seen != expected[size_t(t)])
                    ++wrong;
            }
        });
    }
    // Must come before the counter is read and before the vector goes out of scope: destroying a
    // thread that can still be joined ends the process.
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Every block of a definition is found by its id, also after later blocks
// were added; an unknown id finds none.
TEST(WorkflowConfigurationTest, FindsEachBlockByItsIdAmongMany)
{
    WorkflowConfiguration configuration;
    constexpr int count = 64;
    for (int i = 0; i < count; ++i) {
        WorkflowConfiguration::Block block;
        block.type = QStringLiteral("T%1").arg(i);
        configuration.insert(QStringLiteral("b%1").arg(i), block);
        // A copy held while inserting must not leave the look-up on its blocks.
        const QMap<QString, WorkflowConfiguration::Block> held = configuration.blocks();
        EXPECT_EQ(held.size(), i + 1);
    }
    WorkflowConfiguration::Block replaced;
    replaced.type = QStringLiteral("again");
    // The id exists already, so this replaces the block and adds none. The look-up must then give
    // the new block and not the first one.
    configuration.insert(QStringLiteral("b3"), replaced);
    for (int i = 0; i < count; ++i) {
        const WorkflowConfiguration::Block* block = configuration.value(QStringLiteral("b%1").arg(i));
        ASSERT_NE(block, nullptr) << i;
        EXPECT_EQ(block->type, i == 3 ? QStringLiteral("again") : QStringLiteral("T%1").arg(i));
        // The result must point at the block stored in the configuration's own map and not at a
        // copy, so the addresses are compared as well as the contents.
        EXPECT_EQ(block, &configuration.blocks().find(QStringLiteral("b%1").arg(i)).value());
    }
    // The ids run from b0 to b63, so this is the first one past the end.
    EXPECT_EQ(configuration.value(QStringLiteral("b64")), nullptr);
    EXPECT_EQ(configuration.value(QString()), nullptr);
}
