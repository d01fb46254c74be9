// The scan-preference conversion block against the test build of our
// engine-kernel module, which answers the conversion requests (1208) as a
// script says, and the stored schema configuration on the real database
// module beside a started schema configuration store.

#include "core/engines/handlescanprefblock.h"

#include "handlescanpreffixture.h"

#include "../coreblockrun.h"

#include "support/qtprinters.h"

namespace tesk::core {

// Opens the block's conversion task and two of its fields to the tests below. It stands in the
// block's own namespace, outside the one the tests live in.
class HandleScanPrefBlockTestAccess
{
public:
    static bool send(HandleScanPrefBlock& block, const QString& prefIn, QString& prefOut, bool& unchanged)
    {
        // The second argument is the same for all callers here. The last two are references: the
        // tests set the flag before the call and read back what the task made of both.
        return block.sendHandleScanPrefTask(prefIn, QStringLiteral("config"), prefOut, unchanged);
    }
    static QString engineConfig(const HandleScanPrefBlock& block) { return block.engineConfig; }
    static int engineInterfaceVersion(const HandleScanPrefBlock& block) { return block.engineInterfaceVersion; }
};

} // namespace tesk::core

namespace handlescanprefblock_it {

using tesk::core::HandleScanPrefBlock;
using tesk::core::HandleScanPrefBlockTestAccess;
using namespace handlescanpreftest;

// The class passes itself to the fixture template, the usual way for a base to read static
// constants of the class derived from it; the three below have to keep their names for that.
class HandleScanPrefIT : public handlescanpreftest::HandleScanPrefFixture<HandleScanPrefIT>
{
public:
    static constexpr const char* database = "handlescanpref_it";
    static constexpr const char* instance = "scan-pref";
    static constexpr bool requireCluster = true;
};

// The id is matched by how it begins and with regard to case: "dlpx_2_linux" goes to one side and
// "dsanything" to the other, while "DLP_1_linux", "Ds_1_linux" and the empty id are skipped. A
// skipped id still counts as a successful run.
TEST_F(HandleScanPrefIT, TheEngineIdChoosesTheSide)
{
    enum Side { Skipped, Dlp, Ds };
    const struct
    {
        const char* engineId;
        Side side;
    } rows[] = {
        {"dlp", Dlp},
        {"dlpx_2_linux", Dlp},
        {"DLP_1_linux", Skipped},
        {"", Skipped},
        {"ds", Ds},
        {"dsanything", Ds},
        {"Ds_1_linux", Skipped},
    };
    // Nothing stored: either side finds nothing to do.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.engineId);
        log.sync();
        // The log runs on through all rows, so each row takes the counts beforehand and looks at
        // the difference. Exactly one of the three messages may rise, by one: 3741 for a skipped
        // id, 3765 and 4382 for the two sides.
        const int skips = log.countId(3741);
        const int quits = log.countId(3765);
        const int dsQuits = log.countId(4382);
        EXPECT_TRUE(convert(13, QString::fromLatin1(row.engineId)));
        EXPECT_EQ(log.countId(3741) - skips, row.side == Skipped ? 1 : 0);
        EXPECT_EQ(log.countId(3765) - quits, row.side == Dlp ? 1 : 0);
        EXPECT_EQ(log.countId(4382) - dsQuits, row.side == Ds ? 1 : 0);
        // With no preferences stored, the run has to end before it asks the kernel for anything.
        EXPECT_TRUE(requests().isEmpty());
    }
}

TEST_F(HandleScanPrefIT, TheOptionsReachTheMembersAndTheKernel)
{
    // An option value such as "&e" names a context variable, so the engine id arrives through the
    // variable "e". Left-out options give an empty configuration and interface version 0, and a
    // schema version that is no number is sent as 0.
    const struct
    {
        const char* name;
        QVariantMap options;
        QVariantMap variables;
        QString engineConfig;
        int interfaceVersion;
        double schemaVersion;
    } rows[] = {
        {"only the required options",
         {{"engine", "&e"}, {"prefschemaversion", "&v"}},
         {{"e", DLP13_ENGINE}, {"v", "2.5"}},
         QString(), 0, 2.5},
        {"every option",
         {{"engine", "&e"}, {"prefschemaversion", "&v"}, {"engineconfig", "&c"}, {"engineinterfaceversion", "&i"}},
         {{"e", DLP13_ENGINE}, {"v", "no number"}, {"c", "legacy text"}, {"i", 12}},
         QStringLiteral("legacy text"), 12, 0},
    };
    // The template holds one preference in the older form. Without it there would be nothing to
    // convert, and no request in which to look for the options.
    useConfiguration(documentWith(QVariantList{templateItem(3, dlp({{"ccn", true}}))}, {}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Result code 2 means unchanged, so nothing is saved and the same configuration serves
        // both rows.
        answer({reply(2)});
        // Assigning the whole map drops the variables of the row before, so none of them can fill
        // in for an option this row leaves out.
        context.m_variables = row.variables;
        const tesk::core::CoreWorkflowBlockRegistry registry;
        // Made by name through the registry and then started with options, because this case is
        // about how options become members; the constructor used in other cases would go round
        // that.
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
            registry.createWorkflowBlock(QStringLiteral("HandleScanPref"), context));
        auto* conversion = dynamic_cast<HandleScanPrefBlock*>(block.get());
        ASSERT_NE(conversion, nullptr);
        EXPECT_TRUE(block->start(row.options));
        EXPECT_EQ(HandleScanPrefBlockTestAccess::engineConfig(*conversion), row.engineConfig);
        EXPECT_EQ(HandleScanPrefBlockTestAccess::engineInterfaceVersion(*conversion), row.interfaceVersion);
        const QList<QVariantMap> inputs = conversionInputs();
        // The size is asserted before first() is called, as taking the first element of an empty
        // list is not allowed.
        ASSERT_EQ(inputs.size(), 1);
        const QVariantMap& input = inputs.first();
        EXPECT_EQ(input.value("engine_id"), DLP13_ENGINE);
        EXPECT_EQ(input.value("pref_schema_version").toDouble(), row.schemaVersion);
        EXPECT_EQ(input.value("timeout").toULongLong(), 120000u);
    }
}

TEST_F(HandleScanPrefIT, TheKernelTaskTellsConvertedUnchangedAndFailedApart)
{
    // The return value alone does not tell unchanged from failed, as both are false; the flag
    // does. Code 2 gives false with the flag set, code 1, an unknown code or a refusing kernel
    // give false with the flag cleared, and codes 0 and 3 give true with the answer's text.
    const struct
    {
        const char* name;
        QVariantMap answer;
        // What the flag holds before the call. The failure rows start from true to show that it is
        // cleared, the unchanged row starts from false to show that it is set, and one success row
        // starts from true to show that it is left alone.
        bool unchangedBefore;
        bool result;
        QString prefOut;
        bool unchanged;
        quint64 messageId;    // 0: none of the task's messages
    } rows[] = {
        {"mismatch hands out the answer", replyWithText(3, "{\"a\":\"{}\"}"), false, true, "{\"a\":\"{}\"}", false, 0},
        {"no result counts as success",
         {{"rc", 0}, {"output", QVariantMap{{"pref_out", "{}"}}}}, false, true, "{}", false, 0},
        {"success leaves unchanged as it was", replyWithText(0, "{}"), true, true, "{}", true, 0},
        {"unchanged", replyWithText(2, "ignored"), false, false, QString(), true, 4388},
        {"failed", {{"rc", 0}, {"output", QVariantMap{{"result", 1}, {"error", "bad prefs"}}}}, true, false,
         QString(), false, 4387},
        {"an unknown code fails", replyWithText(4, "{}"), true, false, QString(), false, 4387},
        {"a code that is no number fails", replyWithText("three", "{}"), true, false, QString(), false, 4387},
        {"the kernel refuses", {{"rc", -1}, {"error", "engine gone"}, {"output", QVariantMap()}}, true, false,
         QString(), false, 4386},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        scripted->scriptCommand(CONVERT, row.answer, {{"engine_id", DLP13_ENGINE}});
        log.sync();
        const QList<quint64> ids{4386, 4387, 4388};
        QList<int> before;
        for (quint64 id : ids)
            before.append(log.countId(id));
        // Built directly, without options. The schema version is given as the text "3" and has to
        // reach the kernel as the number 3.
        HandleScanPrefBlock block(DLP13_ENGINE, QStringLiteral("3"), QString(), 13, context);
        QString prefOut;
        bool unchanged = row.unchangedBefore;
        EXPECT_EQ(HandleScanPrefBlockTestAccess::send(block, "{\"a\":{}}", prefOut, unchanged), row.result);
        EXPECT_EQ(prefOut, row.prefOut);
        EXPECT_EQ(unchanged, row.unchanged);
        // All three messages are checked in every row, so a wrong one in addition to the right one
        // fails too. A messageId of 0 equals none of them and therefore expects no change in any
        // count.
        for (int i = 0; i < ids.size(); ++i)
            EXPECT_EQ(log.countId(ids[i]) - before[i], ids[i] == row.messageId ? 1 : 0) << ids[i];
        const QList<QVariantMap> inputs = conversionInputs();
        ASSERT_EQ(inputs.size(), 1);
        const QVariantMap& input = inputs.first();
        EXPECT_EQ(input.value("pref_in"), "{\"a\":{}}");
        EXPECT_EQ(input.value("pref_schema_version").toDouble(), 3.0);
    }
    // The failure line of the task leaves out the preferences that were sent, whereas the refusal
    // line carries the kernel's own error text.
    EXPECT_FALSE(log.linesWithId(4387).last().contains("prefIn"));
    EXPECT_TRUE(log.linesWithId(4386).last().contains("engine gone"));
}

// With interface 12 the threshold of 80 is not sent and stays stored under its old name. With 13
// it is sent, and as the answer does not bring it back, it is gone from the stored options. The
// timeout of 5 is not sent in either row and stays.
TEST_F(HandleScanPrefIT, TheCertaintyThresholdGoesToTheEngineFromInterface13AndTimeoutStays)
{
    const struct
    {
        int interfaceVersion;
        QVariantMap sent;
        QVariantMap kept;
    } rows[] = {
        {12, {{"ccn", true}}, dlp({{"certainty_threshold", 80}, {"timeout", 5}, {"scan.ccn", true}})},
        {13, {{"ccn", true}, {"certainty_threshold", 80}}, dlp({{"timeout", 5}, {"scan.ccn", true}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.interfaceVersion);
        QVariantMap options = dlp({{"ccn", true}, {"certainty_threshold", 80}, {"timeout", 5}});
        // An option outside the converted prefix, which has to come through the save unchanged.
        options.insert("scan.filescan.other", "untouched");
        useConfiguration(documentWith(QVariantList{templateItem(3, options)}, QVariantList()));
        // The answer names the item by its id and gives its new preferences without the prefix:
        // "scan.ccn" is stored as "dlp.filescan.scan.ccn".
        answer({reply(0, {{"3", QVariantMap{{"scan.ccn", true}}}})});
        EXPECT_TRUE(convert(row.interfaceVersion));
        // One request for the templates and no second one, as the rule list is empty.
        EXPECT_EQ(requests(), (QList<QVariantMap>{{{"3", row.sent}}}));
        QVariantMap expected = row.kept;
        expected.insert("scan.filescan.other", "untouched");
        EXPECT_EQ(optionsIn(stored(), TEMPLATES, 3), expected);
        // The saved document is the live one.
        EXPECT_EQ(liveOptions("workflow", 3), expected);
    }
}

// Three kinds of rule: 10 has no preferences of its own, 11 refers to template 99, which is not in
// the document, and 12 sets a value against its template.
TEST_F(HandleScanPrefIT, RulesAreSentTheirEffectivePreferencesAndKeepWhatDiffersFromTheirTemplate)
{
    useConfiguration(documentWith(
        QVariantList{templateItem(3, dlp({{"ccn", true}, {"nameformat", "%n"}}))},
        QVariantList{ruleItem(10, 3, {{"scan.filescan.other", 1}}),
                     ruleItem(11, 99, dlp({{"ssn", true}})),
                     ruleItem(12, 3, dlp({{"ccn", false}}))}));
    const QVariantMap templateConverted{{"scan.ccn", true}, {"scan.mask", "x"}};
    // The answers are used in the order of the requests, first the one for the templates, then the
    // one for the rules.
    answer({reply(0, {{"3", templateConverted}}),
            reply(0, {{"10", QVariantMap{{"scan.ccn", true}, {"scan.mask", "x"}}},
                      {"11", QVariantMap{{"scan.ssn", true}, {"scan.mask", "x"}}},
                      {"12", QVariantMap{{"scan.ccn", false}, {"scan.mask", "x"}}}})});
    EXPECT_TRUE(convert());

    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 2);
    // "nameformat" is missing from the request although the template has it; it is not converted
    // and is expected in the stored options as it was.
    EXPECT_EQ(sent[0], (QVariantMap{{"3", QVariantMap{{"ccn", true}}}}));
    // The template's values, the rule's own over them; 11 names no template.
    EXPECT_EQ(sent[1], (QVariantMap{{"10", QVariantMap{{"ccn", true}}},
                                    {"11", QVariantMap{{"ssn", true}}},
                                    {"12", QVariantMap{{"ccn", false}}}}));
    const QVariantMap document = stored();
    QVariantMap templateOptions = dlp(templateConverted);
    templateOptions.insert("dlp.filescan.nameformat", "%n");
    EXPECT_EQ(optionsIn(document, TEMPLATES, 3), templateOptions);
    // Rule 10 was sent the template's "ccn" and got back exactly what the template now holds, so
    // none of it is written into the rule. Storing it would turn inherited values into values of
    // the rule's own.
    EXPECT_EQ(optionsIn(document, RULES, 10), (QVariantMap{{"scan.filescan.other", 1}}));
    // With no template to compare with, every converted value differs and all of them are kept.
    EXPECT_EQ(optionsIn(document, RULES, 11), dlp({{"scan.ssn", true}, {"scan.mask", "x"}}));
    // "scan.mask" equals the template's "x" and is dropped, while "scan.ccn" is false against true
    // and stays.
    EXPECT_EQ(optionsIn(document, RULES, 12), dlp({{"scan.ccn", false}}));
    EXPECT_EQ(liveOptions("rule", 12), dlp({{"scan.ccn", false}}));
    // The rest of the rule section has to survive the rewriting of the rule lists.
    EXPECT_EQ(document.value("config").toMap().value("policy.rule"),
              QVariant(QVariantMap{{"values", QVariantMap{{"kept", 1}}}}));
    EXPECT_EQ(log.countId(3749), 2);
    // One history entry per save, each a change.
    EXPECT_EQ(historyRows(), 2);
}

TEST_F(HandleScanPrefIT, AnEmptyWatermarkIsNotWrittenAndEmptyRegexNamesAreNumbered)
{
    useConfiguration(documentWith(
        QVariantList{templateItem(3, dlp({{"ccn", true}, {"ssn", false}})),
                     templateItem(4, {{"dlp.filescan.regex", true}, {"scan.cloud.api_key", "k-secret"}})},
        QVariantList()));
    // Two names are empty, one is given and one is missing altogether. Only the empty ones are
    // filled in, and only they are counted, so the third entry becomes "regex_2" although "mine"
    // stands between; the fourth stays without a name.
    const QVariantList regexes{QVariantMap{{"name", ""}, {"pattern", "a"}}, QVariantMap{{"name", "mine"}},
                               QVariantMap{{"name", ""}}, QVariantMap{{"pattern", "d"}}};
    answer({reply(0, {{"3", QVariantMap{{"watermark.text", ""}}},
                      {"4", QVariantMap{{"scan.regex.regexlist", regexes}}}})});
    EXPECT_TRUE(convert());
    const QVariantMap document = stored();
    // The older options are taken out and the only converted one is an empty watermark, so the
    // template ends up with no options at all.
    EXPECT_EQ(optionsIn(document, TEMPLATES, 3), QVariantMap());
    const QVariantList named{QVariantMap{{"name", "regex_1"}, {"pattern", "a"}}, QVariantMap{{"name", "mine"}},
                             QVariantMap{{"name", "regex_2"}}, QVariantMap{{"pattern", "d"}}};
    EXPECT_EQ(optionsIn(document, TEMPLATES, 4),
              (QVariantMap{{"dlp.filescan.scan.regex.regexlist", named}, {"scan.cloud.api_key", "k-secret"}}));
    EXPECT_EQ(log.countId(3751), 2);
    // Template 4 carries a secret that has nothing to do with the conversion, yet it is part of
    // the document being saved; no log line may show it.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains("k-secret")) << line.toStdString();
}

// Result code 3 stands for a mismatch. The run succeeds and the older preferences go, here "ccn"
// and "watermark.text", but nothing is put in their place.
TEST_F(HandleScanPrefIT, AMismatchRemovesOnlyTheOlderPreferences)
{
    QVariantMap options = dlp({{"ccn", true}, {"watermark.text", ""}, {"nameformat", "%n"}, {"scan.foreign", 2}});
    options.insert("scan.filescan.other", 1);
    options.insert("scan.cloud.api_key", "k-secret");
    useConfiguration(documentWith(QVariantList{templateItem(3, options)}, QVariantList()));
    // The text is not JSON, so a run that tried to read it would fail here.
    answer({replyWithText(3, "not even looked at")});
    EXPECT_TRUE(convert());
    // "scan.foreign" stays because it is not one of the older names, even though it stands under
    // the same prefix.
    EXPECT_EQ(optionsIn(stored(), TEMPLATES, 3),
              (QVariantMap{{"dlp.filescan.nameformat", "%n"}, {"dlp.filescan.scan.foreign", 2},
                           {"scan.filescan.other", 1}, {"scan.cloud.api_key", "k-secret"}}));
    EXPECT_EQ(log.countId(3750), 1);
    const QList<QString> cleanedUp = log.linesWithId(3752);
    ASSERT_EQ(cleanedUp.size(), 1);
    // The clean-up message has to name the option that was left in place.
    EXPECT_TRUE(cleanedUp.first().contains("scan.foreign")) << cleanedUp.first().toStdString();
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains("k-secret")) << line.toStdString();
}

// Templates go first and rules second, each with a save of its own. An unchanged or failed answer
// for the templates ends the run before the rules are asked about; trouble with the rules leaves
// the templates' save in place.
TEST_F(HandleScanPrefIT, WhatEachLevelAnswersDecidesRequestsAndSaves)
{
    const QVariantList templates{templateItem(3, dlp({{"ccn", true}}))};
    const QVariantList rules{ruleItem(10, 3, dlp({{"ssn", true}}))};
    // Holds an entry for the template and one for the rule, so the same reply fits either request.
    const QVariantMap converted{{"3", QVariantMap{{"scan.ccn", true}}}, {"10", QVariantMap{{"scan.ssn", true}}}};
    const struct
    {
        const char* name;
        QVariant templates;
        QVariant rules;
        QVariantList answers;
        bool result;
        int requests;
        int saves;    // 3749
        // Whether the stored text differs afterwards. It is kept apart from the number of saves,
        // since the two answer different questions.
        bool changed;
        // Each message listed here must be logged exactly once in its row.
        QList<quint64> logged;
    } rows[] = {
        {"unchanged templates leave the rules alone", templates, rules, {reply(2)}, true, 1, 0, false, {3748}},
        {"no templates: the rules alone", QVariant(), rules, {reply(0, converted)}, true, 1, 1, true, {3744}},
        {"templates without rules are stored twice", templates, QVariant(), {reply(0, converted)}, true, 1, 2, true,
         {}},
        {"unchanged rules after converted templates", templates, rules, {reply(0, converted), reply(2)}, true, 2, 1,
         true, {4565}},
        {"nothing to convert", QVariantList{templateItem(3, {{"dlp.filescan", true}})}, QVariantList(), {}, true, 0,
         0, false, {3744, 3765}},
        {"failed templates", templates, rules, {failed()},
         false, 1, 0, false, {3747}},
        {"templates not answered", templates, rules, {notAnswered()}, false, 1, 0, false,
         {3746}},
        {"failed rules keep the templates' save", templates, rules,
         {reply(0, converted), failed()}, false, 2, 1,
         true, {4564}},
        {"rules not answered", templates, rules, {reply(0, converted), notAnswered()},
         false, 2, 1, true, {4563}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        useConfiguration(documentWith(row.templates, row.rules));
        const QString before = storedText();
        // The row without answers expects no request, so there is nothing to script for it.
        if (!row.answers.isEmpty())
            answer(row.answers);
        log.sync();
        const int saves = log.countId(3749);
        QList<int> counts;
        for (quint64 id : row.logged)
            counts.append(log.countId(id));
        // A missing rule list does not stop the second save: that row has one request and two
        // saves. With a rule list and an unchanged answer to the rules there are two requests and
        // one save.
        EXPECT_EQ(convert(), row.result);
        EXPECT_EQ(requests().size(), row.requests);
        EXPECT_EQ(log.countId(3749) - saves, row.saves);
        EXPECT_EQ(storedText() != before, row.changed);
        for (int i = 0; i < row.logged.size(); ++i)
            EXPECT_EQ(log.countId(row.logged[i]) - counts[i], 1) << row.logged[i];
    }
    // The rules' failure names what was sent.
    EXPECT_TRUE(log.linesWithId(4564).last().contains("prefIn"));
}

// Each item member of the answer has to be a text that itself holds a JSON object, as in {"3":
// "{}"}. An object in place of the text, a text with a list in it, or no member for item 3 fails
// the run before anything is saved.
TEST_F(HandleScanPrefIT, AMalformedAnswerOrAnUnknownCodeLeavesTheStoredConfigurationAsItWas)
{
    const struct
    {
        const char* name;
        QVariantMap answer;
    } rows[] = {
        {"an answer that is no JSON object", replyWithText(0, "[\"3\"]")},
        {"an answer that is no JSON", replyWithText(0, "{\"3\":")},
        {"an item member that is an object", replyWithText(0, R"({"3": {"scan.ccn": true}})")},
        {"an item member that is no object text", replyWithText(0, R"({"3": "[1]"})")},
        {"an item member missing", replyWithText(0, R"({"4": "{}"})")},
        {"result code 4", reply(4, {{"3", QVariantMap{{"scan.ccn", true}}}})},
        {"result code -1", reply(-1, {{"3", QVariantMap{{"scan.ccn", true}}}})},
    };
    const QVariantMap document = documentWith(QVariantList{templateItem(3, dlp({{"ccn", true}, {"ssn", 1}}))},
                                              QVariantList());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The configuration is set up anew for each row, so the text, the history and the live
        // options are compared with a known start.
        useConfiguration(document);
        const QString before = storedText();
        const int history = historyRows();
        answer({row.answer});
        EXPECT_FALSE(convert());
        EXPECT_EQ(storedText(), before);
        EXPECT_EQ(historyRows(), history);
        EXPECT_EQ(liveOptions("workflow", 3), dlp({{"ccn", true}, {"ssn", 1}}));
    }
    EXPECT_EQ(log.countId(3749), 0);
    // The five malformed answers are logged as 9195 and the two unknown result codes as 3747;
    // together they make up the seven rows.
    EXPECT_EQ(log.countId(9195), 5);
    EXPECT_EQ(log.countId(3747), 2);
}

TEST_F(HandleScanPrefIT, AConfigurationAnotherWriterSavedMeanwhileIsNotOverwritten)
{
    const QVariantMap document = documentWith(QVariantList{templateItem(3, dlp({{"ccn", true}}))},
                                              QVariantList{ruleItem(10, 3, dlp({{"ssn", true}}))});
    useConfiguration(document);
    // The other writer's document differs from the first only in its serial, so the conversion has
    // to notice the change although every workflow and rule is the same.
    QVariantMap changed = document;
    changed.insert("config-serial", 2);
    const QString other = tesk::mapToJson(changed);
    // The rules' template is read after the stored document and before the save.
    onTemplateRead = [&] { storeElsewhere(other); };
    answer({reply(0, {{"3", QVariantMap{{"scan.ccn", true}}}, {"10", QVariantMap{{"scan.ssn", true}}}})});
    EXPECT_FALSE(convert());
    // The hook was set above, so finding it empty shows that it was used up during the run.
    // Otherwise the refusal below could have come from something other than the competing write.
    EXPECT_FALSE(onTemplateRead);
    // The other writer's text must stay to the letter, and neither a history entry nor a change of
    // the live options may come from the refused save.
    EXPECT_EQ(storedText(), other);
    EXPECT_EQ(historyRows(), 0);
    EXPECT_EQ(log.countId(9193), 1);
    EXPECT_EQ(liveOptions("workflow", 3), dlp({{"ccn", true}}));
}

TEST_F(HandleScanPrefIT, AFailedDatabaseWriteLeavesTheLiveConfiguration)
{
    QVariantMap options = dlp({{"ccn", true}});
    options.insert("scan.cloud.api_key", "k-secret");
    useConfiguration(documentWith(QVariantList{templateItem(3, options)}, QVariantList()));
    const QString before = storedText();
    // Kept in a variable up to the end of the test, so that it outlasts the run and the checks
    // after it.
    const auto refusing = refusingWrites();
    answer({reply(0, {{"3", QVariantMap{{"scan.ccn", true}}}})});
    EXPECT_FALSE(convert());
    EXPECT_EQ(storedText(), before);
    // The live options are compared with the full original, secret included: the store must not
    // run ahead of a database that did not take the change.
    EXPECT_EQ(liveOptions("workflow", 3), options);
    // Both messages are picked from one snapshot of the log, as their positions in it are compared
    // below.
    const QList<QString> lines = log.sync();
    const QList<QString> success = testsupport::linesOf(lines, 3749);
    const QList<QString> failure = testsupport::linesOf(lines, 4566);
    ASSERT_EQ(success.size(), 1);
    ASSERT_EQ(failure.size(), 1);
    EXPECT_LT(lines.indexOf(success.first()), lines.indexOf(failure.first()));
    EXPECT_TRUE(failure.first().contains("scan.ccn"));
    // Both carry the text that was not written, without the secret in it.
    for (const QString& line : success + failure) {
        EXPECT_FALSE(line.contains("k-secret")) << line.toStdString();
        EXPECT_TRUE(line.contains(R"("scan.cloud.api_key":"***")")) << line.toStdString();
    }
}

TEST_F(HandleScanPrefIT, AMissingServiceFailsTheRunWithoutTouchingTheConfiguration)
{
    useConfiguration(documentWith(QVariantList{templateItem(3, dlp({{"ccn", true}}))}, QVariantList()));
    const QString before = storedText();
    answer({reply(0, {{"3", QVariantMap{{"scan.ccn", true}}}})});
    // Each row registers two of the three services and leaves out the one it is named after, so
    // the error can only be about that one.
    const struct
    {
        const char* service;
        std::function<void(tesk::ServiceRegistry&)> add;
    } rows[] = {
        {"CoreEngineKernel",
         [&](tesk::ServiceRegistry& registry) {
             registry.add<tesk::schemaconfig::SchemaDB>(&db);
             registry.add<tesk::schemaconfig::SchemaConfig>(store.get());
         }},
        {"SchemaDB",
         [&](tesk::ServiceRegistry& registry) {
             registry.add<tesk::core::CoreEngineKernel>(kernel.get());
             registry.add<tesk::schemaconfig::SchemaConfig>(store.get());
         }},
        {"SchemaConfig",
         [&](tesk::ServiceRegistry& registry) {
             registry.add<tesk::core::CoreEngineKernel>(kernel.get());
             registry.add<tesk::schemaconfig::SchemaDB>(&db);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        tesk::ServiceRegistry partial;
        row.add(partial);
        // The registry is local to the loop body and the context only points to it, so the pointer
        // dangles once an iteration ends. It is set anew in the next one and put back to the
        // fixture's registry after the loop.
        context.m_services = &partial;
        EXPECT_FALSE(convert());
        const QList<QString> lines = log.linesWithId(4756);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().contains(row.service)) << lines.last().toStdString();
        EXPECT_TRUE(lines.last().contains("HandleScanPref")) << lines.last().toStdString();
    }
    context.m_services = &services;
    EXPECT_EQ(storedText(), before);
    // A working answer was scripted, so the lack of requests shows that the run stopped before the
    // conversion, even in the rows where the kernel was there.
    EXPECT_TRUE(requests().isEmpty());
}

// Empty text, an empty object, a list and the schema versions 0, 2 and -1 lead to the conversion
// item by item. The versions 1, 0.5 and "1" given as text, and text that is not JSON, lead to the
// one conversion for the whole engine.
TEST_F(HandleScanPrefIT, TheEngineConfigurationChoosesTheSanitizationConversion)
{
    const struct
    {
        const char* engineConfig;
        QVariantMap request;
        // The parsed comparison does not see how the text is written. Where this is given, it also
        // fixes the compact form and that a configuration which is no JSON is sent as a plain
        // string.
        QString requestText;    // empty: not compared as text
        bool engineWide;
    } rows[] = {
        {"", {{"3", dsRequest({{"a", 1}})}}, R"({"3":{"advanced_setting.a":1}})", false},
        {"{}", {{"3", dsRequest({{"a", 1}})}}, QString(), false},
        {R"({"schema-version": 0})", {{"3", dsRequest({{"a", 1}})}}, QString(), false},
        {R"({"schema-version": 2})", {{"3", dsRequest({{"a", 1}})}}, QString(), false},
        {R"({"schema-version": -1})", {{"3", dsRequest({{"a", 1}})}}, QString(), false},
        {"[1, 2]", {{"3", dsRequest({{"a", 1}})}}, QString(), false},
        {R"({"schema-version": 1, "mode": "old"})", {{"config", QVariantMap{{"schema-version", 1}, {"mode", "old"}}}},
         QString(), true},
        {R"({"schema-version": 0.5})", {{"config", QVariantMap{{"schema-version", 0.5}}}}, QString(), true},
        {R"({"schema-version": "1"})", {{"config", QVariantMap{{"schema-version", "1"}}}}, QString(), true},
        {"legacy=1", {{"config", "legacy=1"}}, R"({"config":"legacy=1"})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.engineConfig);
        useConfiguration(documentWith(QVariantList{templateItem(3, ds({{"a", 1}}))}, QVariantList()));
        const QString before = storedText();
        // The answer has a member for the template and one for the engine-wide request, so one
        // script serves both kinds of row.
        answer({reply(0, {{"3", QVariantMap{{"x", 1}}}, {"config", QVariantMap{{"x", 1}}}})}, DS_ENGINE);
        log.sync();
        const int quits = log.countId(4377);
        const int saves = log.countId(4383);
        EXPECT_TRUE(convertDS(QString::fromUtf8(row.engineConfig)));
        const QList<QVariantMap> inputs = conversionInputs();
        ASSERT_EQ(inputs.size(), 1);
        EXPECT_EQ(tesk::jsonToMap(inputs.first().value("pref_in").toString()), row.request);
        if (!row.requestText.isEmpty()) {
            EXPECT_EQ(inputs.first().value("pref_in").toString(), row.requestText);
        }
        EXPECT_EQ(inputs.first().value("pref_schema_version").toDouble(), 0.0);
        // The engine-wide conversion leaves templates alone and finds no rule.
        EXPECT_EQ(log.countId(4377) - quits, row.engineWide ? 1 : 0);
        // Item by item, the templates and the empty rule list are each saved, which makes two
        // saves after a single request. The engine-wide way has no rule to change here and saves
        // nothing.
        EXPECT_EQ(log.countId(4383) - saves, row.engineWide ? 0 : 2);
        EXPECT_EQ(storedText() == before, row.engineWide);
    }
}

// The sanitization settings follow the same idea as the preferences above: rules are converted
// with the template's settings under their own, and only what differs from the converted template
// is written back.
TEST_F(HandleScanPrefIT, SanitizationRulesAreSentTheirTemplatesSettingsAndKeepWhatDiffers)
{
    QVariantMap templateOptions = ds({{"a", 1}, {"b", 2}});
    // Neither is in the older form: one is current, one differs in case.
    const QVariantMap untouched{{"ds.filescan.kept", "k"}, {"ds.filescan.Advanced_Setting.c", 3}};
    templateOptions.insert(untouched);
    // Rule 10 has no settings of its own, rule 11 overrides "b", and rule 12 has only a name in
    // another letter case, which does not count as an older setting, so it is not sent at all.
    useConfiguration(documentWith(QVariantList{templateItem(3, templateOptions)},
                                  QVariantList{ruleItem(10, 3, {{"scan.other", 1}}),
                                               ruleItem(11, 3, ds({{"b", 5}})),
                                               ruleItem(12, 99, {{"ds.filescan.Advanced_Setting.c", 3}})}));
    answer({reply(0, {{"3", QVariantMap{{"x", 1}, {"y", 2}}}}),
            reply(0, {{"10", QVariantMap{{"x", 1}, {"y", 2}}}, {"11", QVariantMap{{"x", 1}, {"y", 9}}}})},
           DS_ENGINE);
    EXPECT_TRUE(convertDS());

    const QList<QVariantMap> sent = requests();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], (QVariantMap{{"3", dsRequest({{"a", 1}, {"b", 2}})}}));
    // The template's settings, the rule's own over them; 12 has none.
    EXPECT_EQ(sent[1], (QVariantMap{{"10", dsRequest({{"a", 1}, {"b", 2}})}, {"11", dsRequest({{"a", 1}, {"b", 5}})}}));
    const QVariantMap document = stored();
    QVariantMap converted = dsCurrent({{"x", 1}, {"y", 2}});
    converted.insert(untouched);
    EXPECT_EQ(optionsIn(document, TEMPLATES, 3), converted);
    // Its converted settings equal those of the template, so only the unrelated option remains.
    EXPECT_EQ(optionsIn(document, RULES, 10), (QVariantMap{{"scan.other", 1}}));
    // "x" is 1 in the template as well and is dropped; "y" is 9 against 2 and stays.
    EXPECT_EQ(optionsIn(document, RULES, 11), dsCurrent({{"y", 9}}));
    EXPECT_EQ(optionsIn(document, RULES, 12), (QVariantMap{{"ds.filescan.Advanced_Setting.c", 3}}));
    EXPECT_EQ(liveOptions("rule", 11), dsCurrent({{"y", 9}}));
    EXPECT_EQ(document.value("config").toMap().value("policy.rule"),
              QVariant(QVariantMap{{"values", QVariantMap{{"kept", 1}}}}));
    EXPECT_EQ(log.countId(4381), 1);
    EXPECT_EQ(log.countId(4567), 3);
    EXPECT_EQ(log.countId(4383), 2);
    EXPECT_EQ(historyRows(), 2);
}

TEST_F(HandleScanPrefIT, TheEngineWideConversionRewritesEveryRuleAndNoTemplate)
{
    QVariantMap templateOptions = ds({{"a", 1}});
    // The template already holds a current setting "x" of 1, the same value the engine will answer
    // with. This is what separates the two rules below.
    templateOptions.insert("ds.filescan.x", 1);
    QVariantMap ruleOptions = ds({{"b", 2}});
    ruleOptions.insert("scan.other", 1);
    useConfiguration(documentWith(QVariantList{templateItem(3, templateOptions)},
                                  QVariantList{ruleItem(10, 3, ruleOptions), ruleItem(11, 99, {})}));
    answer({reply(0, {{"config", QVariantMap{{"x", 1}, {"y", 2}}}})}, DS_ENGINE);
    EXPECT_TRUE(convertDS(R"({"schema-version": 1, "mode": "old"})"));
    // The engine's configuration is the whole request; no settings of templates or rules go along
    // with it.
    EXPECT_EQ(requests(), (QList<QVariantMap>{{{"config", QVariantMap{{"schema-version", 1}, {"mode", "old"}}}}}));
    const QVariantMap document = stored();
    EXPECT_EQ(optionsIn(document, TEMPLATES, 3), templateOptions);
    // The older "b" is gone. "x" equals the value in template 3 and is left out, so only "y" is
    // added beside the unrelated option.
    EXPECT_EQ(optionsIn(document, RULES, 10), (QVariantMap{{"scan.other", 1}, {"ds.filescan.y", 2}}));
    // Rule 11 had no options and names a template that is not there, so it receives the full
    // answer.
    EXPECT_EQ(optionsIn(document, RULES, 11), dsCurrent({{"x", 1}, {"y", 2}}));
    EXPECT_EQ(liveOptions("rule", 10), (QVariantMap{{"scan.other", 1}, {"ds.filescan.y", 2}}));
    EXPECT_EQ(log.countId(4376), 2);
    EXPECT_EQ(log.countId(4378), 1);
    // All rules are written in one save, so there is a single history entry for two changed rules.
    EXPECT_EQ(historyRows(), 1);
}

TEST_F(HandleScanPrefIT, WhatTheSanitizationEngineAnswersDecidesRequestsAndSaves)
{
    const QString engineWide = QStringLiteral(R"({"schema-version": 1})");
    const QVariantList templates{templateItem(3, ds({{"a", 1}}))};
    const QVariantList rules{ruleItem(10, 3, ds({{"b", 1}}))};
    // Carries a member for the template, the rule and the engine-wide request. In the row with one
    // scripted reply and two requests, that reply answers both.
    const QVariantMap converted{{"3", QVariantMap{{"x", 1}}}, {"10", QVariantMap{{"y", 1}}},
                                {"config", QVariantMap{{"z", 1}}}};
    const struct
    {
        const char* name;
        QString engineConfig;
        QVariant templates;
        QVariant rules;
        QVariantList answers;
        bool result;
        int requests;
        int saves;    // 4383 and 4378
        bool changed;
        // Each of these must be logged at least once more; unlike in the table for the
        // preferences, the exact number is left open.
        QList<quint64> logged;
    } rows[] = {
        {"templates without rules are stored twice", QString(), templates, QVariant(), {reply(0, converted)}, true, 1,
         2, true, {4381}},
        {"a template and a rule that takes its settings", QString(), templates, QVariantList{ruleItem(10, 3, {})},
         {reply(0, converted)}, true, 2, 2, true, {4381, 4567}},
        {"rules only", QString(), QVariant(), rules, {reply(0, converted)}, true, 1, 1, true, {4380, 4567}},
        {"nothing to convert", QString(), QVariantList{templateItem(3, {{"ds.filescan.x", 1}})}, QVariantList(), {},
         true, 0, 0, false, {4380, 4382}},
        {"no configuration lists", QString(), QVariant(), QVariant(), {}, true, 0, 0, false, {4380, 4382}},
        {"unchanged templates leave the rules alone", QString(), templates, rules, {reply(2)}, true, 1, 0, false,
         {4388}},
        {"failed templates", QString(), templates, rules, {failed()}, false, 1, 0, false, {4387}},
        {"templates not answered", QString(), templates, rules, {notAnswered()}, false, 1, 0, false, {4386}},
        {"failed rules keep the templates' save", QString(), templates, rules, {reply(0, converted), failed()}, false,
         2, 1, true, {4387}},
        {"unchanged rules after converted templates", QString(), templates, rules, {reply(0, converted), reply(2)},
         true, 2, 1, true, {4388}},
        {"engine-wide", engineWide, templates, rules, {reply(0, converted)}, true, 1, 1, true, {4376, 4378}},
        {"engine-wide without rules", engineWide, templates, QVariant(), {reply(0, converted)}, true, 1, 0, false,
         {4377}},
        {"engine-wide unchanged", engineWide, templates, rules, {reply(2)}, true, 1, 0, false, {4388}},
        {"engine-wide failed", engineWide, templates, rules, {failed()}, false, 1, 0, false, {4387}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        useConfiguration(documentWith(row.templates, row.rules));
        const QString before = storedText();
        if (!row.answers.isEmpty())
            answer(row.answers, DS_ENGINE);
        log.sync();
        // The two save messages belong to the two ways of converting. Their sum lets one column
        // count the saves of either.
        const int saves = log.countId(4383) + log.countId(4378);
        QList<int> counts;
        for (quint64 id : row.logged)
            counts.append(log.countId(id));
        EXPECT_EQ(convertDS(row.engineConfig), row.result);
        EXPECT_EQ(requests().size(), row.requests);
        EXPECT_EQ(log.countId(4383) + log.countId(4378) - saves, row.saves);
        EXPECT_EQ(storedText() != before, row.changed);
        for (int i = 0; i < row.logged.size(); ++i)
            EXPECT_GE(log.countId(row.logged[i]) - counts[i], 1) << row.logged[i];
    }
}

TEST_F(HandleScanPrefIT, AMalformedSanitizationAnswerLeavesEveryItemAsItWas)
{
    const QString engineWide = QStringLiteral(R"({"schema-version": 1})");
    const struct
    {
        const char* name;
        QString engineConfig;
        QString prefOut;
    } rows[] = {
        {"an answer that is no JSON object", QString(), R"(["3"])"},
        {"an answer that is no JSON", QString(), R"({"3":)"},
        {"a template missing", QString(), R"({"4": "{}"})"},
        {"a template member that is no object text", QString(), R"({"3": "[1]"})"},
        {"engine-wide without config", engineWide, R"({"3": "{}"})"},
        {"engine-wide config that is no object text", engineWide, R"({"config": "x"})"},
    };
    // Set up once for all rows, since none of them may change it; a row that did would also upset
    // those after it.
    useConfiguration(documentWith(QVariantList{templateItem(3, ds({{"a", 1}}))},
                                  QVariantList{ruleItem(10, 3, ds({{"b", 1}}))}));
    const QString before = storedText();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answer({replyWithText(0, row.prefOut)}, DS_ENGINE);
        EXPECT_FALSE(convertDS(row.engineConfig));
        // The malformed answer ends the run at the first request, so the rules are not asked
        // about.
        EXPECT_EQ(requests().size(), 1);
        EXPECT_EQ(storedText(), before);
        EXPECT_EQ(liveOptions("workflow", 3), ds({{"a", 1}}));
        EXPECT_EQ(liveOptions("rule", 10), ds({{"b", 1}}));
    }
    EXPECT_EQ(historyRows(), 0);
    // One message per row, derived from the table itself so that a new row does not need a number
    // changed here.
    EXPECT_EQ(log.countId(9195), int(std::size(rows)));
    EXPECT_EQ(log.countId(4383) + log.countId(4378), 0);
}

TEST_F(HandleScanPrefIT, ARefusedSanitizationSaveFailsAndEndsTheRun)
{
    const struct
    {
        const char* name;
        QString engineConfig;
        quint64 success;
        quint64 failure;
    } rows[] = {
        {"per policy", QString(), 4383, 4384},
        {"engine-wide", QStringLiteral(R"({"schema-version": 1})"), 4378, 4379},
    };
    // One configuration serves both rows because no write gets through, so the second row starts
    // from the same stored text as the first.
    useConfiguration(documentWith(QVariantList{templateItem(3, ds({{"a", 1}}))},
                                  QVariantList{ruleItem(10, 3, ds({{"b", 1}}))}));
    const QString before = storedText();
    const auto refusing = refusingWrites();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives every item a valid conversion, so that only the refused write can make the run
        // fail.
        answer({reply(0, {{"3", QVariantMap{{"x", 1}}}, {"10", QVariantMap{{"y", 1}}},
                          {"config", QVariantMap{{"z", 1}}}})},
               DS_ENGINE);
        log.sync();
        const int successes = log.countId(row.success);
        const int failures = log.countId(row.failure);
        EXPECT_FALSE(convertDS(row.engineConfig));
        // A refusal after the templates ends the run before the rules.
        EXPECT_EQ(requests().size(), 1);
        // Each row looks at the messages of its own way of converting; both of them are logged
        // once for the single refused save.
        EXPECT_EQ(log.countId(row.success) - successes, 1);
        EXPECT_EQ(log.countId(row.failure) - failures, 1);
        EXPECT_EQ(storedText(), before);
        // The live options must match the stored text, which still holds the older settings of the
        // template and of the rule.
        EXPECT_EQ(liveOptions("workflow", 3), ds({{"a", 1}}));
        EXPECT_EQ(liveOptions("rule", 10), ds({{"b", 1}}));
    }
}

} // namespace handlescanprefblock_it
