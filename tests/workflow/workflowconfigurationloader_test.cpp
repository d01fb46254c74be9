/*
 * Checks how workflow definitions written as JSON turn into configurations: which ones are refused
 * and with what message, what fills the gaps, which requests a configuration answers, and when two
 * loads yield the same object. Definitions come from a small builder or from literal JSON and
 * enter through loadFromJson, load, loadConfigFromFile or parseUncached. Two kinds of reuse are
 * told apart throughout: a content cache shared by all loaders, and a path index that belongs to
 * one loader. Sharing is therefore tested by comparing pointers, while parsing is tested by
 * comparing values.
 */
#include "FrontendMsg.pb.h"
#include "support/rowname.h"
#include "support/thrown.h"
#include "workflow/workflowconfiguration.h"
#include "workflow/workflowconfigurationloader.h"
#include "workflowtestsupport.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonParseError>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace workflowconfigurationloader_test {

using tesk::protocol::FrontendMsg_Head;
using tesk::workflow::WorkflowConfiguration;
using tesk::workflow::WorkflowConfigurationLoader;
using testsupport::thrownMessage;
using workflowtest::json;

namespace {

// The process-wide cache is keyed by content: every test makes its
// definitions unique with its own internal event name.
QJsonObject definition(const QString& event, const QString& url = QString())
{
    QJsonObject triggers{{QStringLiteral("internal"), event}};
    // With an empty url the rest trigger is left out altogether, not written with an empty
    // pattern, so the definition reacts to its internal event only.
    if (!url.isEmpty())
        triggers.insert(QStringLiteral("rest"), QJsonObject{{QStringLiteral("method"), QStringLiteral("GET")},
                                                            {QStringLiteral("url"), url}});
    // One Pass block with an empty transition object is enough, because a block needs both its
    // type and its transition to be accepted.
    return QJsonObject{
        {QStringLiteral("triggers"), triggers},
        {QStringLiteral("blocks"),
         QJsonObject{{QStringLiteral("start"), QJsonObject{{QStringLiteral("type"), QStringLiteral("Pass")},
                                                           {QStringLiteral("transition"), QJsonObject()}}}}},
    };
}

// Truncate matters because some tests write the same path twice. The content reaches the disk when
// the QFile is destroyed on return, so a loader may open the path right after the call. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// Gives the indented form, whose bytes differ from the compact form of the same object.
QByteArray text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

// One refused definition with the exact message expected. The text must give a non-empty object,
// since the cached test asserts that before it loads anything.
struct RejectionCase
{
    const char* name;
    const char* definition;
    const char* message;
};

// Rows with two faults fix the order of the checks. {"x": 1} lacks both keys but must report
// 'triggers'. In the row with "b": 1 and an "a" that has no transition, the answer is a's missing
// key, because ids are visited in sorted order; document order would give "'b' is not an object"
// instead.
const RejectionCase rejections[] = {
    {"no triggers", R"J({"blocks": {}})J", "Missing key in object; key='triggers'"},
    {"triggers not an object", R"J({"triggers": [], "blocks": {}})J", "'triggers' is not an object"},
    {"no blocks", R"J({"triggers": {"internal": "r1"}})J", "Missing key in object; key='blocks'"},
    {"blocks not an object", R"J({"triggers": {"internal": "r2"}, "blocks": "start"})J", "'blocks' is not an object"},
    {"triggers checked before blocks", R"J({"x": 1})J", "Missing key in object; key='triggers'"},
    {"block is a number", R"J({"triggers": {"internal": "r3"}, "blocks": {"start": 3}})J", "'start' is not an object"},
    {"block without type", R"J({"triggers": {"internal": "r4"}, "blocks": {"start": {"transition": {}}}})J",
     "Missing key in object; key='type'"},
    {"type not a string", R"J({"triggers": {"internal": "r5"}, "blocks": {"start": {"type": 1, "transition": {}}}})J",
     "'type' is not a string"},
    {"block without transition", R"J({"triggers": {"internal": "r6"}, "blocks": {"start": {"type": "Pass"}}})J",
     "Missing key in object; key='transition'"},
    {"transition not an object",
     R"J({"triggers": {"internal": "r7"}, "blocks": {"start": {"type": "Pass", "transition": "end"}}})J",
     "'transition' is not an object"},
    {"blocks visited in id order",
     R"J({"triggers": {"internal": "r8"}, "blocks": {"b": 1, "a": {"type": "Pass"}}})J",
     "Missing key in object; key='transition'"},
    {"wf_options not a list",
     R"J({"triggers": {"internal": "r9"}, "blocks": {}, "wf_options": {}})J", "'wf_options' is not an list"},
    {"wf_options top level not a group",
     R"J({"triggers": {"internal": "r10"}, "blocks": {},
         "wf_options": [{"type": "row", "id": "r", "fields": []}]})J",
     "Top level workflow options must be 'group', type given is 'row'"},
    {"wf_options option of unknown type",
     R"J({"triggers": {"internal": "r11"}, "blocks": {},
         "wf_options": [{"type": "group", "id": "g", "display_name": "G",
                         "fields": [{"type": "text", "id": "t", "display_name": "T"}]}]})J",
     "Invalid workflow option type 'text'"},
    {"blocks checked before wf_options",
     R"J({"triggers": {"internal": "r12"}, "blocks": {"start": 1}, "wf_options": {}})J", "'start' is not an object"},
};

class LoaderRejectionTest : public testing::TestWithParam<RejectionCase>
{
};

TEST_P(LoaderRejectionTest, CachedAndUncachedParsesGiveTheMessage)
{
    const QJsonObject object = json(GetParam().definition);
    // An empty object would always fail on the missing 'triggers' key, whatever the row is about,
    // so such a row is stopped before it can mislead.
    ASSERT_FALSE(object.isEmpty());
    WorkflowConfigurationLoader loader;
    const QString expected = QString::fromUtf8(GetParam().message);
    EXPECT_EQ(thrownMessage([&] { loader.loadFromJson(object); }, 0), expected);
    // Nothing was cached: the same text fails again.
    EXPECT_EQ(thrownMessage([&] { loader.loadFromJson(object); }, 0), expected);
    // The uncached parse needs no loader object and has to refuse the definition with the same
    // words as the cached one.
    EXPECT_EQ(thrownMessage([&] { WorkflowConfigurationLoader::parseUncached(object); }, 0), expected);
}

// Faults in the content keep their plain message when the definition comes from a file: no path is
// added, unlike the faults for opening or parsing the file.
TEST_P(LoaderRejectionTest, FileLoadGivesTheMessage)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.workflow"));
    writeFile(path, GetParam().definition);
    WorkflowConfigurationLoader loader;
    EXPECT_EQ(thrownMessage([&] { loader.load(path); }, 0), QString::fromUtf8(GetParam().message));
}

// Each row of the table runs through both parameterised tests, and the last argument supplies the
// name of each instance.
INSTANTIATE_TEST_SUITE_P(Definitions, LoaderRejectionTest, testing::ValuesIn(rejections),
                         testsupport::rowName<RejectionCase>);

// A file that can't be opened or isn't JSON is reported with its path. One that is JSON but has an
// array as its root gets a message without the path.
TEST(LoaderTest, FileFaultsNameThePath)
{
    QTemporaryDir dir;
    WorkflowConfigurationLoader loader;

    const QString missing = dir.filePath(QStringLiteral("missing.workflow"));
    EXPECT_EQ(thrownMessage([&] { loader.load(missing); }, 0),
              QStringLiteral("Can't open workflow configuration file; path='%1'").arg(missing));

    const QString broken = dir.filePath(QStringLiteral("broken.workflow"));
    // The text stops where the value of "blocks" should begin, so it can't be valid JSON.
    const QByteArray brokenText = R"J({"triggers": {}, "blocks": )J";
    writeFile(broken, brokenText);
    QJsonParseError parseError;
    // The expected error text is taken from Qt's own parser, so the test doesn't depend on how Qt
    // words it. The assertion below makes sure that the sample really is broken.
    QJsonDocument::fromJson(brokenText, &parseError);
    ASSERT_NE(parseError.error, QJsonParseError::NoError);
    EXPECT_EQ(thrownMessage([&] { loader.load(broken); }, 0),
              QStringLiteral("Can't parse workflow configuration file; error='%1', path='%2'")
                  .arg(parseError.errorString(), broken));

    const QString array = dir.filePath(QStringLiteral("array.workflow"));
    writeFile(array, "[1, 2]");
    EXPECT_EQ(thrownMessage([&] { loader.load(array); }, 0), QStringLiteral("Json root is not an object"));
}

// One definition covers the accepted shapes together with the tolerated oddities: unknown keys,
// targets that are numbers, and options that are an array.
TEST(LoaderTest, ParsesTriggersBlocksTransitionsAndOptions)
{
    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* configuration = loader.loadFromJson(json(R"J({
        "triggers": {"rest": {"method": "POST", "url": "/admin/(\\w+)", "restricted": false},
                     "internal": "parse-all"},
        "blocks": {
            "start": {"type": "Reply", "ignored": 1,
                      "transition": {"default": "next", "error": "fail",
                                     "%b% == 2": "next", "%a% == 1": 7}},
            "next": {"type": "Pass", "transition": {}, "options": [1]},
            "fail": {"type": "Pass", "transition": {"default": 3},
                     "options": {"s": "&x", "n": 2.5, "i": 4, "b": true, "l": [1, "a"],
                                 "m": {"k": "v"}, "z": null}}
        },
        "unknown": "ignored"
    })J"));
    ASSERT_NE(configuration, nullptr);

    const WorkflowConfiguration::Triggers& triggers = configuration->triggers();
    EXPECT_EQ(triggers.method, QStringLiteral("POST"));
    // Inside the raw string the two backslashes are a JSON escape, so the loaded url holds a
    // single one, as in (\w+). The C++ literal here escapes the same single backslash.
    EXPECT_EQ(triggers.url, QStringLiteral("/admin/(\\w+)"));
    EXPECT_FALSE(triggers.restricted);
    EXPECT_EQ(triggers.internal, QStringLiteral("parse-all"));
    // The url is wrapped in a group between \A and \z. The group keeps an alternation within both
    // anchors: without it, /a|/b would bind \A to the first branch and \z to the second.
    EXPECT_EQ(configuration->regexp().pattern(), QStringLiteral("\\A(?:/admin/(\\w+))\\z"));
    // A configuration that came from JSON and not from a file has no path to be named after and
    // gets this fixed name.
    EXPECT_EQ(configuration->name(), QStringLiteral("workflow"));

    // Ids come out sorted, although the definition lists "start" first.
    EXPECT_EQ(configuration->blocks().keys(), (QStringList{"fail", "next", "start"}));
    // An unknown id gives a null pointer, so callers have to check before they use the block.
    EXPECT_EQ(configuration->value(QStringLiteral("missing")), nullptr);

    const WorkflowConfiguration::Block* start = configuration->value(QStringLiteral("start"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->type, QStringLiteral("Reply"));
    // "default" and "error" are taken out of the transition object into fields of their own, and
    // what remains is the map of conditions. Here four entries become two fields and a map of two,
    // in which "%a% == 1" stays as a key although its target 7 is unusable.
    EXPECT_EQ(start->defaultTransition, QStringLiteral("next"));
    EXPECT_EQ(start->errorTransition, QStringLiteral("fail"));
    // A target that is not a text reads as empty, which ends the run.
    const QMap<QString, QString> transitions{{QStringLiteral("%a% == 1"), QString()},
                                             {QStringLiteral("%b% == 2"), QStringLiteral("next")}};
    EXPECT_EQ(start->transitions, transitions);
    EXPECT_TRUE(start->options.isEmpty());

    const WorkflowConfiguration::Block* next = configuration->value(QStringLiteral("next"));
    ASSERT_NE(next, nullptr);
    // The options of "next" are an array. That is not refused as a wrong transition would be, but
    // read as no options.
    EXPECT_TRUE(next->options.isEmpty());
    EXPECT_TRUE(next->transitions.isEmpty());
    EXPECT_TRUE(next->defaultTransition.isEmpty());
    EXPECT_TRUE(next->errorTransition.isEmpty());

    const WorkflowConfiguration::Block* fail = configuration->value(QStringLiteral("fail"));
    ASSERT_NE(fail, nullptr);
    // The numeric target 3 reads just like a missing default, so the block can't be told apart
    // from one without it.
    EXPECT_TRUE(fail->defaultTransition.isEmpty());
    const QVariantMap& options = fail->options;
    // The leading ampersand is still there: loading stores option texts as written and resolves
    // nothing.
    EXPECT_EQ(options.value(QStringLiteral("s")), QVariant(QStringLiteral("&x")));
    EXPECT_EQ(options.value(QStringLiteral("n")).toDouble(), 2.5);
    EXPECT_EQ(options.value(QStringLiteral("i")).toInt(), 4);
    // The type is checked, not the value, because toBool would also accept a number or a text such
    // as "true".
    EXPECT_EQ(options.value(QStringLiteral("b")).typeId(), QMetaType::Bool);
    // QVariant compares numbers by value across numeric types, so the int 1 matches whichever
    // number type the JSON conversion chose.
    EXPECT_EQ(options.value(QStringLiteral("l")), QVariant(QVariantList{1, QStringLiteral("a")}));
    EXPECT_EQ(options.value(QStringLiteral("m")), QVariant(QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}));
    // A null option keeps its key. value() alone couldn't show this, since it returns an equally
    // null QVariant for a key that is absent.
    EXPECT_TRUE(options.contains(QStringLiteral("z")));
    EXPECT_TRUE(options.value(QStringLiteral("z")).isNull());
}

// Holds the triggers object as JSON text and the values expected after loading; a
// default-constructed QString stands for a field that must read as empty.
struct TriggerCase
{
    const char* label;
    const char* triggers;
    QString method;
    QString url;
    bool restricted;
};

// Faulty parts of the rest trigger are tolerated and replaced by defaults. Access stays restricted
// unless the flag is a real JSON false: the text "false" still gives true. The flag is read apart
// from its neighbours, so the last row is unrestricted even though its method and url are
// unusable.
TEST(LoaderTest, ReadsTriggerDefaults)
{
    const TriggerCase cases[] = {
        {"no rest", R"J({"internal": "t1"})J", {}, {}, true},
        {"rest not an object", R"J({"rest": "GET /x", "internal": "t2"})J", {}, {}, true},
        {"restricted as text", R"J({"rest": {"method": "GET", "url": "/x", "restricted": "false"}, "internal": "t3"})J",
         QStringLiteral("GET"), QStringLiteral("/x"), true},
        {"restricted missing", R"J({"rest": {"method": "GET", "url": "/y"}, "internal": "t4"})J", QStringLiteral("GET"),
         QStringLiteral("/y"), true},
        {"method and url not texts", R"J({"rest": {"method": 1, "url": [], "restricted": false}, "internal": "t5"})J",
         {}, {}, false},
    };
    WorkflowConfigurationLoader loader;
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.label);
        QJsonObject object = definition(QString());
        // insert replaces the value of an existing key, so only the blocks of the built definition
        // survive and the row's triggers take the place of its own.
        object.insert(QStringLiteral("triggers"), json(c.triggers));
        const WorkflowConfiguration::Triggers& triggers = loader.loadFromJson(object)->triggers();
        EXPECT_EQ(triggers.method, c.method);
        EXPECT_EQ(triggers.url, c.url);
        EXPECT_EQ(triggers.restricted, c.restricted);
    }
    // The key "triggers" has to be an object, but its internal event may have the wrong type and
    // then reads as empty. The empty blocks object is accepted as well.
    const QJsonObject internalNotText = json(R"J({"triggers": {"internal": 5}, "blocks": {}})J");
    EXPECT_TRUE(loader.loadFromJson(internalNotText)->triggers().internal.isEmpty());
}

// The first two fields go into the definition, the next two form the request. The request URL is a
// std::string of raw UTF-8 bytes, as canHandle takes it.
struct MatchCase
{
    const char* method;
    const char* url;
    FrontendMsg_Head::Method requestMethod;
    std::string requestUrl;
    bool handles;
};

// The method must match in full and in case, so "get" doesn't answer a GET and an empty method
// answers nothing. The URL must match from end to end: /admin/schema refuses both
// /admin/schema/default and /x/admin/schema. For /admin/config/rule/7, "rule" fills (\w+) and "7"
// fills (\d+). The pattern "/x(" isn't a valid expression, so it loads but refuses even the
// identical text.
TEST(LoaderTest, CanHandleNeedsTheExactMethodAndTheWholeUrl)
{
    const MatchCase cases[] = {
        {"GET", "/admin/schema", FrontendMsg_Head::HTTP_GET, "/admin/schema", true},
        {"GET", "/admin/schema", FrontendMsg_Head::HTTP_GET, "/admin/schema/default", false},
        {"GET", "/admin/schema", FrontendMsg_Head::HTTP_GET, "/x/admin/schema", false},
        {"GET", "/admin/schema", FrontendMsg_Head::HTTP_POST, "/admin/schema", false},
        {"get", "/admin/schema", FrontendMsg_Head::HTTP_GET, "/admin/schema", false},
        {"PATCH", "/admin/schema", FrontendMsg_Head::HTTP_PUT, "/admin/schema", false},
        {"", "/admin/schema", FrontendMsg_Head::HTTP_GET, "/admin/schema", false},
        {"POST", "/admin/config/(\\w+)/(\\d+)", FrontendMsg_Head::HTTP_POST, "/admin/config/rule/7", true},
        {"PUT", "/a|/b", FrontendMsg_Head::HTTP_PUT, "/b", true},
        {"DELETE", "/file/d\u00e9j\u00e0", FrontendMsg_Head::HTTP_DELETE, "/file/d\xc3\xa9j\xc3\xa0", true},
        {"HEAD", "/x(", FrontendMsg_Head::HTTP_HEAD, "/x(", false},
    };
    WorkflowConfigurationLoader loader;
    int n = 0;
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url + " <- " + c.requestUrl);
        // Several rows share the same method and url; the counter in the event name gives each of
        // them a configuration of its own.
        QJsonObject triggers{{QStringLiteral("internal"), QStringLiteral("match-%1").arg(++n)},
                             {QStringLiteral("rest"), QJsonObject{{QStringLiteral("method"), QString::fromUtf8(c.method)},
                                                                  {QStringLiteral("url"), QString::fromUtf8(c.url)}}}};
        QJsonObject object = definition(QString());
        object.insert(QStringLiteral("triggers"), triggers);
        EXPECT_EQ(loader.loadFromJson(object)->canHandle(c.requestMethod, c.requestUrl), c.handles);
    }
}

// Most URLs are refused by the text the pattern starts with, before the
// expression runs: every pattern and URL must still answer as the anchored
// expression alone does.
TEST(LoaderTest, CanHandleAnswersAsTheAnchoredPatternForEveryUrl)
{
    // Many of these would trip a prefix taken naively up to the first special character. "/files?"
    // also matches /file and "/fil{0}e" matches /fie, so a quantified character can't belong to
    // the prefix. "/a|/b" has two different beginnings, "(?i)/FILE" also matches /file, and
    // \Q...\E quotes its content.
    const char* const patterns[] = {
        "/file/([0-9a-f]{32})", "/file/batch", "/files?", "/file*", "/fil{0}e", "/file+", "/a|/b", "/x(a|b)/y",
        "(?i)/FILE", "/file\\.txt", "/file.txt", "/[f]ile", "^/file$", "/file$", "/d\u00e9j\u00e0/x", "", "/x(",
        "/admin/engine/([A-Za-z0-9.-]+_(?:[0-9]+|\\*)_[a-z]+)", "/ssologin/oidc/(.+)", "/file/\\d+", "/fi\\Qle\\E",
    };
    // The URLs are near misses of the patterns. /fileatxt fits "/file.txt" but not the escaped
    // "/file\.txt", and the hex name ending in F falls outside [0-9a-f]. "/file" with a newline
    // separates $ from \z: $ may match before a final newline, while \z may not. One URL is not
    // valid UTF-8.
    const std::string urls[] = {
        "", "/", "/file", "/fil", "/files", "/filee", "/fie", "/FILE", "/file.txt", "/fileatxt", "/file/batch",
        "/file/0123456789abcdef0123456789abcdef", "/file/0123456789abcdef0123456789abcdeF", "/a", "/b", "/xa/y",
        "/d\xc3\xa9j\xc3\xa0/x", "/d\xff\xa9j/x", "/file\n", "/file/12", "/admin/engine/a.b_1_x", "/ssologin/oidc/z",
        "/x(",
    };
    WorkflowConfigurationLoader loader;
    int n = 0;
    for (const char* pattern : patterns) {
        const QString text = QString::fromUtf8(pattern);
        QJsonObject triggers{{QStringLiteral("internal"), QStringLiteral("prefix-%1").arg(++n)},
                             {QStringLiteral("rest"), QJsonObject{{QStringLiteral("method"), QStringLiteral("GET")},
                                                                  {QStringLiteral("url"), text}}}};
        QJsonObject object = definition(QString());
        object.insert(QStringLiteral("triggers"), triggers);
        const WorkflowConfiguration* configuration = loader.loadFromJson(object);
        // The reference answer comes from a plain QRegularExpression built without the loader. For
        // the invalid "/x(" it has no match for any URL, and canHandle must agree.
        const QRegularExpression expression(QRegularExpression::anchoredPattern(text));
        for (const std::string& url : urls) {
            SCOPED_TRACE(std::string(pattern) + " <- " + url);
            EXPECT_EQ(configuration->canHandle(FrontendMsg_Head::HTTP_GET, url),
                      expression.match(QString::fromStdString(url)).hasMatch());
        }
    }
}

// Traces the name of one shared object through several loads. It becomes the first path, then the
// second path, then "workflow", and each change shows through pointers handed out earlier.
TEST(LoaderTest, EqualContentSharesOneConfigurationNamedByTheLatestLoad)
{
    QTemporaryDir dir;
    const QJsonObject object = definition(QStringLiteral("shared-content"));
    const QString first = dir.filePath(QStringLiteral("first.workflow"));
    const QString second = dir.filePath(QStringLiteral("second.workflow"));
    writeFile(first, text(object));
    // The second file is compact and the first is indented. Their bytes differ, so the shared
    // configuration has to be found by the parsed content and not by the file's text.
    writeFile(second, QJsonDocument(object).toJson(QJsonDocument::Compact));

    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* fromFirst = loader.load(first);
    EXPECT_EQ(fromFirst->name(), first);
    const WorkflowConfiguration* fromSecond = loader.load(second);
    // The second path is new to the index, so the file is read, but its content is already cached.
    // The existing object is returned and takes the new name.
    EXPECT_EQ(fromSecond, fromFirst);
    EXPECT_EQ(fromFirst->name(), second);

    // Another loader shares the content cache too.
    WorkflowConfigurationLoader other;
    EXPECT_EQ(other.loadFromJson(object), fromFirst);
    EXPECT_EQ(fromFirst->name(), QStringLiteral("workflow"));

    // A hit of the path index does not rename.
    EXPECT_EQ(loader.load(first), fromFirst);
    EXPECT_EQ(fromFirst->name(), QStringLiteral("workflow"));
}

TEST(LoaderTest, PathIsReadOnceAndAFailedFileIsReadAgain)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("once.workflow"));
    writeFile(path, text(definition(QStringLiteral("read-once-1"))));

    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* loaded = loader.load(path);
    // The file now holds another definition, yet this loader must keep answering with the object
    // it has for the path.
    writeFile(path, text(definition(QStringLiteral("read-once-2"))));
    EXPECT_EQ(loader.load(path), loaded);
    EXPECT_EQ(loader.load(path)->triggers().internal, QStringLiteral("read-once-1"));
    // The path index is the loader's own, and the direct read bypasses it.
    EXPECT_EQ(loader.loadConfigFromFile(path)->triggers().internal, QStringLiteral("read-once-2"));
    // A new loader starts with an empty path index, so it reads the file and sees the new content.
    WorkflowConfigurationLoader fresh;
    EXPECT_EQ(fresh.load(path)->triggers().internal, QStringLiteral("read-once-2"));

    // A load that throws must leave no entry for its path. Otherwise the corrected file would
    // never be picked up by this loader.
    const QString failing = dir.filePath(QStringLiteral("later.workflow"));
    writeFile(failing, "{");
    // Only the fact that the load throws matters here.
    EXPECT_NE(thrownMessage([&] { loader.load(failing); }), QStringLiteral("no exception"));
    writeFile(failing, text(definition(QStringLiteral("read-again"))));
    EXPECT_EQ(loader.load(failing)->triggers().internal, QStringLiteral("read-again"));
}

TEST(LoaderTest, UncachedParseStaysOutOfTheCache)
{
    const QJsonObject object = definition(QStringLiteral("uncached"), QStringLiteral("/uncached"));
    // The caller owns what an uncached parse returns, so two parses of the same object give two
    // separate configurations.
    const std::unique_ptr<WorkflowConfiguration> first = WorkflowConfigurationLoader::parseUncached(object);
    const std::unique_ptr<WorkflowConfiguration> second = WorkflowConfigurationLoader::parseUncached(object);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->name(), QStringLiteral("workflow"));
    EXPECT_EQ(first->triggers().url, QStringLiteral("/uncached"));
    EXPECT_TRUE(first->canHandle(FrontendMsg_Head::HTTP_GET, "/uncached"));
    EXPECT_NE(first->value(QStringLiteral("start")), nullptr);

    WorkflowConfigurationLoader loader;
    const WorkflowConfiguration* cached = loader.loadFromJson(object);
    // The two uncached objects are still alive here, so an equal address could only mean that one
    // of them had been put into the cache.
    EXPECT_NE(cached, first.get());
    EXPECT_NE(cached, second.get());
    EXPECT_EQ(loader.loadFromJson(object), cached);
    // An uncached parse after a cached one is still a separate object.
    EXPECT_NE(WorkflowConfigurationLoader::parseUncached(object).get(), cached);
}

// Many threads load the same definitions at once, by content and by path,
// while the shared configurations are renamed under them.
TEST(LoaderTest, ConcurrentEqualLoadsShareOneConfiguration)
{
    // Threads with an odd number load by content, the others by path, all through one loader. Both
    // routes meet in the same cache entries and rename them in turn.
    constexpr int threadCount = 6;
    constexpr int definitionCount = 40;
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < definitionCount; ++i) {
        paths.append(dir.filePath(QStringLiteral("c%1.workflow").arg(i)));
        writeFile(paths.last(), text(definition(QStringLiteral("concurrent-%1").arg(i))));
    }
    WorkflowConfigurationLoader loader;
    // Every thread writes only to its own row, and the rows are read after the join, so the
    // pointers need no lock.
    std::vector<std::vector<const WorkflowConfiguration*>> seen(threadCount,
                                                                std::vector<const WorkflowConfiguration*>(definitionCount));
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            // Each thread waits until all have started, so that the loads overlap and the first
            // thread can't finish before the last begins.
            while (ready.load() < threadCount)
                std::this_thread::yield();
            for (int i = 0; i < definitionCount; ++i) {
                try {
                    const WorkflowConfiguration* configuration =
                        t % 2 ? loader.loadFromJson(definition(QStringLiteral("concurrent-%1").arg(i)))
                              : loader.load(paths.at(i));
                    // Other threads may rename the object between the load and this line, so its
                    // name can be a path or "workflow". Only its not being empty can be required,
                    // whereas the internal event never changes.
                    if (configuration->name().isEmpty()
                        || configuration->triggers().internal != QStringLiteral("concurrent-%1").arg(i))
                        ++failures;
                    seen[t][i] = configuration;
                } catch (...) {
                    // An exception that left the thread function would end the whole process, so
                    // it is counted and reported after the join.
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    // Thread 0 is the yardstick: every other thread must have got the same pointer for the same
    // definition, and a later load by path must still return it.
    for (int i = 0; i < definitionCount; ++i) {
        for (int t = 1; t < threadCount; ++t)
            EXPECT_EQ(seen[t][i], seen[0][i]) << "definition " << i << " thread " << t;
        EXPECT_EQ(loader.load(paths.at(i)), seen[0][i]);
    }
}

} // namespace

}  // namespace workflowconfigurationloader_test
