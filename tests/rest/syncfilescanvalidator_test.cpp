/*
 * Runs JSON bodies for the sync file scan setting through its validator and compares each returned
 * message with the expected one, an empty message meaning the body is accepted.
 */
#include "rest/syncfilescanvalidator.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;

namespace {

TEST(SyncFileScanValidatorTest, OneTimeoutOfOneTo30Minutes)
{
    const QString invalid = QStringLiteral("Invalid value: timeout");
    // The keys are counted before their names are looked at, so {} gets the count message and only
    // a lone wrong key, such as "Timeout" with a capital, gets the missing key message. Text
    // holding a number is converted, so "10" passes, while 0 and 31 sit just outside the range of
    // 1 to 30.
    expectSettingCases(QStringLiteral("/admin/config/file/sync"), std::make_unique<tesk::rest::SyncFileScanValidator>(),
                       {
                           {R"({"timeout": 1})", {}},
                           {R"({"timeout": 5})", {}},
                           {R"({"timeout": 30})", {}},
                           {R"({"timeout": "10"})", {}},
                           {R"({"timeout": 0})", invalid},
                           {R"({"timeout": 31})", invalid},
                           {R"({"timeout": -1})", invalid},
                           {R"({"timeout": "abc"})", invalid},
                           {R"({"timeout": [5]})", invalid},
                           {R"({"timeout": null})", invalid},
                           // 2^32 + 1, which a 32-bit conversion would read as 1.
                           {R"({"timeout": 4294967297})", invalid},
                           {R"({"timeout": 5, "other": 1})", QStringLiteral("Invalid number of keys")},
                           {"{}", QStringLiteral("Invalid number of keys")},
                           {R"({"other": 5})", QStringLiteral("Missing required key")},
                           {R"({"Timeout": 5})", QStringLiteral("Missing required key")},
                       });
}

} // namespace
