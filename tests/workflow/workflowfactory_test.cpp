/*
 * Tests how a factory picks a workflow definition for a REST request, an event or a name, and how
 * it checks, lists and refuses definitions. A typical test builds a factory on a folder of
 * resource definitions with the fixture's registry, takes a copy of its template context and
 * creates a workflow on that copy. The chosen definition is recognised by running it: its Record
 * block leaves a mark in the context, which is compared with the expected one. Where two
 * definitions fit, the expected one is worked out from a directory walk, because the order of such
 * a walk is not fixed.
 */
#include "FrontendMsg.pb.h"

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/teskevent.h"
#include "support/thrown.h"
#include "workflow/baseworkflow.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflow/workflowfactory.h"
#include "workflowtestsupport.h"

#include <QtCore/QDirIterator>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using tesk::TESKEvent;
using tesk::protocol::FrontendMsg_Head;
using tesk::workflow::BaseWorkflow;
using tesk::workflow::EvaluationPool;
using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowFactory;
using workflowtest::json;

namespace {

const QString routes = QStringLiteral(":/workflows/routes");

// The ".workflow" files under the folder in the order a walk of it yields them.
QStringList walked(const QString& folder)
{
    QStringList paths;
    // QDir::Files keeps folders out of the results even if their name ends in ".workflow", while
    // Subdirectories still descends into them. QDirIterator does not sort, so callers compare
    // positions in the returned list instead of assuming an alphabetical order.
    QDirIterator walk(folder, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        // The comparison is case-sensitive, so a file such as UPPER.WORKFLOW does not count as a
        // definition.
        if (path.endsWith(QLatin1String(".workflow")))
            paths.append(path);
    }
    return paths;
}

// The "mark" of the definition's start block, learnt by running it; empty
// for no workflow.
QString markOf(BaseWorkflow* created)
{
    // Takes ownership, so callers can pass the result of createWorkflow() straight in and have
    // nothing to delete.
    const std::unique_ptr<BaseWorkflow> workflow(created);
    if (!workflow)
        return QString();
    workflow->run();
    // Two Record blocks on the path give both marks, such as "start,many". A run that leaves no
    // mark also yields an empty text, which compares equal to QString(), so a definition needs a
    // mark to be told apart from no workflow.
    const QStringList trail = workflow->getContext().m_variables.value(QStringLiteral("trail")).toStringList();
    return trail.join(QLatin1Char(','));
}

// The factories are local to the test bodies and receive the address of the registry, so it has to
// be a fixture member that outlives them. Pass and Record are added here, before any factory sees
// a definition that uses them.
class WorkflowFactoryTest : public ::testing::Test
{
protected:
    WorkflowFactoryTest()
    {
        registry.addBlock<workflowtest::PassBlock>();
        registry.addBlock<workflowtest::RecordBlock>();
    }

    WorkflowBlockRegistry registry;
};

} // namespace

TEST_F(WorkflowFactoryTest, RestRequestReachesTheFirstDefinitionWhosePatternMatchesTheWholeUrl)
{
    WorkflowFactory factory(routes, &registry, {QStringLiteral(":/workflows/routes/excluded.workflow")});
    const QStringList order = walked(routes);
    // "/file/x" fits both overlap definitions, and the one met first in the walk has to win. If
    // overlap_any were at position 4 and overlap_word at 6, 4 < 6 would select "overlap_any".
    const QString firstOverlap =
        order.indexOf(QStringLiteral(":/workflows/routes/overlap_any.workflow"))
                < order.indexOf(QStringLiteral(":/workflows/routes/overlap_word.workflow"))
            ? QStringLiteral("overlap_any")
            : QStringLiteral("overlap_word");

    // An empty mark means that no definition may answer. Some rows miss a working one by a single
    // detail: "/admin/schema/defaults" has one letter too many, "/x/admin/config/rule" has
    // something in front, and the POST to "/admin/config/rule" differs from the first row only in
    // its method.
    const struct
    {
        FrontendMsg_Head::Method method;
        const char* url;
        QString mark;
    } cases[] = {
        {FrontendMsg_Head::HTTP_GET, "/admin/config/rule", QStringLiteral("config_word")},
        {FrontendMsg_Head::HTTP_GET, "/admin/config/rule/7", QStringLiteral("config_word_number")},
        {FrontendMsg_Head::HTTP_GET, "/admin/schema/default", QStringLiteral("schema_default")},
        {FrontendMsg_Head::HTTP_GET, "/admin/schema/defaults", QString()},
        {FrontendMsg_Head::HTTP_GET, "/x/admin/config/rule", QString()},
        {FrontendMsg_Head::HTTP_POST, "/admin/config/rule", QString()},
        {FrontendMsg_Head::HTTP_POST, "/file/x", firstOverlap},
        {FrontendMsg_Head::HTTP_POST, "/file/x/y", QStringLiteral("overlap_any")},
        {FrontendMsg_Head::HTTP_GET, "/my", QStringLiteral("myinternal")},
        {FrontendMsg_Head::HTTP_GET, "/lower", QString()},
        {FrontendMsg_Head::HTTP_GET, "/mixed", QString()},
        {FrontendMsg_Head::HTTP_GET, "/urlonly", QString()},
        {FrontendMsg_Head::HTTP_GET, "", QString()},
        {FrontendMsg_Head::HTTP_GET, "/upper/x", QString()},
        {FrontendMsg_Head::HTTP_GET, "/excluded", QString()},
        {FrontendMsg_Head::HTTP_DELETE, "/admin/config/rule", QString()},
    };
    for (const auto& c : cases) {
        // Each attempt needs a fresh context because the workflow runs on the one passed in and
        // Record appends to a trail already there. Sharing one would turn the second row's mark
        // into "config_word,config_word_number".
        WorkflowContext context = factory.getTemplateContext();
        EXPECT_EQ(markOf(factory.createWorkflow(context, c.method, std::string(c.url))), c.mark) << c.url;
        // A context on a loader of its own loads each definition it tries
        // through that loader, and chooses the same.
        WorkflowContext ownLoader = factory.getTemplateContext();
        ownLoader.m_loader = std::make_shared<tesk::workflow::WorkflowConfigurationLoader>();
        EXPECT_EQ(markOf(factory.createWorkflow(ownLoader, c.method, std::string(c.url))), c.mark)
            << c.url << " on a loader of its own";
    }
    // None of these five methods may reach a definition under "/patch". The result is compared
    // with null directly, as there is no workflow to run or delete.
    for (const FrontendMsg_Head::Method method : {FrontendMsg_Head::HTTP_GET, FrontendMsg_Head::HTTP_POST,
                                                  FrontendMsg_Head::HTTP_PUT, FrontendMsg_Head::HTTP_DELETE,
                                                  FrontendMsg_Head::HTTP_HEAD}) {
        WorkflowContext context = factory.getTemplateContext();
        EXPECT_EQ(factory.createWorkflow(context, method, std::string("/patch")), nullptr);
    }
}

TEST_F(WorkflowFactoryTest, PatternMatchesTheWholeUrlAndNothingAroundIt)
{
    WorkflowFactory factory(routes, &registry, {});
    // The rows separate a true whole-text match from near misses. A "$" in a Perl-style expression
    // also matches before a final newline, so "/t/abc\n" must be refused explicitly. Anchors put
    // around "/a|/b" without a group would bind to one alternative each and let "/ax" and "x/b"
    // through.
    const struct
    {
        const char* pattern;
        // A std::string rather than a char pointer, so that a zero byte can be part of the URL:
        // the row with length 7 holds the six characters of "/t/abc" and the zero after them.
        std::string url;
        bool handled;
    } cases[] = {
        {"/t/(\\w+)", "/t/abc", true},
        {"/t/(\\w+)", "/t/abc\n", false},
        {"/t/(\\w+)", "/t/abc\r", false},
        {"/t/(\\w+)", std::string("/t/abc\0", 7), false},
        {"/t/(\\w+)", "/t/abc\n/x", false},
        {"/t/(\\w+)", "\n/t/abc", false},
        {"/t/.*", "/t/abc", true},
        {"/t/.*", "/t/abc\n", false},
        {"/a|/b", "/a", true},
        {"/a|/b", "/b", true},
        {"/a|/b", "/ax", false},
        {"/a|/b", "x/b", false},
        {"/t/abc", "/t/abc", true},
        {"/t/abc", "/t/abc\n", false},
        {"/t/abc", "/t/abcd", false},
        {"/t/abc", "/t/ab", false},
    };
    for (const auto& c : cases) {
        WorkflowContext context = factory.getTemplateContext();
        // The smallest definition for this purpose: one REST trigger with the pattern under test
        // and a start block that leads nowhere. It is built in memory, so canHandle() is asked
        // directly and no other definition can answer instead.
        const QVariantMap definition{
            {QStringLiteral("triggers"),
             QVariantMap{{QStringLiteral("rest"), QVariantMap{{QStringLiteral("method"), QStringLiteral("GET")},
                                                              {QStringLiteral("url"), QString::fromUtf8(c.pattern)}}}}},
            {QStringLiteral("blocks"),
             QVariantMap{{QStringLiteral("start"), QVariantMap{{QStringLiteral("type"), QStringLiteral("Pass")},
                                                               {QStringLiteral("transition"), QVariantMap()}}}}},
        };
        // Percent encoding makes control characters visible in a failure message: "/t/abc\n" is
        // printed as "%2Ft%2Fabc%0A".
        EXPECT_EQ(BaseWorkflow(definition, context).canHandle(FrontendMsg_Head::HTTP_GET, c.url), c.handled)
            << c.pattern << " on " << QByteArray::fromStdString(c.url).toPercentEncoding().toStdString();
    }
}

TEST_F(WorkflowFactoryTest, EventReachesItsDefinitionWithTheDataInTheContext)
{
    WorkflowFactory factory(routes, &registry, {});
    const QStringList order = walked(routes);
    // Events resolve duplicates the other way round from REST requests: the definition met later
    // in the walk wins, hence ">" here where the overlap test uses "<".
    const QString laterDuplicate = order.indexOf(QStringLiteral(":/workflows/routes/event_dup_a.workflow"))
                                           > order.indexOf(QStringLiteral(":/workflows/routes/event_dup_b.workflow"))
                                       ? QStringLiteral("dup_a")
                                       : QStringLiteral("dup_b");

    WorkflowContext context = factory.getTemplateContext();
    context.insert(QStringLiteral("kept"), 1);
    context.insert(QStringLiteral("replaced"), 1);
    const TESKEvent top(QStringLiteral("EVENT_TOP"), {{QStringLiteral("replaced"), 2}, {QStringLiteral("added"), 3}});
    // The event's data goes into the caller's context as part of the creation. The three checks
    // that follow come before markOf() runs the workflow, so they see the effect of
    // createWorkflow() alone: "kept" stays 1, "replaced" goes from 1 to 2 and "added" appears.
    BaseWorkflow* workflow = factory.createWorkflow(context, top);
    EXPECT_EQ(context.m_variables.value(QStringLiteral("kept")), QVariant(1));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("replaced")), QVariant(2));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("added")), QVariant(3));
    EXPECT_EQ(markOf(workflow), QStringLiteral("top"));

    WorkflowContext subContext = factory.getTemplateContext();
    EXPECT_EQ(markOf(factory.createWorkflow(subContext, TESKEvent(QStringLiteral("EVENT_SUB")))), QStringLiteral("sub"));
    WorkflowContext dupContext = factory.getTemplateContext();
    EXPECT_EQ(markOf(factory.createWorkflow(dupContext, TESKEvent(QStringLiteral("EVENT_DUP")))), laterDuplicate);

    // An event without a definition must leave the context as it was. The event carries "kept" as
    // 2, so a copy made before the lookup would show up as 2 instead of 1.
    WorkflowContext unknownContext = factory.getTemplateContext();
    unknownContext.insert(QStringLiteral("kept"), 1);
    EXPECT_EQ(factory.createWorkflow(unknownContext,
                                     TESKEvent(QStringLiteral("NO_SUCH_EVENT"), {{QStringLiteral("kept"), 2}})),
              nullptr);
    EXPECT_EQ(unknownContext.m_variables, (QVariantMap{{QStringLiteral("kept"), 1}}));
}

TEST_F(WorkflowFactoryTest, NameIsLookedUpUnderTheShippedFolder)
{
    WorkflowFactory factory(routes, &registry, {});
    WorkflowContext context = factory.getTemplateContext();
    EXPECT_EQ(markOf(factory.createWorkflow(context, QStringLiteral("routes/invalid_rest_request.workflow"))),
              QStringLiteral("invalid request"));
    // A second context, because the first one already holds the trail "invalid request". The
    // lookups further down may reuse the first, since they create nothing that could run on it.
    WorkflowContext subContext = factory.getTemplateContext();
    EXPECT_EQ(markOf(factory.createWorkflow(subContext, QStringLiteral("routes/sub/myinternal.workflow"))),
              QStringLiteral("myinternal"));
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("routes/absent.workflow")), nullptr);
    // Present in the resources but outside the factory's folder.
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("valid/rest.workflow")), nullptr);
    // The name has to include the folder "routes/"; the bare file name of an existing definition
    // finds nothing.
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("invalid_rest_request.workflow")), nullptr);
    // Not definitions: other endings, upper case, a folder.
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("routes/notes.workflow.bak")), nullptr);
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("routes/UPPER.WORKFLOW")), nullptr);
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("routes/folder.workflow")), nullptr);
}

TEST_F(WorkflowFactoryTest, ListingForTheFrontEndLeavesOutInternalDefinitions)
{
    WorkflowFactory factory(routes, &registry, {QStringLiteral(":/workflows/routes/excluded.workflow")});
    // The caller owns the listed workflows, so everything the checks need is copied out of them
    // before they are deleted.
    QList<BaseWorkflow*> listed = factory.getWorkflows();
    QStringList internals;
    QStringList urls;
    for (BaseWorkflow* workflow : std::as_const(listed)) {
        // An event trigger alone does not keep a definition out of the listing: both EVENT_DUP
        // definitions are expected among the results.
        if (!workflow->getTriggers().internal.isEmpty())
            internals.append(workflow->getTriggers().internal);
        urls.append(workflow->getTriggers().url);
    }
    // Deletes the workflows but leaves the pointers in the list, so its size can still be compared
    // afterwards. The pointers themselves must not be followed any more.
    qDeleteAll(listed);
    // Every definition but the excluded one and the two internal.workflow files.
    EXPECT_EQ(listed.size(), walked(routes).size() - 3);
    internals.sort();
    EXPECT_EQ(internals, (QStringList{QStringLiteral("EVENT_DUP"), QStringLiteral("EVENT_DUP")}));
    EXPECT_TRUE(urls.contains(QStringLiteral("/my")));
    EXPECT_FALSE(urls.contains(QStringLiteral("/excluded")));
}

TEST_F(WorkflowFactoryTest, TemplateContextCopiesCarryTheFactoryServices)
{
    WorkflowFactory factory(routes, &registry, {});
    const WorkflowContext before = factory.getTemplateContext();
    EXPECT_EQ(before.m_depth, 2);
    EXPECT_EQ(before.m_services, nullptr);
    EXPECT_EQ(before.m_blockRegistry, &registry);
    EXPECT_NE(before.m_loader, nullptr);
    EXPECT_TRUE(before.m_variables.isEmpty());
    EXPECT_EQ(before.m_restChannel, nullptr);

    // The factory only keeps the address of the services. Contexts copied after setServices()
    // carry it, and they share the loader of the earlier copy instead of getting a new one.
    tesk::ServiceRegistry services;
    factory.setServices(&services);
    const WorkflowContext after = factory.getTemplateContext();
    EXPECT_EQ(after.m_services, &services);
    EXPECT_EQ(after.m_loader, before.m_loader);
}

TEST_F(WorkflowFactoryTest, ValidDefinitionsPassAndRunWithExpressions)
{
    WorkflowFactory factory(QStringLiteral(":/workflows/valid"), &registry, {});
    // Validation happens before any services are set, so checking a definition must not depend on
    // a running evaluation pool.
    EXPECT_NO_THROW(factory.validateWorkflows());

    EvaluationPool pool(1);
    pool.init();
    tesk::ServiceRegistry services;
    services.add<EvaluationPool>(&pool);
    // The services must be set before the template contexts are taken in the loop, otherwise the
    // copies would carry a null pointer and the run could not find the pool through them.
    factory.setServices(&services);
    // The same event takes a different path depending on its data: a count of 2 ends in the block
    // marked "many", a count of 1 in the one marked "one".
    for (const auto& [count, expected] : {std::pair{2, "start,many"}, std::pair{1, "start,one"}}) {
        WorkflowContext context = factory.getTemplateContext();
        EXPECT_EQ(markOf(factory.createWorkflow(context, TESKEvent(QStringLiteral("VALID_EVENT"),
                                                                   {{QStringLiteral("count"), count}}))),
                  QString::fromUtf8(expected));
        // Read from the caller's context after the workflow has been deleted, which works because
        // the run wrote to that context and not to a copy of its own.
        EXPECT_EQ(context.m_variables.value(QStringLiteral("workflow.result")), QVariant(true));
    }
    pool.deinit();
}

TEST_F(WorkflowFactoryTest, InvalidDefinitionsThrowEveryLineJoined)
{
    WorkflowFactory factory(QStringLiteral(":/workflows/invalid"), &registry, {});
    // The expected line for each file, by path. A file added to the folder needs an entry here,
    // because value() returns an empty text for an unknown path and would put an empty line into
    // the expected message.
    const QMap<QString, QString> lines{
        {QStringLiteral(":/workflows/invalid/no_start.workflow"),
         QStringLiteral(":/workflows/invalid/no_start.workflow: Workflow doesn't have a 'start' item")},
        {QStringLiteral(":/workflows/invalid/bad_type.workflow"),
         QStringLiteral(":/workflows/invalid/bad_type.workflow: WorkflowBlock not available 'Unknown'")},
    };
    // One exception has to report both files, so validation may not stop at the first. The lines
    // are put together in walk order, which decides which of them comes first.
    QStringList expected;
    for (const QString& path : walked(QStringLiteral(":/workflows/invalid")))
        expected.append(lines.value(path));
    EXPECT_EQ(testsupport::thrownMessage([&] { factory.validateWorkflows(); }, 0), expected.join(QLatin1Char('\n')));
}

TEST_F(WorkflowFactoryTest, NoDefinitionsValidateAndAnswerNothing)
{
    WorkflowFactory factory(QStringLiteral(":/workflows/none"), &registry, {});
    EXPECT_NO_THROW(factory.validateWorkflows());
    WorkflowContext context = factory.getTemplateContext();
    EXPECT_EQ(factory.createWorkflow(context, FrontendMsg_Head::HTTP_GET, std::string("/")), nullptr);
    EXPECT_EQ(factory.createWorkflow(context, TESKEvent(QStringLiteral("ANY"))), nullptr);
    // This name exists under the routes folder, but the factory was built on another one.
    EXPECT_EQ(factory.createWorkflow(context, QStringLiteral("routes/config_word.workflow")), nullptr);
    EXPECT_TRUE(factory.getWorkflows().isEmpty());
}

TEST_F(WorkflowFactoryTest, UnloadableDefinitionStopsTheConstruction)
{
    // The factory is built inside the lambda because the exception comes from its constructor.
    // Only the beginning and the end of the message are compared, which leaves the parser's own
    // wording in between open.
    const QString message = testsupport::thrownMessage(
        [&] { WorkflowFactory factory(QStringLiteral(":/workflows/broken"), &registry, {}); }, 0);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Can't parse workflow configuration file; error='")))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("path=':/workflows/broken/broken.workflow'"))) << message.toStdString();
}

TEST_F(WorkflowFactoryTest, PostedDefinitionIsCheckedOnly)
{
    WorkflowFactory factory(QStringLiteral(":/workflows/valid"), &registry, {});
    factory.validateWorkflows();

    // Unlike validateWorkflows(), which throws, validateWorkflow() returns its errors as a list,
    // empty for an accepted definition. Errors in the basic structure stand alone, while later
    // ones start with "workflow: ", in the place where a definition from a file shows its path.
    const struct
    {
        const char* definition;
        QStringList errors;
    } cases[] = {
        {R"({"triggers": {"rest": {"method": "GET", "url": "/posted", "restricted": false}},
             "blocks": {"start": {"type": "Pass", "transition": {}}}})",
         {}},
        {R"({"triggers": {}})", {QStringLiteral("Missing key in object; key='blocks'")}},
        {R"({"triggers": {}, "blocks": {"start": 5}})", {QStringLiteral("'start' is not an object")}},
        {R"({"triggers": {}, "blocks": {"start": {"type": "Nope", "transition": {}}}})",
         {QStringLiteral("workflow: WorkflowBlock not available 'Nope'")}},
        // Clashes with a shipped definition's trigger.
        {R"({"triggers": {"rest": {"method": "GET", "url": "/valid/rest"}},
             "blocks": {"start": {"type": "ValidateSession", "transition": {}}}})",
         {QStringLiteral("workflow: Duplicated REST trigger: GET /valid/rest")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(factory.validateWorkflow(json(c.definition)), c.errors) << c.definition;
        // A posted trigger is never recorded: the same definition passes again.
        EXPECT_EQ(factory.validateWorkflow(json(c.definition)), c.errors) << c.definition;
    }
}

TEST_F(WorkflowFactoryTest, ValidationsFromManyThreadsDoNotMix)
{
    WorkflowFactory factory(QStringLiteral(":/workflows/valid"), &registry, {});
    const QJsonObject valid = json(R"({"triggers": {}, "blocks": {"start": {"type": "Pass", "transition": {}}}})");
    const QJsonObject invalid = json(R"({"triggers": {}, "blocks": {"begin": {"type": "Pass", "transition": {}}}})");
    const QStringList invalidErrors{QStringLiteral("workflow: Workflow doesn't have a 'start' item")};
    // The threads only count mismatches; the comparison with the test framework is made once, on
    // the main thread.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // thread is running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads start with opposite definitions: for i = 0, thread 0 checks
                // the valid one and thread 1 the invalid one. Over 4 times 50 rounds each kind is
                // checked 100 times, so errors leaking from one call into another would show up as
                // a wrong list.
                const bool useValid = (t + i) % 2 == 0;
                const QStringList errors = factory.validateWorkflow(useValid ? valid : invalid);
                if (errors != (useValid ? QStringList() : invalidErrors))
                    ++wrong;
            }
        });
    }
    // Joining comes before reading the counter, and also before the factory and the two
    // definitions that the threads use by reference go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
