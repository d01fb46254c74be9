#include "common/foundation/exception.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tesk;

namespace {

struct CloneCase
{
    const char* name;
    std::function<Exception*()> make;
};

void PrintTo(const CloneCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExceptionCloneTest : public testing::TestWithParam<CloneCase>
{
};

} // namespace

TEST_P(ExceptionCloneTest, CloneAndRaiseGivePlainExceptionWithMessageAndCode)
{
    const std::unique_ptr<Exception> original(GetParam().make());
    const std::unique_ptr<Exception> copy(original->clone());
    EXPECT_EQ(typeid(*copy), typeid(Exception));
    EXPECT_EQ(copy->message(), original->message());
    EXPECT_EQ(copy->getExceptionCode(), original->getExceptionCode());

    try {
        original->raise();
        FAIL() << "raise() returned";
    } catch (const Exception& raised) {
        EXPECT_EQ(typeid(raised), typeid(Exception));
        EXPECT_EQ(raised.message(), original->message());
        EXPECT_EQ(raised.getExceptionCode(), original->getExceptionCode());
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllClasses, ExceptionCloneTest,
    testing::Values(CloneCase{"Exception", [] { return new Exception("boom", 42); }},
                    CloneCase{"RestException", [] { return new RestException(404, "not here"); }},
                    CloneCase{"ConfigException", [] { return new ConfigException("Can't read config from /x"); }},
                    CloneCase{"MissingKeyException", [] { return new MissingKeyException("missing"); }},
                    CloneCase{"InvalidValueException", [] { return new InvalidValueException("invalid"); }},
                    CloneCase{"UnknownKeyException",
                              [] { return new UnknownKeyException("Unknown keys in config: a", {"a", "b"}); }}),
    testsupport::rowName<CloneCase>);

TEST(ExceptionTest, RestExceptionCloneLosesStatusAndHasCodeZero)
{
    const RestException rest(404, "Not found");
    EXPECT_EQ(rest.statusCode, 404);
    EXPECT_EQ(rest.restMessage, "Not found");
    EXPECT_EQ(rest.getExceptionCode(), 0);

    const std::unique_ptr<Exception> copy(rest.clone());
    EXPECT_EQ(copy->getExceptionCode(), 0);
    EXPECT_EQ(copy->message(), "Not found");
    EXPECT_EQ(dynamic_cast<RestException*>(copy.get()), nullptr);
}

TEST(ExceptionTest, RaisedMissingKeyIsNotCaughtAsMissingKey)
{
    const MissingKeyException missing("Required key missing from config: global/port");
    bool caughtAsMissingKey = false;
    bool caughtAsBase = false;
    try {
        try {
            missing.raise();
        } catch (const MissingKeyException&) {
            caughtAsMissingKey = true;
        }
    } catch (const Exception& e) {
        caughtAsBase = true;
        EXPECT_EQ(e.message(), missing.message());
    }
    EXPECT_FALSE(caughtAsMissingKey);
    EXPECT_TRUE(caughtAsBase);
}

TEST(ExceptionTest, WhatIsStableAndEmptyForEmptyMessage)
{
    const Exception empty(QString(), 0);
    ASSERT_NE(empty.what(), nullptr);
    EXPECT_STREQ(empty.what(), "");

    const Exception text("déjà vu", 3);
    const char* first = text.what();
    EXPECT_EQ(first, text.what());
    EXPECT_EQ(QString::fromLocal8Bit(first), "déjà vu");
}

TEST(ExceptionTest, UnknownKeyKeepsEveryLeftoverKey)
{
    const UnknownKeyException e("Unknown keys in config: global/a", {"global/a", "global/b", "logger/c"});
    EXPECT_EQ(e.unknownKeys, (QList<QString>{"global/a", "global/b", "logger/c"}));
    EXPECT_EQ(e.getExceptionCode(), 0);
}
