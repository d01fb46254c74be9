/*
 * Pins the texts, keys, numeric codes and small helper functions used for archive extraction. Most
 * tests hold a table of expected values and compare each constant or function result with it, so
 * changing a value means changing its row too. Some constants are also checked against the ekm
 * definitions, which keeps the two sets of names equal. The helpers are tried with input outside
 * their normal range as well: unknown codes, malformed JSON and texts that need escaping. The
 * tests share no state and can run in any order.
 */
#include "core/archive/archiveconstants.h"

#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using namespace tesk;
using namespace tesk::core;

// The codes are written as plain numbers, so reordering the enumerators or inserting one in the
// middle fails here even if the texts still match their names.
TEST(ArchiveConstantsTest, EachExtractResultReadsAsItsEnumeratorName)
{
    const std::pair<int, const char*> rows[] = {
        {0, "OK"},
        {1, "NOT_ARCHIVE"},
        {2, "CORRUPTED_ARCHIVE"},
        {3, "UNSUPPORTED_ARCHIVE"},
        {4, "EXTRACT_NO_MORE_FILE"},
        {5, "EXTRACT_TIMEOUT"},
        {6, "EXTRACT_PASSWORD"},
        {7, "EXTRACT_PARTIALLY_EXTRACTED"},
        {8, "EXTRACT_ERROR"},
        {9, "EXTRACT_SYMLINK_FILE"},
        {10, "EXTRACT_FAST_SYMLINK"},
        {11, "EXTRACT_PERSISTENT_SYMLINK"},
        {12, "EXTRACT_EXCEED_MAX_DEPTH"},
        {13, "EXTRACT_EXCEED_MAX_NUMBER"},
        {14, "EXTRACT_EXCEED_MAX_SIZE"},
        {15, "EXTRACT_FAILED"},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(convertExtractResultToString(static_cast<YvoEkmExtractResult>(code)), text) << code;
    // Together with the sixteen rows above, the size shows that the map has no entry beyond them.
    EXPECT_EQ(EXTRACT_RESULT_TO_STRING_MAP.size(), 16);
}

// Tries the first value past the end, a negative one and two far away. The check is for null,
// which is stricter than empty: a QString built from "" would fail it.
TEST(ArchiveConstantsTest, AValueThatIsNoExtractResultHasANullText)
{
    for (const int value : {16, -1, 255, 1000}) {
        const QString text = convertExtractResultToString(static_cast<YvoEkmExtractResult>(value));
        EXPECT_TRUE(text.isNull()) << value;
    }
}

// Four samples, among them both ends of the range, OK at 0 and EXTRACT_FAILED at 15. A shift
// anywhere between would already break the numbered table in the first test.
TEST(ArchiveConstantsTest, ExtractResultsAreTheWireHeadersCodes)
{
    EXPECT_EQ(OK, ekm::extract::Ok);
    EXPECT_EQ(NOT_ARCHIVE, ekm::extract::NotArchive);
    EXPECT_EQ(EXTRACT_FAST_SYMLINK, ekm::extract::FastSymlink);
    EXPECT_EQ(EXTRACT_FAILED, ekm::extract::Failed);
}

// The two texts differ by one character, an underscore against a space, so neither can stand in
// for the other in a comparison.
TEST(ArchiveConstantsTest, NotArchiveHasAnUnderscoredCodeTextBesideABlankedResultText)
{
    EXPECT_EQ(convertExtractResultToString(NOT_ARCHIVE), "NOT_ARCHIVE");
    EXPECT_EQ(RESULT_NOT_ARCHIVE, "NOT ARCHIVE");
}

// A lower number ranks first. Only four codes have a rank of their own; any other value tried gets
// 255 and so comes after them.
TEST(ArchiveConstantsTest, DetailRanksPutPartialBeforeCorruptedBeforeUnsupportedBeforeError)
{
    EXPECT_LT(archiveDetailsPriority(EXTRACT_PARTIALLY_EXTRACTED), archiveDetailsPriority(CORRUPTED_ARCHIVE));
    EXPECT_LT(archiveDetailsPriority(CORRUPTED_ARCHIVE), archiveDetailsPriority(UNSUPPORTED_ARCHIVE));
    EXPECT_LT(archiveDetailsPriority(UNSUPPORTED_ARCHIVE), archiveDetailsPriority(EXTRACT_ERROR));
    const int ranked[] = {EXTRACT_PARTIALLY_EXTRACTED, CORRUPTED_ARCHIVE, UNSUPPORTED_ARCHIVE, EXTRACT_ERROR};
    // Runs from -1 to 16, which is each of the sixteen codes plus one value outside at either end.
    for (int other = -1; other <= 16; ++other) {
        // The four ranked codes were compared with each other above, so they are left out here.
        if (std::find(std::begin(ranked), std::end(ranked), other) != std::end(ranked))
            continue;
        EXPECT_EQ(archiveDetailsPriority(other), 255) << other;
        for (const int code : ranked)
            EXPECT_LT(archiveDetailsPriority(code), archiveDetailsPriority(other)) << code << " " << other;
    }
    EXPECT_EQ(archiveDetailsPriority(EXTRACT_TIMEOUT), 255);
}

// Each row pairs the address of a constant with the key the other side returns, which makes a
// mismatch between the two visible. That comparison would still pass if both sides changed
// together, so three keys are also checked against literal texts.
TEST(ArchiveConstantsTest, ReplyKeysAreTheWireHeadersKeys)
{
    const std::pair<const QString*, QString> rows[] = {
        {&YVO_EK_KEY_DURATION, ekm::key::duration()},     {&YVO_EK_KEY_RESOURCE_ID, ekm::key::resourceId()},
        {&YVO_EK_KEY_FILE_ID, ekm::key::fileId()},        {&YVO_EK_KEY_MD5, ekm::key::md5()},
        {&YVO_EK_KEY_SHA1, ekm::key::sha1()},             {&YVO_EK_KEY_SHA256, ekm::key::sha256()},
        {&YVO_EK_KEY_SIGNATURE, ekm::key::signature()},   {&YVO_EK_KEY_RESULT, ekm::key::result()},
        {&YVO_EK_KEY_ERROR_INFO, ekm::key::errorInfo()},  {&YVO_EK_KEY_EXTRA_INFO, ekm::key::extraInfo()},
        {&YVO_EK_KEY_IS_DIR, ekm::key::isDir()},          {&YVO_EK_KEY_FILE_NAME, ekm::key::fileName()},
        {&YVO_EK_KEY_FILE_SIZE, ekm::key::fileSize()},    {&ARCHIVE_ERROR_CODE_KEY, ekm::key::errCode()},
        {&ARCHIVE_COMPRESS_LIST, archiveCompressListKey()},
        {&PARENT_ARCHIVE_COMPRESS_LIST, parentArchiveCompressListKey()},
    };
    for (const auto& [constant, key] : rows)
        EXPECT_EQ(*constant, key);
    // The texts the engine kernel and stored records use.
    EXPECT_EQ(YVO_EK_KEY_ERROR_INFO, "error_info");
    EXPECT_EQ(YVO_EK_KEY_IS_DIR, "is_dir");
    EXPECT_EQ(ARCHIVE_ERROR_CODE_KEY, "err_code");
}

TEST(ArchiveConstantsTest, DefaultErrorDetailsAreTheCompactEngineErrorText)
{
    EXPECT_EQ(DEFAULT_ERROR_JSON,
              R"({"err_category":"Engine error","err_details":"Archive engine process was not available"})");
    // The length confirms the compact form: no blanks after colons or commas and no line break at
    // the end.
    EXPECT_EQ(DEFAULT_ERROR_JSON.size(), 88);
}

// First checks the exact output for a simple text, then reads harder texts back through the JSON
// parser and expects them unchanged.
TEST(ArchiveConstantsTest, CustomErrorDetailsCarryTheFailureTextUnchanged)
{
    EXPECT_EQ(CUSTOM_ENGINE_ERROR_JSON(QStringLiteral("engine gone")),
              R"({"err_category":"Engine error","err_details":"engine gone"})");
    // Each text would go wrong if pasted in without escaping. The second one closes the string
    // early, so the details would read "a" and a second "err_category" would follow. A null text
    // must still give a valid object; it compares equal to the empty string read back.
    for (const QString& text : {QStringLiteral(R"(bad "name" in C:\tmp\x)"), QStringLiteral("a\",\"err_category\":\"x"),
                                QStringLiteral("line\nbreak"), QString()}) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(CUSTOM_ENGINE_ERROR_JSON(text).toUtf8(), &error);
        // Fatal, since the fields of a document that did not parse say nothing.
        ASSERT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
        const QJsonObject object = document.object();
        EXPECT_EQ(object.size(), 2);
        EXPECT_EQ(object.value("err_category").toString(), "Engine error");
        EXPECT_EQ(object.value("err_details").toString(), text);
    }
}

// Only a numeric "err_code" inside a JSON object is looked up. A code given as a string, a missing
// code, an array, an empty text or text that is not JSON all end as EXTRACT_ERROR.
TEST(ArchiveConstantsTest, ErrorCodeOfAFailedNextReplyNamesItsResult)
{
    // The codes have no fixed distance from the enumerators: 319 maps to UNSUPPORTED_ARCHIVE,
    // which is 3, and 322 to EXTRACT_EXCEED_MAX_SIZE, which is 14. They need a lookup, not a
    // subtraction.
    const std::pair<QString, YvoEkmExtractResult> rows[] = {
        {R"({"err_category":"x","err_details":"y","err_code":319})", UNSUPPORTED_ARCHIVE},
        {R"({"err_code":322})", EXTRACT_EXCEED_MAX_SIZE},
        {R"({"err_code":320})", EXTRACT_ERROR},
        {R"({"err_code":-1})", EXTRACT_ERROR},
        {R"({"err_code":"319"})", EXTRACT_ERROR},
        {R"({"err_category":"Archive error","err_details":"broken"})", EXTRACT_ERROR},
        {"not json", EXTRACT_ERROR},
        {"", EXTRACT_ERROR},
        {"[319]", EXTRACT_ERROR},
    };
    for (const auto& [errorInfo, result] : rows)
        EXPECT_EQ(nextErrorResult(errorInfo), result) << errorInfo.toStdString();
}

TEST(ArchiveConstantsTest, ChildContextsDropTheTwentyArchiveOnlyKeysInOrder)
{
    const QStringList expected = {"sanitize_failed",
                                  "sanitize_classification",
                                  "_extracted_file_details",
                                  "extracted_workflows",
                                  "_overall_verdict",
                                  "_overall_allowed",
                                  "_total_extracted_count",
                                  "_blocked_reason",
                                  "archive_blocked_reason",
                                  "_archive_compress_list",
                                  "parent_archive_file_id",
                                  "parent_archive_data_id",
                                  "encrypt_after_sanitize",
                                  "worst_data_id",
                                  "worst_total_suspicious_or_infected_count",
                                  "not_supported_sanitization",
                                  "extract_office",
                                  "direct_parent_archive_file_type",
                                  "whitelisted",
                                  "blacklisted"};
    // List equality covers order, count and duplicates, so a key added to the constant has to be
    // added to the expected list at the same position.
    EXPECT_EQ(REMOVE_FROM_DATASTORE_STRINGS, expected);
    // What a child must keep from its archive.
    for (const QString& kept : {ROOT_DATA_ID, CURRENT_ARCHIVE_DEPTH, ALL_LEVELS_ARCHIVE_NUMBER, ALL_LEVELS_ARCHIVE_SIZE})
        EXPECT_FALSE(REMOVE_FROM_DATASTORE_STRINGS.contains(kept)) << kept.toStdString();
}

// The group letter is case sensitive, so code comparing against it must not fold case first.
TEST(ArchiveConstantsTest, OfficeDocumentsAreTheGroupCapitalD)
{
    EXPECT_EQ(OFFICE_DOCUMENT_GROUP, "D");
    EXPECT_NE(OFFICE_DOCUMENT_GROUP, "d");
}

// Names and texts do not always agree: ROOT_DATA_ID is "archive" and ARCHIVE_COMPRESS_PASSWORD is
// "compress_password". Most of the EXTRACTED_ constants hold dotted paths under "extracted_file",
// so their prefix has to stay the same across the group.
TEST(ArchiveConstantsTest, ContextKeysAndResultTexts)
{
    const std::pair<const QString*, const char*> rows[] = {
        {&ROOT_DATA_ID, "archive"},
        {&CURRENT_ARCHIVE_DEPTH, "current_archive_depth"},
        {&ALL_LEVELS_ARCHIVE_NUMBER, "all_levels_archive_number"},
        {&ALL_LEVELS_ARCHIVE_SIZE, "all_levels_archive_size"},
        {&DIRECT_CHILD_EXTRACTED_FILES, "direct_child_extracted_files"},
        {&DIRECT_CHILD_SANITIZED_FILES, "direct_child_sanitized_files"},
        {&DIRECT_CHILD_PARTIALLY_FILES, "direct_child_partially_files"},
        {&DIRECT_CHILD_TOMBSTONE_FILES, "direct_child_tombstone_files"},
        {&CHILD_FILES_COMPLETED, "child_files_completed"},
        {&ARCHIVE_COMPRESS_PASSWORD, "compress_password"},
        {&ARCHIVE_OVERALL_VERDICT_PRIORITY, "_overall_verdict_priority"},
        {&WORST_REQUEST_ID_STRING, "worst_request_id"},
        {&EXTRACTED_FILE_HASH_MD5, "extracted_file.md5"},
        {&EXTRACTED_FILE_HASH_SHA1, "extracted_file.sha1"},
        {&EXTRACTED_FILE_HASH_SHA256, "extracted_file.sha256"},
        {&EXTRACTED_FILE_SIZE, "extracted_file.file_size"},
        {&EXTRACTED_FILE_NAME, "extracted_file.file_name"},
        {&EXTRACTED_FILE_IS_DIR, "extracted_file.is_dir"},
        {&EXTRACTED_FILE_EXTRA_INFO, "extracted_file.extra_info"},
        {&EXTRACTED_ERROR_INFO, "extracted_file.error_info"},
        {&RESULT_DONE, "DONE"},
        {&RESULT_MAX_NUM_REACHED, "MAX_NUM_REACHED"},
        {&RESULT_MAX_DEPTH_REACHED, "MAX_DEPTH_REACHED"},
        {&RESULT_MAX_SIZE_REACHED, "MAX_SIZE_REACHED"},
        {&RESULT_TIMEOUT_REACHED, "TIMEOUT_REACHED"},
        {&RESULT_FAILED, "FAILED"},
        {&RESULT_PASSWORD_MISSING, "PASSWORD_MISSING"},
    };
    for (const auto& [constant, text] : rows)
        EXPECT_EQ(*constant, text);
}
