/*
 * Pins the built-in workflow options: their values and types, the fixed names and key maps, and
 * the two presets with their file type patterns. The expected defaults are text rows that
 * expectedValue turns into QVariants, which the first test compares with DEFAULT_WF_OPTS. The
 * preset test starts from DEFAULT_WF_OPTS itself and replaces two entries, so a wrong default
 * shows up in the first test and not there. The last test runs the patterns taken from the
 * options, so their text and their effect are checked apart.
 */
#include "users/rulefeature.h"

#include "support/qtprinters.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Every default as "key type value"; lists are all empty.
const char* const DEFAULTS = R"(
archive.archive_handling bool true
archive.archive_handling.max_recursion_level int 5
archive.archive_handling.max_number_files int 200
archive.archive_handling.max_size_files int 200
archive.archive_handling.timeout double 3
archive.archive_handling.scan_archive bool true
archive.archive_handling.extract_office bool true
archive.archive_handling.extract_encrypt bool true
blacklist.scan_blacklisted bool false
blacklist.hash bool false
blacklist.hash.filter list
blacklist.filetype bool false
blacklist.filetype.filter_scan_files list
blacklist.filename bool false
blacklist.filename.filter_scan_files list
blacklist.filegroup bool false
blacklist.block_by_filesize bool false
blacklist.block_by_filesize.condition int 1
blacklist.block_by_filesize.size int 1
blacklist.block_by_filesize.unit int 2
blacklist.exclude_filetype bool false
blacklist.exclude_filetype.filter_scan_files list
scan.filescan bool true
whitelist.scan_whitelisted bool false
whitelist.hash bool false
whitelist.hash.filter list
whitelist.filegroup bool false
whitelist.whitelist_filetype bool false
whitelist.whitelist_filetype.filter_scan_files list
whitelist.whitelist_filename bool false
whitelist.whitelist_filename.filter_scan_files list
whitelist.allow_by_filesize bool false
whitelist.allow_by_filesize.condition int 1
whitelist.allow_by_filesize.size int 1
whitelist.allow_by_filesize.unit int 2
whitelist.exclude_filetype bool false
whitelist.exclude_filetype.filter_scan_files list
whitelist.whitelist_vendor bool false
whitelist.whitelist_vendor.filter_by_vendor list
scan.filescan.check_av_engine bool false
scan.filescan.check_av_engine.av_engine_number int 1
scan.filescan.excluded_engines list
scan.filescan.per_engine_scan_timeout double 1
scan.filescan.external_scanner_timeout double 1
scan.filescan.global_scan_timeout double 10
scan.filescan.max_file_size u64 200
scan.filescan.max_download_size u64 200
scan.filescan.download_timeout double 5
scan.filescan.failure_threshold bool false
scan.filescan.failure_threshold.threshold_value int 1
scan.filescan.infected_threshold bool false
scan.filescan.infected_threshold.threshold_value int 1
scan.filescan.infected_threshold.suspicious_threshold_value int 1
filetype_analysis.skip_process_if_filetype_notdetected bool false
filetype_analysis.filetype_fallback bool true
filetype_analysis.filetype_mismatch bool false
filetype_analysis.timeout int 5
process_info.quarantine bool false
nimbra.hash_lookup bool false
nimbra.hash_lookup.type string INFECTED
nimbra.hash_lookup.api_key string xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
nimbra.hash_lookup.max_age int 240
nimbra.hash_lookup.excluded_engines list
nimbra.hash_lookup.hit_count int 1
nimbra.hash_lookup.timeout int 120
process_info.skip_hash bool false
process_info.allow_scan_results.0 bool true
process_info.allow_scan_results.7 bool true
process_info.allow_scan_results.18 bool true
process_info.allow_scan_results.21 bool true
process_info.distributed_archive bool false
process_info.mandatory_engines bool false
process_info.mandatory_engines.engines list
process_info.skip_processing_fast_symlink bool false
dlp.filescan bool false
dlp.filescan.timeout int 3
dlp.filescan.block_when_prevent_data_leak_failed bool false
dlp.filescan.nameformat string ${original.basename|long}_wardex-dlp-processed_by_Vantrel_Corvane_${dataid}.${converted.extension}
ds.filescan bool false
ds.filescan.block_when_sanitize_failed bool false
ds.filescan.ds_toggle bool false
ds.filescan.nameformat string ${original.basename|long}_sanitized_by_Vantrel_Corvane_${dataid}.${converted.extension}
ds.filescan.timeout int 5
ds.filescan.timeout_document_encryption int 5
ds.filescan.retry int 3
ds.filescan.blacklist bool false
ds.filescan.blacklist.blacklist_except_encrypted_documents bool false
ds.filescan.blacklist.except_file_type bool false
yara.filescan bool false
scan.filescan.skip_further_processing bool false
scan.filescan.skip_further_processing.infected_result bool false
scan.filescan.skip_further_processing.suspicious_result bool false
scan.filescan.skip_further_processing.failed_result bool false
scan.filescan.skip_further_processing.not_scanned_result bool false
vul.filescan bool true
vul.filescan.severity_threshold string LOW
vul.filescan.timeout_vulnerability_scanning int 1
ds.filescan.include_sanitized_blocked_child_files bool true
compression.quarl_cdr.allowed_original bool false
compression.quarl_cdr.tombstone bool false
compression.timeout int 5
compression.wardex_dlp bool false
compression.quarl_cdr bool false
external_scanner.engines list
external_scanner.timeout int 1
external_action.scripts list
external_action.timeout int 10
)";

// The value a row of DEFAULTS stands for, of exactly its type.
QVariant expectedValue(const QString& type, const QString& text)
{
    // Text other than true becomes false, and the number branches give 0 for text that is no
    // number. A mistyped value in a row therefore yields a wrong expectation and no error of its
    // own.
    if (type == QLatin1String("bool"))
        return text == QLatin1String("true");
    if (type == QLatin1String("int"))
        return text.toInt();
    if (type == QLatin1String("double"))
        return text.toDouble();
    // The size limits are unsigned 64 bit: their 200 and the int 200 of max_number_files are equal
    // as numbers but not in type.
    if (type == QLatin1String("u64"))
        return QVariant::fromValue<quint64>(text.toULongLong());
    if (type == QLatin1String("list"))
        return QVariantList();
    // Reached for string, and also for a type word not known above. Such a word gives a QString,
    // which fails the type comparison unless the option is a string.
    return text;
}

// Compares in both directions: the key of each row must be in the map, and as both hold 107
// entries no option can exist outside the table. That conclusion needs distinct keys in the table.
// A new option needs a row here and both counts raised.
TEST(DefaultWorkflowOptionsTest, EveryOptionHasItsDefaultOfExactlyItsType)
{
    // The raw string starts and ends with a line break, which would give two empty rows without
    // SkipEmptyParts.
    const QStringList rows = QString::fromUtf8(DEFAULTS).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 107);
    EXPECT_EQ(tesk::rest::DEFAULT_WF_OPTS.size(), 107);
    for (const QString& row : rows) {
        const QString key = row.section(QLatin1Char(' '), 0, 0);
        const QString type = row.section(QLatin1Char(' '), 1, 1);
        // Takes the rest of the row from the third field on, so a value may hold spaces. For
        // "blacklist.hash.filter list" there is no third field and the text is empty.
        const QVariant expected = expectedValue(type, row.section(QLatin1Char(' '), 2));
        // value() returns an invalid variant for a missing key, so the test stops here and names
        // the key instead of going on to report a type mismatch.
        ASSERT_TRUE(tesk::rest::DEFAULT_WF_OPTS.contains(key)) << key.toStdString();
        const QVariant actual = tesk::rest::DEFAULT_WF_OPTS.value(key);
        // Checked apart from the value because QVariant compares numbers across types: an int 200
        // equals a quint64 200.
        EXPECT_EQ(actual.typeId(), expected.typeId()) << key.toStdString();
        EXPECT_EQ(actual, expected) << key.toStdString();
    }
}

// Strings, a number and maps are all held as QVariant, so one loop can compare them. The two maps
// are compared whole, which means an added endpoint fails here until it is listed.
TEST(DefaultWorkflowOptionsTest, NamesKeysAndExternalItemMaps)
{
    struct Case
    {
        QVariant actual;
        QVariant expected;
    };
    const QList<Case> cases = {
        {tesk::rest::DEFAULT_WF, QStringLiteral("Default")},
        {tesk::rest::SKIP_IMAGES_WF, QStringLiteral("Skip images")},
        {tesk::rest::EXECUTABLES_ONLY_WF, QStringLiteral("Executables only")},
        {tesk::rest::SCAN_MAX_FILE_SIZE_KEY, QStringLiteral("scan.filescan.max_file_size")},
        {tesk::rest::SCAN_MAX_DOWNLOAD_FILE_SIZE_KEY, QStringLiteral("scan.filescan.max_download_size")},
        {QVariant::fromValue<quint64>(tesk::rest::SCAN_MAX_FILE_SIZE_DEFAULT), QVariant::fromValue<quint64>(200)},
        {tesk::rest::EVERYONE_NAME, QStringLiteral("#")},
        {tesk::rest::EVERY_ROLE, QStringLiteral("*")},
        {tesk::rest::g_external_key_map,
         QVariantMap{{QStringLiteral("/admin/config/external/scanners"), QStringLiteral("external_scanners")},
                     {QStringLiteral("/admin/config/external/actions"), QStringLiteral("external_actions")}}},
        {tesk::rest::g_external_option_key_map,
         QVariantMap{{QStringLiteral("/admin/config/external/scanners"), QStringLiteral("external_scanner.engines")},
                     {QStringLiteral("/admin/config/external/actions"), QStringLiteral("external_action.scripts")}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// Builds the expected preset from the defaults and two changed keys, then compares whole maps, so
// any further difference fails.
TEST(DefaultWorkflowOptionsTest, PresetsDifferFromTheDefaultsInTheFiletypeAllowListOnly)
{
    struct Case
    {
        const char* name;
        QVariantMap preset;
        QVariantList filter;
        QString pattern;
    };
    const QList<Case> cases = {
        {"skip images", tesk::rest::getDefaultWOImagesWorkflowOptions(), tesk::rest::DF_WO_IMAGE_OPTS,
         QStringLiteral("image/.*")},
        {"executables only", tesk::rest::getDefaultOnlyExecutablesWorkflowOptions(), tesk::rest::DF_ONLY_EXE_OPTS,
         QStringLiteral("^(?!(application\\/(exe|x-executable|x-dosexec))).*$")},
    };
    for (const Case& c : cases) {
        // first() needs a list that is not empty, and the comparison below looks at one entry
        // only.
        ASSERT_EQ(c.filter.size(), 1) << c.name;
        EXPECT_EQ(c.filter.first(), QVariant(QVariantMap{{QStringLiteral("extension"), c.pattern},
                                                          {QStringLiteral("size_check"), false},
                                                          {QStringLiteral("size_check.size"), 0}}))
            << c.name;
        // This is a copy, so the inserts leave DEFAULT_WF_OPTS alone. Both keys exist there
        // already, with false and an empty list, and insert replaces those values.
        QVariantMap expected = tesk::rest::DEFAULT_WF_OPTS;
        expected.insert(QStringLiteral("whitelist.whitelist_filetype"), true);
        expected.insert(QStringLiteral("whitelist.whitelist_filetype.filter_scan_files"), c.filter);
        EXPECT_EQ(c.preset, expected) << c.name;
    }
    // Counts characters at run time, where the doubled backslash of the literal is one. A pattern
    // that really held two backslashes would have 52.
    EXPECT_EQ(tesk::rest::DF_ONLY_EXE_OPTS.first().toMap().value(QStringLiteral("extension")).toString().size(), 51);
}

TEST(DefaultWorkflowOptionsTest, PresetPatternsSelectTheirFileTypes)
{
    const QRegularExpression notExecutable(
        tesk::rest::DF_ONLY_EXE_OPTS.first().toMap().value(QStringLiteral("extension")).toString());
    const QRegularExpression image(
        tesk::rest::DF_WO_IMAGE_OPTS.first().toMap().value(QStringLiteral("extension")).toString());
    // An invalid QRegularExpression matches nothing, so the rows expecting false would pass
    // without having tested the pattern.
    ASSERT_TRUE(notExecutable.isValid());
    struct Case
    {
        const char* type;
        bool notExecutable;
        bool image;
    };
    const QList<Case> cases = {
        {"text/plain", true, false},
        {"image/png", true, true},
        {"application/pdf", true, false},
        {"application/exe", false, false},
        {"application/x-executable", false, false},
        {"application/x-dosexec", false, false},
        // Only a text that begins with an executable type is refused.
        {"application/x-dosexec-like", false, false},
        {"x-application/exe", true, false},
    };
    for (const Case& c : cases) {
        // match looks for a hit anywhere in the text, so the anchor decides. For application/exe
        // the lookahead refuses position 0 and ^ rules out the later ones. For x-application/exe
        // the text at position 0 is not an executable type, so the pattern matches.
        EXPECT_EQ(notExecutable.match(QLatin1String(c.type)).hasMatch(), c.notExecutable) << c.type;
        EXPECT_EQ(image.match(QLatin1String(c.type)).hasMatch(), c.image) << c.type;
    }
}

} // namespace
