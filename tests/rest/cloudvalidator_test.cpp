#include "rest/cloudvalidator.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;

namespace {

TEST(CloudValidatorTest, ThreeKeysOfConvertibleTypesAreRefusedByTheFirstMissingName)
{
    expectSettingCases(
        QStringLiteral("/admin/config/cloud"), std::make_unique<tesk::rest::CloudValidator>(),
        {
            {R"({"cloud_quarantine_files": false, "cloud_quarantine_send_freq": 60, "cloud_query_freq": 60})", {}},
            // Only the types count: a text converts to a number.
            {R"({"cloud_quarantine_files": "yes", "cloud_quarantine_send_freq": -5, "cloud_query_freq": "abc"})", {}},
            {R"({"cloud_quarantine_files": 1, "cloud_quarantine_send_freq": true, "cloud_query_freq": 2.5})", {}},
            {"{}", QStringLiteral("invalid")},
            {R"({"cloud_quarantine_files": false, "cloud_quarantine_send_freq": 60})", QStringLiteral("invalid")},
            {R"({"cloud_quarantine_files": false, "cloud_quarantine_send_freq": 60, "cloud_query_freq": 60,
                 "other": 1})",
             QStringLiteral("invalid")},
            {R"({"cloud_quarantine_files": [false], "cloud_quarantine_send_freq": 60, "cloud_query_freq": 60})",
             QStringLiteral("cloud_quarantine_files")},
            {R"({"cloud_quarantine_files": null, "cloud_quarantine_send_freq": 60, "cloud_query_freq": 60})",
             QStringLiteral("cloud_quarantine_files")},
            {R"({"cloud_quarantine_files": false, "cloud_quarantine_send_freq": {}, "cloud_query_freq": 60})",
             QStringLiteral("cloud_quarantine_send_freq")},
            {R"({"cloud_quarantine_files": false, "cloud_quarantine_send_freq": 60, "cloud_query_freq": [60]})",
             QStringLiteral("cloud_query_freq")},
            {R"({"cloud_quarantine_files": false, "cloud_quarantine_send_freq": 60, "other": 60})",
             QStringLiteral("cloud_query_freq")},
            {R"({"other": false, "cloud_quarantine_send_freq": {}, "cloud_query_freq": [60]})",
             QStringLiteral("cloud_quarantine_files")},
        });
}

} // namespace
