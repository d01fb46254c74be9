// "InitializeCompress": the two rebuild decisions, the new archives' names,
// the classification and the sanitization failure it marks.

#include "compressionfixture.h"

namespace initializecompressblock_it {

using archivetest::ARCHIVE_ID;
using compressiontest::CompressionManager;
using compressiontest::CompressMapType;

// Values starting with "&" name a context variable the block reads; the output options name the
// variables it writes. The two templates take the file type for %1, so "zip" leads to
// sanitize.zip.enabled and sanitize.zip.convert_to. The option sanitize_failed reads child_failed,
// while the variable sanitize_failed is the mark the block itself leaves.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_type", "&file_type"},
                          {"enabled_ds", "&ds_enabled"},
                          {"enabled_dlp", "&dlp_enabled"},
                          {"convert_to_template", "sanitize.%1.convert_to"},
                          {"enabled_template", "sanitize.%1.enabled"},
                          {"archive_description", "&archive_details"},
                          {"sanitize_failed", "&child_failed"},
                          {"allowed_original", "&partial_mode"},
                          {"number_extracted_files", "&extracted"},
                          {"number_sanitized_files", "&sanitized"},
                          {"number_partially_files", "&partially"},
                          {"number_tombstone_files", "&tombstones"},
                          {"compress_list", "&_archive_compress_list"},
                          {"enabled_ds_compression", "&ds_compression"},
                          {"enabled_dlp_compression", "&dlp_compression"},
                          {"ds_output", "ds_rc"},
                          {"dlp_output", "dlp_rc"},
                          {"output_sanitized_file_name", "sanitized_archive_name"},
                          {"output_compression_format", "compression_format"},
                          {"output_dlp_file_name", "dlp_archive_name"}};

// Expected names under the base variables of reset(): the submitted file's name, the suffix, the
// data id and the extension from sanitize.zip.convert_to. A test that changes the header or the
// format has to build its own name.
const QString SANITIZED_NAME = QStringLiteral("docs.zip_sanitized_%1.7z").arg(ARCHIVE_ID);
const QString DLP_NAME = QStringLiteral("docs.zip_wardex_dlp_processed_%1.7z").arg(ARCHIVE_ID);

// The tests edit `variables`, run the block through prepare() and read the results from the
// context. Runs and table rows also alter `list` and the cached request, so reset() has to stand
// between rows that must not affect each other.
class InitializeCompressBlockIT : public compressiontest::CompressionBlockIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("initializecompress_it"), QStringLiteral("initializecompress-core"));
    }

    void SetUp() override
    {
        CompressionBlockIT::SetUp();
        reset();
    }

    // A new list and the base variables, and the request's actions cleared.
    void reset()
    {
        // Rows may forbid empty maps on the list, and that setting would carry over into the next
        // row. The replacement comes before listValue() is put into the variables, so that the
        // block gets this list.
        list = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
        context.m_variables.clear();
        ASSERT_TRUE(tesk::core::ScanDbTestAccess::update(*db, ARCHIVE_ID, [](tesk::core::CachedScanRequest& entry) {
            entry.request->actionFailed.clear();
            entry.request->actionRan.clear();
        }));
        // The case in which both rebuilds go ahead: 3 files extracted, 3 sanitized, no tombstones,
        // all switches on. child_failed and not_supported_sanitization are absent here; rows that
        // need them add them.
        variables = {{"data_id", ARCHIVE_ID},
                     {"file_type", "zip"},
                     {"ds_enabled", true},
                     {"dlp_enabled", true},
                     {"archive_details", "DONE"},
                     {"partial_mode", true},
                     {"extracted", quint64(3)},
                     {"sanitized", quint64(3)},
                     {"partially", quint64(0)},
                     {"tombstones", quint64(0)},
                     {"_archive_compress_list", listValue()},
                     {"ds_compression", true},
                     {"dlp_compression", true},
                     {"sanitize.zip.enabled", true},
                     {"sanitize.zip.convert_to", "7z"},
                     {"rest.header.filename", "docs.zip"}};
    }

    // The variables with each change made: set, or removed for an invalid value.
    void change(const QVariantMap& changes)
    {
        // Changes add up over several calls until reset(). An empty string is a valid QVariant and
        // is stored, so {"file_type", ""} gives an empty text, while QVariant() gives a missing
        // variable.
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            if (it.value().isValid())
                variables.insert(it.key(), it.value());
            else
                variables.remove(it.key());
        }
    }

    // True means that the block reached its decisions, even if both are against a rebuild; those
    // are read from ds_rc and dlp_rc. A missing list or an empty file type gives false.
    bool prepare() { return start(QStringLiteral("InitializeCompress"), OPTIONS); }

    bool markedFailed()
    {
        const auto cached = cachedRequest(ARCHIVE_ID);
        // One trace is enough to count as marked, so a row expecting false demands that all three
        // are absent. Rows expecting true check each trace separately, since this result does not
        // tell which was found.
        return context.m_variables.contains("sanitize_failed") || context.m_variables.contains("sanitized_fail_reason")
            || (cached && !cached->actionFailed.isEmpty());
    }
};

TEST_F(InitializeCompressBlockIT, WithoutACompressListNothingIsWrittenOrLogged)
{
    // Plain numbers stand beside the missing and the null list because the variable has to hold a
    // real list object: neither an address-like number nor zero is taken for one.
    const std::pair<const char*, QVariant> rows[] = {
        {"no variable", QVariant()},
        {"a null list", nullList()},
        {"an address", QVariant::fromValue(quint64(0x7f001000))},
        {"a zero handle", QVariant::fromValue(quint64(0))},
    };
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name);
        change({{"_archive_compress_list", value}});
        testsupport::LogCapture capture;
        EXPECT_FALSE(prepare());
        // Comparing the whole map catches any variable the block might write, not just its known
        // outputs.
        EXPECT_EQ(context.m_variables, variables);
        EXPECT_EQ(ownLines(capture), QList<QString>());
        EXPECT_TRUE(cachedRequest(ARCHIVE_ID)->actionFailed.isEmpty());
    }
    // Left out of the definition altogether.
    context.m_variables = variables;
    // Here the option itself is missing, not the variable it names. startBlock() is called
    // directly with the shortened definition, which is why the context was filled by hand.
    EXPECT_FALSE(coretest::startBlock("InitializeCompress", coretest::withOption(OPTIONS, "compress_list", {}),
                                      context));
    EXPECT_EQ(context.m_variables, variables);
}

// The type and the templates are non-empty texts: an empty one is the
// option error, not a decision.
TEST_F(InitializeCompressBlockIT, AnEmptyFileTypeIsAnOptionError)
{
    change({{"file_type", ""}});
    EXPECT_FALSE(prepare());
    // The absent codes show that the run ended before either decision, unlike a refusal, which
    // returns true and writes 2.
    EXPECT_FALSE(context.m_variables.contains("ds_rc"));
    EXPECT_FALSE(context.m_variables.contains("dlp_rc"));
    EXPECT_EQ(context.m_variables.value("_errorCode").toInt(), 400);
}

struct DecisionRow
{
    const char* name;
    QVariantMap changes;
    // Done to the list before the block runs.
    std::function<void(CompressionManager&)> prepareList;
    // 0 is the decision to rebuild the sanitized archive, 2 the decision not to; `dlp` uses the
    // same two values.
    int ds;
    int dlp;
    // Expected mark of a sanitization failure. A refusal by itself does not set it: with
    // ds_enabled false, `ds` is 2 and this stays false.
    bool failed;
    // The block's log ids for the row, in any order; an empty list means that none of blockIds may
    // be logged.
    QList<quint64> logIds;
};

TEST_F(InitializeCompressBlockIT, EachRuleDecidesTheRebuildsAsTheTableSays)
{
    const auto disallow = [](CompressMapType type) {
        // The call is deferred into a closure since the list it must act on is created by reset()
        // inside the loop, after this table is built.
        return [type](CompressionManager& manager) { manager.setDisallowEmptyMap(type); };
    };
    const QVariant absent;
    // Equal counts of extracted and tombstone files refuse sanitization at 4 and 4, but not at 0
    // and 0. In partial mode a failed child still passes with at least one sanitized or partially
    // sanitized file, so 0 + 1 passes and 0 + 0 gives 4588. "Not supported" ends the sanitization
    // side early: with FAILED, 4882 of the DLP side appears but not 4584. A failure is marked only
    // where a sanitized rebuild was wanted in the first place.
    const DecisionRow rows[] = {
        {"everything wanted", {}, {}, 0, 0, false, {}},
        {"DONE is no failed extraction", {{"archive_details", "DONE"}}, {}, 0, 0, false, {}},
        {"NOT ARCHIVE stops both", {{"archive_details", "NOT ARCHIVE"}}, {}, 2, 2, true, {4584, 4882}},
        {"NOT_ARCHIVE stops neither", {{"archive_details", "NOT_ARCHIVE"}}, {}, 0, 0, false, {}},
        {"a time-out stops both", {{"archive_details", "TIMEOUT_REACHED"}}, {}, 2, 2, true, {4584, 4882}},
        {"E = T = 0 passes", {{"extracted", quint64(0)}, {"sanitized", quint64(0)}}, {}, 0, 0, false, {}},
        {"E = T = 4", {{"extracted", quint64(4)}, {"tombstones", quint64(4)}}, {}, 2, 0, true, {4585}},
        {"a failed child, partial mode, nothing extracted",
         {{"child_failed", true}, {"extracted", quint64(0)}, {"sanitized", quint64(0)}},
         {},
         0,
         0,
         false,
         {4586}},
        {"no failure given: S and P are not looked at", {{"sanitized", quint64(0)}}, {}, 0, 0, false, {}},
        {"a failure given as false", {{"child_failed", false}, {"sanitized", quint64(0)}}, {}, 0, 0, false, {}},
        {"a failed child without partial mode",
         {{"child_failed", true}, {"partial_mode", false}},
         {},
         2,
         0,
         true,
         {4586, 4587}},
        {"a failed child, nothing sanitized",
         {{"child_failed", true}, {"sanitized", quint64(0)}},
         {},
         2,
         0,
         true,
         {4586, 4588}},
        {"a failed child, one partially sanitized",
         {{"child_failed", true}, {"sanitized", quint64(0)}, {"partially", quint64(1)}},
         {},
         0,
         0,
         false,
         {4586}},
        {"an empty sanitization map disallowed", {}, disallow(CompressMapType::Sanitized), 2, 0, true, {}},
        {"an empty DLP map disallowed", {}, disallow(CompressMapType::Dlp), 0, 2, false, {}},
        {"no sanitized rebuild marks no failure",
         {{"ds_compression", false}, {"child_failed", true}, {"partial_mode", false}},
         {},
         2,
         0,
         false,
         {4583}},
        {"sanitization off", {{"ds_enabled", false}}, {}, 2, 0, false, {4583}},
        {"not supported for the type",
         {{"not_supported_sanitization", true}, {"archive_details", "FAILED"}},
         {},
         2,
         2,
         false,
         {3625, 4882}},
        {"not supported leaves DLP to its check", {{"not_supported_sanitization", true}}, {}, 2, 0, false, {3625}},
        {"DLP off", {{"dlp_enabled", false}}, {}, 0, 2, false, {4878}},
        {"DLP compression off", {{"dlp_compression", false}}, {}, 0, 2, false, {4878}},
        {"the type is not rebuilt", {{"sanitize.zip.enabled", false}}, {}, 2, 2, false, {2034, 4881}},
        {"the type switch absent", {{"sanitize.zip.enabled", absent}}, {}, 2, 2, false, {2034, 4881}},
        {"the type has no format", {{"sanitize.zip.convert_to", absent}}, {}, 2, 2, false, {2035, 4883}},
    };
    // Ids counted for each row. 2032, 2033, 4879 and 4880 are expected by no row, so their
    // appearance fails the test; lines with ids outside this list are ignored.
    const QList<quint64> blockIds{3625, 2032, 4583, 2033, 2034, 2035, 4584, 4585, 4586, 4587, 4588,
                                  4878, 4879, 4880, 4881, 4882, 4883};
    for (const DecisionRow& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        change(row.changes);
        if (row.prepareList)
            row.prepareList(*list);
        testsupport::LogCapture capture;
        ASSERT_TRUE(prepare());
        EXPECT_EQ(variable("ds_rc"), QVariant(row.ds));
        EXPECT_EQ(variable("dlp_rc"), QVariant(row.dlp));
        EXPECT_EQ(markedFailed(), row.failed);
        if (row.failed) {
            EXPECT_EQ(variable("sanitize_failed"), QVariant(true));
            EXPECT_EQ(variable("sanitized_fail_reason"), QVariant(1));
            EXPECT_EQ(cachedRequest(ARCHIVE_ID)->actionFailed, "Sanitization Failed");
        }
        // An id is added once per line found, so a message logged twice appears twice and no
        // longer matches.
        QList<quint64> logged;
        const QList<QString> lines = capture.sync();
        for (const quint64 id : blockIds)
            for (int i = 0; i < testsupport::linesOf(lines, id).size(); ++i)
                logged.append(id);
        QList<quint64> expected = row.logIds;
        // Sorting both sides leaves the order of the messages open but keeps their number.
        std::sort(expected.begin(), expected.end());
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, expected);
    }
}

// A failure marked after the names were written leaves them: the
// compression task is told not to rebuild by the decision alone.
TEST_F(InitializeCompressBlockIT, AFailedExtractionCheckKeepsTheNameAndFormat)
{
    // Sanitization passes the option checks, which write the name and format, and is then refused
    // by 4 extracted against 4 tombstones. DLP is off, so the format seen below can only come from
    // the sanitization side.
    change({{"extracted", quint64(4)}, {"tombstones", quint64(4)}, {"dlp_enabled", false}});
    ASSERT_TRUE(prepare());
    EXPECT_EQ(variable("ds_rc"), QVariant(2));
    EXPECT_EQ(variable("sanitized_archive_name"), QVariant(SANITIZED_NAME));
    EXPECT_EQ(variable("compression_format"), QVariant("7z"));
    EXPECT_FALSE(context.m_variables.contains("dlp_archive_name"));
    EXPECT_EQ(variable("sanitize_failed"), QVariant(true));
    EXPECT_EQ(variable("sanitized_fail_reason"), QVariant(1));
    EXPECT_EQ(cachedRequest(ARCHIVE_ID)->actionFailed, "Sanitization Failed");
}

TEST_F(InitializeCompressBlockIT, TheClassificationFollowsTheCounts)
{
    struct Row
    {
        const char* name;
        bool enabled;
        bool partialMode;
        quint64 extracted;
        quint64 sanitized;
        quint64 partially;
        int classification;
    };
    // With sanitization on, 2 is expected when nothing was extracted, when all files were
    // sanitized, or when partial mode is off, as for 1 of 3. Partial mode gives 1 once some file
    // was sanitized or partially sanitized (3 extracted, 0 + 2) and 0 for none. With sanitization
    // off the result is 0 even at 3 of 3.
    const Row rows[] = {
        {"nothing extracted", true, true, 0, 0, 0, 2},       {"all sanitized", true, true, 3, 3, 0, 2},
        {"all sanitized, no partial mode", true, false, 3, 3, 0, 2},
        {"one of three without partial mode", true, false, 3, 1, 0, 2},
        {"one of three in partial mode", true, true, 3, 1, 0, 1},
        {"only partially sanitized", true, true, 3, 0, 2, 1},
        {"none of three in partial mode", true, true, 3, 0, 0, 0},
        {"sanitization off", false, false, 3, 3, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets all five variables, so no value of the row before remains and reset() is
        // not needed.
        change({{"ds_enabled", row.enabled},
                {"partial_mode", row.partialMode},
                {"extracted", row.extracted},
                {"sanitized", row.sanitized},
                {"partially", row.partially}});
        ASSERT_TRUE(prepare());
        EXPECT_EQ(variable("sanitize_classification"), QVariant(row.classification));
    }
}

TEST_F(InitializeCompressBlockIT, TheNewArchivesAreNamedAfterTheSubmittedFile)
{
    // A missing header and an empty one differ: the first falls back to "archive", the second is
    // kept and gives a name that starts with "_sanitized_".
    const std::pair<QVariant, QString> rows[] = {
        {QVariant("docs.zip"), "docs.zip"},
        {QVariant(), "archive"},
        {QVariant(""), ""},
    };
    for (const auto& [header, start] : rows) {
        SCOPED_TRACE(start.toStdString());
        change({{"rest.header.filename", header}});
        ASSERT_TRUE(prepare());
        EXPECT_EQ(variable("sanitized_archive_name"), QVariant(start + "_sanitized_" + ARCHIVE_ID + ".7z"));
        EXPECT_EQ(variable("dlp_archive_name"), QVariant(start + "_wardex_dlp_processed_" + ARCHIVE_ID + ".7z"));
        EXPECT_EQ(variable("compression_format"), QVariant("7z"));
    }

    // Only the check that passes writes its name, and the format with it.
    change({{"rest.header.filename", "docs.zip"}, {"ds_enabled", false}});
    // The loop has already produced sanitized_archive_name, so its absence below also relies on
    // prepare() starting from `variables` and not from the last run's results.
    ASSERT_TRUE(prepare());
    EXPECT_FALSE(context.m_variables.contains("sanitized_archive_name"));
    EXPECT_EQ(variable("dlp_archive_name"), QVariant(DLP_NAME));
    EXPECT_EQ(variable("compression_format"), QVariant("7z"));

    change({{"ds_enabled", true}, {"dlp_enabled", false}, {"sanitize.zip.convert_to", "tar"}});
    ASSERT_TRUE(prepare());
    EXPECT_FALSE(context.m_variables.contains("dlp_archive_name"));
    EXPECT_EQ(variable("sanitized_archive_name"),
              QVariant(QStringLiteral("docs.zip_sanitized_%1.tar").arg(ARCHIVE_ID)));
    EXPECT_EQ(variable("compression_format"), QVariant("tar"));
}

TEST_F(InitializeCompressBlockIT, EachLogRowCarriesItsLevelTextAndParameters)
{
    struct Row
    {
        quint64 id;
        QVariantMap changes;
        QStringList parts;
    };
    const QString data = QStringLiteral("data_id='%1'").arg(ARCHIVE_ID);
    const Row rows[] = {
        {3625,
         {{"not_supported_sanitization", true}},
         {"DEBUG", "core.workflow", "Sanitization for the parent archive type is not supported"}},
        {4583, {{"ds_compression", false}}, {"DEBUG", "Sanitization options are not enabled", data}},
        {2034,
         {{"sanitize.zip.enabled", false}},
         {"DEBUG", "No enabled archive sanitization", "file_type='zip'", data}},
        {2035,
         {{"sanitize.zip.convert_to", QVariant()}},
         {"WARNING", "Invalid archive sanitization option found", "file_type='zip'", data}},
        {4584, {{"archive_details", "FAILED"}}, {"DEBUG", "File extraction failed", data}},
        {4585,
         {{"extracted", quint64(4)}, {"tombstones", quint64(4)}},
         {"DEBUG", "Number of extracted file and tombstone file equally, not sanitize", data,
          "number_of_extracted_files='4'", "number_of_tombstone_files='4'"}},
        {4586, {{"child_failed", true}}, {"DEBUG", "Archive contain sanitize failed files failed", data}},
        {4587, {{"child_failed", true}, {"partial_mode", false}}, {"DEBUG", "Partially mode not on", data}},
        {4588,
         {{"child_failed", true}, {"sanitized", quint64(0)}},
         {"DEBUG", "No sanitized or partially sanitized file", data, "number_of_sanitized_files='0'",
          "number_of_partially_files='0'"}},
        {4878, {{"dlp_enabled", false}}, {"DEBUG", "Dlp options are not enabled"}},
        {4881,
         {{"sanitize.zip.enabled", false}},
         {"DEBUG", "No enabled DLP archive compression", "file_type='zip'", data}},
        {4882, {{"archive_details", "PASSWORD_MISSING"}}, {"DEBUG", "File extraction failed", data}},
        {4883,
         {{"sanitize.zip.convert_to", QVariant()}},
         {"WARNING", "Invalid archive dlp option found", "file_type='zip'", data}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        reset();
        change(row.changes);
        testsupport::LogCapture capture;
        ASSERT_TRUE(prepare());
        // A row may cause more messages than the one it names, as 4588 comes together with 4586,
        // so only lines of the row's id are taken.
        const QList<QString> lines = capture.linesWithId(row.id);
        ASSERT_EQ(lines.size(), 1);
        for (const QString& part : row.parts)
            EXPECT_TRUE(lines[0].contains(part)) << lines[0].toStdString() << " lacks " << part.toStdString();
    }
}

} // namespace initializecompressblock_it
