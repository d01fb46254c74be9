#include "rest/healthcheckvalidator.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;

namespace {

TEST(HealthCheckValidatorTest, OptionalKeysOfTheirTypesWithNumbersFrom0To100)
{
    const QString outOfRange = QStringLiteral("The value must be between 0 and 100");
    expectSettingCases(QStringLiteral("/admin/config/healthcheck"),
                       std::make_unique<tesk::rest::HealthCheckValidator>(nullptr),
                       {
                           {"{}", {}},
                           {R"({"enable_feature": true, "scan_queue": 80, "number_active_av_engines": 2,
                                "required_engines": ["clamav", "yara"]})",
                            {}},
                           {R"({"scan_queue": 0, "number_active_av_engines": 100})", {}},
                           {R"({"scan_queue": 100, "number_active_av_engines": 0})", {}},
                           {R"({"scan_queue": "50", "enable_feature": "yes", "required_engines": []})", {}},
                           {R"({"enable_feature": 0, "other": {}})", {}},
                           {R"({"scan_queue": 101})", outOfRange},
                           {R"({"scan_queue": -1})", outOfRange},
                           // Would turn negative in the checker's signed 8-bit threshold.
                           {R"({"scan_queue": 128})", outOfRange},
                           {R"({"scan_queue": 4294967346})", outOfRange},
                           {R"({"number_active_av_engines": 101})", outOfRange},
                           {R"({"number_active_av_engines": -1})", outOfRange},
                           {R"({"scan_queue": "half"})", QStringLiteral("Invalid value: scan_queue")},
                           {R"({"scan_queue": [50]})", QStringLiteral("Invalid value: scan_queue")},
                           {R"({"scan_queue": null})", QStringLiteral("Invalid value: scan_queue")},
                           {R"({"number_active_av_engines": "two"})",
                            QStringLiteral("Invalid value: number_active_av_engines")},
                           {R"({"required_engines": "clamav"})", QStringLiteral("Invalid value: required_engines")},
                           {R"({"required_engines": ["clamav", 1]})",
                            QStringLiteral("Invalid value: required_engines")},
                           {R"({"required_engines": {"clamav": true}})",
                            QStringLiteral("Invalid value: required_engines")},
                           {R"({"enable_feature": {}})", QStringLiteral("Invalid value: enable_feature")},
                           {R"({"enable_feature": [true]})", QStringLiteral("Invalid value: enable_feature")},
                           // The checks run in their order; the first failure is the one named.
                           {R"({"scan_queue": 101, "number_active_av_engines": "two"})",
                            QStringLiteral("Invalid value: number_active_av_engines")},
                           {R"({"scan_queue": "half", "enable_feature": {}})",
                            QStringLiteral("Invalid value: enable_feature")},
                       });
}

} // namespace
