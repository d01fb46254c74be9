#include "core/engines/engineprefs.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace {

// The fitted schema text is what the check parses and what both the agent
// pool and the status manager read back, so its form is pinned whole:
// indented JSON with every line feed removed, keys in order.
TEST(EnginePrefsTest, AFittedDlpSchemaIsIndentedJsonWithoutLineFeeds)
{
    const QString schema = QStringLiteral(
        R"([{"id": "watermark", "type": "feature", "fields": [{"id": "text", "type": "string"}]},)"
        R"( {"id": "metadata_removal", "type": "feature", "fields": [{"id": "docx", "type": "bool"},)"
        R"( {"id": "pdf", "type": "bool"}]}])");
    const tesk::core::engineprefs::AdaptedPrefs adapted = tesk::core::engineprefs::adaptDlpPrefs(
        schema, QStringLiteral(R"({"metadata_removal.pdf": true, "metadata_removal.docx": false})"),
        QStringLiteral(R"({"metadata_removal": ["DOCX", "PDF"]})"), {QStringLiteral("DOCX")});

    const QString golden = QStringLiteral("["
                                          "    {"
                                          "        \"fields\": ["
                                          "            {"
                                          "                \"default_value\": \"${client_ip}_${datetime}_${dataid}\","
                                          "                \"id\": \"text\","
                                          "                \"type\": \"string\""
                                          "            }"
                                          "        ],"
                                          "        \"id\": \"watermark\","
                                          "        \"type\": \"feature\""
                                          "    },"
                                          "    {"
                                          "        \"fields\": ["
                                          "            {"
                                          "                \"id\": \"docx\","
                                          "                \"type\": \"bool\""
                                          "            }"
                                          "        ],"
                                          "        \"id\": \"metadata_removal\","
                                          "        \"type\": \"feature\""
                                          "    }"
                                          "]");
    EXPECT_EQ(adapted.schema, golden);
    EXPECT_EQ(adapted.defaults, QStringLiteral(R"({"metadata_removal.docx":false,)"
                                               R"("watermark.text":"${client_ip}_${datetime}_${dataid}"})"));
}

} // namespace
